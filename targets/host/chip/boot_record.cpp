// The boot record in the application core's flash (see vesk_chip_flash.h).
#include <string.h>

#include <mutex>
#include <string>

#include "vesk_chip_control.h"
#include "vesk_chip_control_socket.h"
#include "vesk_chip_flash.h"
#include "vesk_host_kernel.h"

namespace {

constexpr char RECORD_FILE[] = "boot-record";
// Byte 404 of the record, the only one that is not zero in the default record.
constexpr size_t VARIANT_OFFSET = 0x194;
constexpr uint8_t DEFAULT_VARIANT = 0x01;

std::mutex record_mutex;
uint8_t record[VESK_CHIP_BOOT_RECORD_SIZE];
bool loaded = false;

// The caller holds record_mutex. The file is read at most once per process; if it is absent,
// unreadable or of another size, the default record stays in force.
void load_locked() {
    if (loaded) {
        return;
    }
    loaded = true;
    memset(record, 0, sizeof record);
    record[VARIANT_OFFSET] = DEFAULT_VARIANT;
    vesk_host_heap_enter();
    std::string stored;
    if (!vesk_chip_state_dir().empty() && vesk_chip_state_read_file(RECORD_FILE, stored) &&
        stored.size() == sizeof record) {
        memcpy(record, stored.data(), sizeof record);
    }
    vesk_host_heap_exit();
}

}  // namespace

const uint8_t* vesk_chip_flash_map(uint32_t address, size_t length) {
    // The first test keeps the subtraction from wrapping, and length is compared with the room
    // left, so no sum can overflow. At offset 400, 96 bytes are accepted and 97 refused; offset
    // 496 is accepted only with length 0.
    if (address < VESK_CHIP_BOOT_RECORD_ADDRESS ||
        address - VESK_CHIP_BOOT_RECORD_ADDRESS > VESK_CHIP_BOOT_RECORD_SIZE ||
        length > VESK_CHIP_BOOT_RECORD_SIZE - (address - VESK_CHIP_BOOT_RECORD_ADDRESS)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(record_mutex);
    load_locked();
    return record + (address - VESK_CHIP_BOOT_RECORD_ADDRESS);
}

// Takes only a complete record. Memory is updated before the file, so false after a failed write
// still leaves the new record in force for this run; without a state directory, memory alone
// counts as success.
bool vesk_chip_boot_record_set(const void* data, size_t size) {
    if (size != VESK_CHIP_BOOT_RECORD_SIZE) {
        return false;
    }
    std::lock_guard<std::mutex> guard(record_mutex);
    // Keeps a later load_locked from replacing the new record with the file's contents.
    loaded = true;
    memcpy(record, data, size);
    vesk_host_heap_enter();
    const bool kept =
        vesk_chip_state_dir().empty() || vesk_chip_state_write_file(RECORD_FILE, data, size);
    vesk_host_heap_exit();
    return kept;
}

namespace {

// With "hex" it replaces the record, without it only reads; both reply with the record now in
// force.
nlohmann::json boot_record_command(const nlohmann::json& request) {
    if (request.contains("hex")) {
        if (!request["hex"].is_string()) {
            return vesk_chip_control_error("\"hex\" must be the record's bytes in hex");
        }
        const std::string hex = request["hex"].get<std::string>();
        std::string bytes;
        // Stops before a lone last digit; the odd length is refused after the loop. A full record
        // takes 992 digits.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            const auto nibble = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            const int high = nibble(hex[i]);
            const int low = nibble(hex[i + 1]);
            if (high < 0 || low < 0) {
                return vesk_chip_control_error("\"hex\" holds a character that is not hex");
            }
            // "a5" gives 10 << 4 | 5, which is 165.
            bytes.push_back(static_cast<char>(high << 4 | low));
        }
        if (hex.size() % 2 != 0 || !vesk_chip_boot_record_set(bytes.data(), bytes.size())) {
            return vesk_chip_control_error("the boot record is 496 bytes");
        }
    }
    // The range is exactly the record, so the result is not null.
    const uint8_t* now =
        vesk_chip_flash_map(VESK_CHIP_BOOT_RECORD_ADDRESS, VESK_CHIP_BOOT_RECORD_SIZE);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < VESK_CHIP_BOOT_RECORD_SIZE; i++) {
        out.push_back(digits[now[i] >> 4]);
        out.push_back(digits[now[i] & 15]);
    }
    return {{"ok", true}, {"hex", out}};
}

}  // namespace

void vesk_chip_boot_record_add_command(void) {
    vesk_chip_control_add_command("boot_record", boot_record_command);
}
