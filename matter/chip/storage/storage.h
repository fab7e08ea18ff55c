// Persistent storage as the stack uses it: a synchronous string-keyed store, and the device
// layer's key-value store manager that platforms implement (and their adapter between the two).
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"

namespace chip {

inline constexpr size_t kMaxPersistentStorageKeyLength = 32;

class PersistentStorageDelegate {
  public:
    virtual ~PersistentStorageDelegate() = default;
    // size: in, the buffer's size; out, the value's size. Missing key:
    // PERSISTED_STORAGE_VALUE_NOT_FOUND; buffer too small: BUFFER_TOO_SMALL (size = needed).
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
    bool SyncDoesKeyExist(const char* key) {
        uint16_t size = 0;
        const CHIP_ERROR err = SyncGetKeyValue(key, nullptr, size);
        return err == CHIP_NO_ERROR || err == CHIP_ERROR_BUFFER_TOO_SMALL;
    }
};

namespace DeviceLayer::PersistedStorage {

// The platform's key-value store. Stack thread (or stack lock held).
class KeyValueStoreManager {
  public:
    virtual ~KeyValueStoreManager() = default;
    CHIP_ERROR Get(const char* key, void* value, size_t valueSize, size_t* readBytesSize = nullptr,
                   size_t offsetBytes = 0) {
        return _Get(key, value, valueSize, readBytesSize, offsetBytes);
    }
    CHIP_ERROR Put(const char* key, const void* value, size_t valueSize) {
        return _Put(key, value, valueSize);
    }
    CHIP_ERROR Delete(const char* key) { return _Delete(key); }

  protected:
    // Missing: PERSISTED_STORAGE_VALUE_NOT_FOUND; a value longer than what was asked for
    // (after offset): BUFFER_TOO_SMALL with the part that fits delivered.
    virtual CHIP_ERROR _Get(const char* key, void* value, size_t valueSize, size_t* readBytesSize,
                            size_t offsetBytes) = 0;
    virtual CHIP_ERROR _Put(const char* key, const void* value, size_t valueSize) = 0;
    virtual CHIP_ERROR _Delete(const char* key) = 0;
};

KeyValueStoreManager& KeyValueStoreMgr();
void SetKeyValueStoreManager(KeyValueStoreManager* manager);

}  // namespace DeviceLayer::PersistedStorage

// The server's storage: the stack's store over the platform's key-value store.
class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
  public:
    CHIP_ERROR Init(DeviceLayer::PersistedStorage::KeyValueStoreManager* kvs) {
        mKvs = kvs;
        return kvs != nullptr ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
    }
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override;
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override;

  private:
    DeviceLayer::PersistedStorage::KeyValueStoreManager* mKvs = nullptr;
};

}  // namespace chip
