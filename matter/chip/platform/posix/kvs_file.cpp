/*
 * Keeps the key-value store as a map in memory and mirrors it to one file. Init parses the file
 * into the map; after that _Get answers from memory alone, while _Put, _Delete and ErasePartition
 * change the map first and then call Save, which writes all of it out again. Init must come first,
 * since it sets the path that Save needs.
 */
#include "chip/platform/posix/kvs_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "chip/support/bytes.h"

namespace chip::DeviceLayer::PersistedStorage {

namespace {
constexpr uint8_t kMagic[4] = {'K', 'V', 'S', '1'};
}

// File: magic, then entries of key length (u16), key, value length (u32), value.
CHIP_ERROR KeyValueStoreManagerImplFile::Init(const char* path) {
    VerifyOrReturnError(path != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mPath = path;
    mEntries.clear();
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return CHIP_NO_ERROR;
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    // The reader remembers a failed read, so several reads can be followed by one IsSuccess check.
    // That check comes before memcmp, because a file shorter than 4 bytes leaves magic unfilled.
    Encoding::LittleEndian::Reader r(data.data(), data.size());
    uint8_t magic[4];
    r.ReadBytes(magic, 4);
    VerifyOrReturnError(r.IsSuccess() && memcmp(magic, kMagic, 4) == 0,
                        CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    // An entry with a 2-byte key and a 3-byte value takes 2 + 2 + 4 + 3 = 11 bytes. Each length is
    // checked against its limit and against the bytes left before the cursor is used, so a damaged
    // length cannot lead past the end of data.
    while (r.Remaining() > 0) {
        uint16_t klen = 0;
        uint32_t vlen = 0;
        r.Read16(&klen);
        VerifyOrReturnError(
            r.IsSuccess() && klen > 0 && klen <= kMaxKeyLength && klen <= r.Remaining(),
            CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        std::string key(reinterpret_cast<const char*>(r.Cursor()), klen);
        r.Skip(klen).Read32(&vlen);
        VerifyOrReturnError(r.IsSuccess() && vlen <= kMaxValueLength && vlen <= r.Remaining(),
                            CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        // If a key occurs twice in the file, the later value replaces the earlier one.
        mEntries[key].assign(r.Cursor(), r.Cursor() + vlen);
        r.Skip(vlen);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImplFile::Save() {
    VerifyOrReturnError(!mPath.empty(), CHIP_ERROR_INCORRECT_STATE);
    // An empty store still writes the 4 magic bytes, which Init requires of an existing file.
    std::vector<uint8_t> data(kMagic, kMagic + 4);
    for (const auto& [key, value] : mEntries) {
        uint8_t head[2];
        Encoding::LittleEndian::Put16(head, static_cast<uint16_t>(key.size()));
        data.insert(data.end(), head, head + 2);
        data.insert(data.end(), key.begin(), key.end());
        uint8_t len[4];
        Encoding::LittleEndian::Put32(len, static_cast<uint32_t>(value.size()));
        data.insert(data.end(), len, len + 4);
        data.insert(data.end(), value.begin(), value.end());
    }
    const std::string tmp = mPath + ".tmp";
    // O_TRUNC discards what an earlier failed save may have left under this name.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    VerifyOrReturnError(fd >= 0, CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    // The new contents are synced before the rename; otherwise a crash could leave the final name
    // on data that never reached the disk.
    const bool ok = done == data.size() && fsync(fd) == 0;
    close(fd);
    VerifyOrReturnError(ok && rename(tmp.c_str(), mPath.c_str()) == 0,
                        CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImplFile::_Get(const char* key, void* value, size_t valueSize,
                                              size_t* readBytesSize, size_t offsetBytes) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    if (readBytesSize != nullptr)
        *readBytesSize = 0;
    auto it = mEntries.find(key);
    VerifyOrReturnError(it != mEntries.end(), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    const auto& v = it->second;
    // An offset equal to the value's size is allowed and reads 0 bytes successfully.
    VerifyOrReturnError(offsetBytes <= v.size(), CHIP_ERROR_INVALID_ARGUMENT);
    const size_t rest = v.size() - offsetBytes;
    const size_t n = rest < valueSize ? rest : valueSize;
    if (n > 0)
        memcpy(value, v.data() + offsetBytes, n);
    if (readBytesSize != nullptr)
        *readBytesSize = n;
    // A partial read still delivers its bytes: a 10-byte value read at offset 4 into 4 bytes
    // copies 4 of the remaining 6 and reports BUFFER_TOO_SMALL, so the caller can go on at offset
    // 8.
    return n < rest ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImplFile::_Put(const char* key, const void* value,
                                              size_t valueSize) {
    // Keys and values keep to the limits that Init enforces; a longer one would make the whole
    // file unreadable at the next start.
    VerifyOrReturnError(key != nullptr && strlen(key) > 0 && strlen(key) <= kMaxKeyLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(valueSize <= kMaxValueLength && (value != nullptr || valueSize == 0),
                        CHIP_ERROR_INVALID_ARGUMENT);
    auto& slot = mEntries[key];
    std::vector<uint8_t> old = std::move(slot);
    const uint8_t* p = static_cast<const uint8_t*>(value);
    slot.assign(p, p + valueSize);
    const CHIP_ERROR err = Save();
    if (!err.IsSuccess())
        slot = std::move(old);  // memory keeps matching the file
    return err;
}

CHIP_ERROR KeyValueStoreManagerImplFile::_Delete(const char* key) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    auto it = mEntries.find(key);
    VerifyOrReturnError(it != mEntries.end(), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    // Kept so that the entry can be put back if the file cannot be rewritten.
    std::vector<uint8_t> old = std::move(it->second);
    mEntries.erase(it);
    const CHIP_ERROR err = Save();
    if (!err.IsSuccess())
        mEntries[key] = std::move(old);
    return err;
}

CHIP_ERROR KeyValueStoreManagerImplFile::ErasePartition() {
    mEntries.clear();
    return Save();
}

}  // namespace chip::DeviceLayer::PersistedStorage
