// The access mode's place. Until the NVM service is part of this build the counter lives in
// memory only (read-write after every start); the NVM service replaces this file's two bodies
// with nvm_read_counter / nvm_write_counter through the "nvm" record.
#include "vesk_hal/crypto_storage_access.h"

#include <atomic>

namespace {

constexpr uint32_t ABSENT = 0xFFFFFFFFu;
std::atomic<uint32_t> stored{ABSENT};

}  // namespace

bool vesk_hal_crypto_storage_access_read(uint32_t* value) {
    const uint32_t v = stored.load();
    if (v == ABSENT) {
        return false;
    }
    *value = v;
    return true;
}

bool vesk_hal_crypto_storage_access_write(uint32_t value) {
    stored.store(value);
    return true;
}
