// The access mode's place: a counter of the NVM service, reached through its record. The record
// is opened for each access; opening waits until the store is up.
#include "vesk_hal/crypto_storage_access.h"

#include "applications/services/nvm/nvm.h"
#include "core/record.h"

bool vesk_hal_crypto_storage_access_read(uint32_t* value) {
    auto* nvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
    const bool read = nvm_read_counter(nvm, NvmKeyCryptoAccessMode, value);
    vesk_record_close(RECORD_NVM);
    return read;
}

bool vesk_hal_crypto_storage_access_write(uint32_t value) {
    auto* nvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
    const bool written = nvm_write_counter(nvm, NvmKeyCryptoAccessMode, value);
    vesk_record_close(RECORD_NVM);
    return written;
}
