// Runs the write stream (write_stream.h) on the store in STATE_DIR for ever, starting at version
// FIRST_VERSION, and prints the index of each operation once the store has completed it. The kill
// test stops it with SIGKILL wherever it is.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "nvm3_default.h"
#include "vesk_chip_control.h"
#include "write_stream.h"

namespace {

std::mutex store_lock;

[[noreturn]] void fail(const char* step, Ecode_t code) {
    fprintf(stderr, "nvm_store_writer: %s: 0x%08x\n", step, code);
    exit(1);
}

void report_done(uint64_t index) {
    char line[32];
    const int length =
        snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(index));
    // One write of a short line is atomic on a pipe, so the reader never sees half of it.
    while (write(STDOUT_FILENO, line, static_cast<size_t>(length)) < 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" void nvm3_lockBegin(void) {
    store_lock.lock();
}

extern "C" void nvm3_lockEnd(void) {
    store_lock.unlock();
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: nvm_store_writer STATE_DIR FIRST_VERSION\n", stderr);
        return 2;
    }
    vesk_chip_state_set_dir(argv[1]);
    const uint32_t first_version = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    if (const Ecode_t code = nvm3_initDefault(); code != ECODE_NVM3_OK) {
        fail("open", code);
    }
    for (uint64_t index = 0;; index++) {
        const write_stream::Op op = write_stream::op_at(index, first_version);
        Ecode_t code = ECODE_NVM3_OK;
        switch (op.kind) {
            case write_stream::Kind::Data: {
                const std::vector<uint8_t> bytes = write_stream::content(op.key, op.version);
                code = nvm3_writeData(nvm3_defaultHandle, op.key, bytes.data(), bytes.size());
                break;
            }
            case write_stream::Kind::Counter:
                code = nvm3_writeCounter(nvm3_defaultHandle, op.key, op.version);
                break;
            case write_stream::Kind::Delete:
                code = nvm3_deleteObject(nvm3_defaultHandle, op.key);
                // The object may be gone already: never written, or deleted before a kill.
                if (code == ECODE_NVM3_ERR_KEY_NOT_FOUND) {
                    code = ECODE_NVM3_OK;
                }
                break;
        }
        if (code != ECODE_NVM3_OK) {
            fail("write", code);
        }
        report_done(index);
    }
}
