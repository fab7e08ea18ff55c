/*
 * Adapts the platform's key-value store to the stack's storage interface and holds the
 * process-wide store pointer. The delegate uses the store given to its Init, not the global one,
 * and fails with INVALID_ARGUMENT until that has been set.
 */
#include "chip/storage/storage.h"

#include <atomic>
#include <cstdlib>

namespace chip {

namespace DeviceLayer::PersistedStorage {

namespace {
std::atomic<KeyValueStoreManager*> gKvs{nullptr};
}

KeyValueStoreManager& KeyValueStoreMgr() {
    KeyValueStoreManager* kvs = gKvs.load();
    if (kvs == nullptr)
        abort();  // the platform installs its store at start-up
    return *kvs;
}

// Only the pointer is kept, so the manager must outlive its use. Storing null makes
// KeyValueStoreMgr abort again.
void SetKeyValueStoreManager(KeyValueStoreManager* manager) {
    gKvs.store(manager);
}

}  // namespace DeviceLayer::PersistedStorage

CHIP_ERROR KvsPersistentStorageDelegate::SyncGetKeyValue(const char* key, void* buffer,
                                                         uint16_t& size) {
    VerifyOrReturnError(mKvs != nullptr && key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    size_t read = 0;
    // A null buffer asks for zero bytes. The resulting BUFFER_TOO_SMALL is how SyncDoesKeyExist
    // recognises a key that has a value.
    const CHIP_ERROR err = mKvs->Get(key, buffer, buffer == nullptr ? 0 : size, &read);
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL && buffer == nullptr) {
        size = 0;
        return err;
    }
    size = static_cast<uint16_t>(read);
    return err;
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncSetKeyValue(const char* key, const void* value,
                                                         uint16_t size) {
    VerifyOrReturnError(mKvs != nullptr && key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    return mKvs->Put(key, value, size);
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncDeleteKeyValue(const char* key) {
    VerifyOrReturnError(mKvs != nullptr && key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    return mKvs->Delete(key);
}

}  // namespace chip
