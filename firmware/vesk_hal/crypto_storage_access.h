#pragma once
// Where the key store keeps its access mode: a 32-bit counter of the NVM object store under
// NvmKeyCryptoAccessMode. Internal to the key store.
#include <stdint.h>

/// The stored counter; false when absent or unreadable.
bool vesk_hal_crypto_storage_access_read(uint32_t* value);
/// Stores the counter; false when the write failed.
bool vesk_hal_crypto_storage_access_write(uint32_t value);
