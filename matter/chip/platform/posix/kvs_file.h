// The host's key-value store: every entry in one file, rewritten whole (to a temporary file,
// then renamed over the old one) after each change, so that a crash leaves the old or the new
// contents, never a mix. Stack thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "chip/storage/storage.h"

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManagerImplFile : public KeyValueStoreManager {
  public:
    static constexpr size_t kMaxKeyLength = 64;
    static constexpr size_t kMaxValueLength = 4096;

    // Loads the file (a missing file is an empty store; a damaged one is an error).
    CHIP_ERROR Init(const char* path);
    // Removes every entry.
    CHIP_ERROR ErasePartition();
    size_t EntryCount() const { return mEntries.size(); }

  protected:
    CHIP_ERROR _Get(const char* key, void* value, size_t valueSize, size_t* readBytesSize,
                    size_t offsetBytes) override;
    CHIP_ERROR _Put(const char* key, const void* value, size_t valueSize) override;
    CHIP_ERROR _Delete(const char* key) override;

  private:
    CHIP_ERROR Save();
    std::string mPath;
    std::map<std::string, std::vector<uint8_t>> mEntries;
};

}  // namespace chip::DeviceLayer::PersistedStorage
