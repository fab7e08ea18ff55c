// Arbitrary CryptoBackup requests of any length (in a buffer of exactly that size) through the
// server's handling. Each gets exactly one reply; a Write changes only the bytes it names, inside
// the key area and within what was received, and is acknowledged only then; a wipe leaves the
// area erased. A Read (a 400 ms stream) is turned into NwpInit: it parses nothing.
#include <string.h>

#include <vector>

#include "applications/system/crypto_backup/crypto_backup.h"
#include "crypto_harness.h"
#include "vesk_nwp_control.h"

namespace {

constexpr uint32_t AREA = 0x5000;

std::vector<CryptoBackupCmd> replies;

bool collect(const CryptoBackupEvent* packet, void*) {
    EXPECT(packet->data_size <= CRYPTO_BACKUP_DATA_SIZE);
    replies.push_back(packet->cmd);
    return true;
}

uint32_t u32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void check(const uint8_t* request, size_t size) {
    std::vector<uint8_t> before(AREA);
    vesk_nwp_flash_read_raw(0, before.data(), AREA);
    replies.clear();
    crypto_backup_server_handle(request, size, collect, nullptr);
    EXPECT(replies.size() == 1);
    std::vector<uint8_t> after(AREA);
    vesk_nwp_flash_read_raw(0, after.data(), AREA);
    const uint32_t cmd = size >= CRYPTO_BACKUP_HEADER_SIZE ? u32(request) : CryptoBackupCmdError;
    // Ask and Nack are the server's words, not requests: unknown like any other value.
    if (cmd > CryptoBackupCmdUserDataWipe) {
        EXPECT(replies[0] == CryptoBackupCmdError);
        EXPECT(before == after);
        return;
    }
    if (cmd == CryptoBackupCmdWrite) {
        const uint32_t address = u32(request + 4);
        const uint32_t length = u32(request + 8) & 0xFFFF;
        const bool sound = length <= CRYPTO_BACKUP_DATA_SIZE && length <= size - 12 &&
                           address < AREA && length <= AREA - address;
        EXPECT(replies[0] == (sound ? CryptoBackupCmdAsk : CryptoBackupCmdNack));
        for (uint32_t at = 0; at < AREA; at++) {
            if (sound && at >= address && at < address + length) {
                EXPECT(after[at] == (before[at] & request[12 + at - address]));
            } else {
                EXPECT(after[at] == before[at]);
            }
        }
        return;
    }
    EXPECT(replies[0] == CryptoBackupCmdAsk);
    if (cmd == CryptoBackupCmdUserDataWipe) {
        EXPECT(after == std::vector<uint8_t>(AREA, 0xFF));
    } else {
        EXPECT(before == after);
    }
}

void run_input(const uint8_t* data, size_t size) {
    auto* request = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    memcpy(request, data, size);
    if (size >= 4 && u32(request) == CryptoBackupCmdRead) {
        request[0] = CryptoBackupCmdNwpInit;
    }
    check(request, size);
    free(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    crypto_fuzz::init(nullptr, run_input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A non-null pointer even for an empty input: null is the harness's set-up.
    static const uint8_t nothing = 0;
    fuzz_task::run(size == 0 ? &nothing : data, size);
    return 0;
}
