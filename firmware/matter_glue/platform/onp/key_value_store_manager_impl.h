// The stack's string-keyed store on the NVM service: 255 records at 0x87501.., each holding its
// key's length, the key and the value, and a map of 16-bit key hashes at 0x87500 that narrows the
// search. A put that takes a new slot saves the map before it returns, so that nothing committed
// depends on an unsaved map; frees are saved 2 s after the last one. Matter thread, stack lock
// held.
#pragma once

#include <cstdint>

#include "chip/storage/storage.h"
#include "chip/system/layer.h"

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
  public:
    static constexpr size_t kMaxEntries = 255;
    static constexpr uint32_t kKeyMapSaveDelayMs = 2000;

    // Opens the NVM service, migrates older layouts, loads the map (rebuilt from the records
    // when it cannot be read) and starts the cleanup of map entries without records.
    CHIP_ERROR Init();
    // Clears every record and the map.
    CHIP_ERROR ErasePartition();
    void ScheduleKeyMapSave();
    CHIP_ERROR ForceKeyMapSave();
    // The hash that narrows the search for key; never 0 for a stored key.
    static uint16_t hashKvsKeyString(const char* key);
    // Waits for the cleanup started by Init to finish (tests and an orderly stop).
    void WaitForCleanup();

    static KeyValueStoreManagerImpl sInstance;

  protected:
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                    size_t offset_bytes) override;
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) override;
    CHIP_ERROR _Delete(const char* key) override;

  private:
    CHIP_ERROR MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvm3Key,
                               bool isSlotNeeded);
    CHIP_ERROR LoadKeyMap();
    CHIP_ERROR RebuildKeyMap();
    static void OnScheduledKeyMapSave(System::Layer* layer, void* appState);
    static int32_t KvsKeyMapCleanup(void* context);

    uint16_t mKvsKeyMap[kMaxEntries] = {};
    void* mCleanupThread = nullptr;
};

inline KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() {
    return KeyValueStoreManagerImpl::sInstance;
}

}  // namespace chip::DeviceLayer::PersistedStorage
