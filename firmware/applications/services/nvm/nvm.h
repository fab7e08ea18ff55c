#pragma once

// The one object store in flash (record "nvm"): objects of up to a few KB and 32-bit counters
// under 32-bit keys, for the Matter settings, the BLE bond and the key store's access mode.
// Every call is serialised with all others by the service's lock; threads only (it takes a mutex
// and may block for a flash write), never from interrupts. Each returns true when the store
// reports success. An absent instance, or an absent pointer marked below, is a failed check.

#include <stddef.h>
#include <stdint.h>

#define RECORD_NVM "nvm"

// Object keys of the store.
typedef enum : uint32_t {
    NvmKeyRangeMin = 0x0,
    NvmKeyRangeUser1Min = 0x10000,
    NvmKeyBlePairingData = 0x10001,    // the bond, 118 bytes
    NvmKeyCryptoAccessMode = 0x10002,  // counter: the key store's access mode
    NvmKeyBleCccdData = 0x10003,       // the bonded central's subscriptions, 4 bytes each
    NvmKeyRangeUser1Max = 0x87000,     // from here to NvmKeyRangeUser2Min: the Matter settings
    NvmKeyRangeUser2Min = 0x88000,
    NvmKeyRangeMax = 16777216,
} NvmKey;

typedef struct Nvm Nvm;

// On-start hook: waits until record "wifi" exists, opens the store, publishes record "nvm".
void nvm_on_system_start(void);

// Whether an object (data or counter) is stored under key; its size in bytes to length when
// length is not null.
bool nvm_exists(Nvm* nvm, uint32_t key, size_t* length);

// Copies the whole data object to data (length bytes, not null). False, with nothing copied,
// when the object is larger than length; a smaller one leaves the rest of data as it was.
bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t length);

// Copies length bytes from offset of the data object to data (not null); false, with nothing
// copied, when the range runs past the object's end.
bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t length);

// Creates or replaces the object under key with length bytes of data (not null); at most 4092
// bytes, the store's largest object. Either the whole new object is stored or the old one stays.
bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t length);

// Reads the counter under key to value (not null); false for a data object.
bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value);

// Creates or replaces the object under key with a counter of value.
bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value);

// Removes the object under key; false when there is none.
bool nvm_delete(Nvm* nvm, uint32_t key);
