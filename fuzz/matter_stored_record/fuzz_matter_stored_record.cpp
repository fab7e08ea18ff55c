// Stored Matter records as the port and the stack read them back from the key-value store: the
// first byte picks the record, the rest is its value. 0: a fabric's group record (after its seal
// is opened; the harness's key-encryption key passes bytes through), which must encode again to
// the same bytes it decodes from once loaded; 1: a user label, whose texts must come out
// terminated and within their 16 characters.

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "chip/app/clusters/cluster_util.h"
#include "fuzz_expect.h"
#include "matter_glue/platform/onp/device_info_provider_impl.h"

using namespace chip;

namespace {

class MapStorage : public PersistentStorageDelegate {
  public:
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        auto it = entries.find(key);
        if (it == entries.end())
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        const size_t have = size;
        size = static_cast<uint16_t>(it->second.size());
        if (it->second.size() > have)
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        if (!it->second.empty())
            memcpy(buffer, it->second.data(), it->second.size());
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        const auto* bytes = static_cast<const uint8_t*>(value);
        entries[key].assign(bytes, bytes + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        return entries.erase(key) > 0 ? CHIP_NO_ERROR
                                      : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    std::map<std::string, std::vector<uint8_t>> entries;
};

// A seal that is no seal: the record's bytes are the plaintext.
class PassThroughKek : public Crypto::KeyEncryptionKeyProvider {
  public:
    CHIP_ERROR Wrap(ByteSpan aad, ByteSpan plaintext, MutableByteSpan& out) override {
        (void)aad;
        VerifyOrReturnError(CopySpanToMutableSpan(plaintext, out), CHIP_ERROR_BUFFER_TOO_SMALL);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR Unwrap(ByteSpan aad, ByteSpan wrapped, MutableByteSpan& out) override {
        return Wrap(aad, wrapped, out);
    }
};

void GroupRecord(const uint8_t* data, size_t size) {
    MapStorage storage;
    PassThroughKek kek;
    std::vector<uint8_t> record{Crypto::kSealedRecordVersion};
    record.insert(record.end(), data, data + size);
    storage.entries["f/1/g"] = record;
    auto& groups = app::Clusters::Internal::GetGroupData();
    EXPECT(groups.Init(&storage, &kek) == CHIP_NO_ERROR);
    if (groups.HasFabric(1)) {
        EXPECT(groups.Store(1) == CHIP_NO_ERROR);
        const std::vector<uint8_t> first = storage.entries["f/1/g"];
        EXPECT(groups.Init(&storage, &kek) == CHIP_NO_ERROR);
        EXPECT(groups.HasFabric(1));
        EXPECT(groups.Store(1) == CHIP_NO_ERROR);
        EXPECT(storage.entries["f/1/g"] == first);
    }
    groups.Shutdown();
}

void UserLabel(const uint8_t* data, size_t size) {
    MapStorage storage;
    storage.entries["g/userlbl/0"] = {2, 0, 0, 0};
    storage.entries["g/userlbl/0/0"].assign(data, data + size);
    storage.entries["g/userlbl/0/1"].assign(data, data + size);
    DeviceLayer::ONP::DeviceInfoProviderImpl labels;
    labels.SetStorageDelegate(&storage);
    labels.ForEachUserLabel(0, [](CharSpan label, CharSpan value) {
        EXPECT(label.size() <= DeviceLayer::DeviceInfoProvider::kMaxLabelNameLength);
        EXPECT(value.size() <= DeviceLayer::DeviceInfoProvider::kMaxLabelValueLength);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] == 0)
        GroupRecord(data + 1, size - 1);
    else if (data[0] == 1)
        UserLabel(data + 1, size - 1);
    return 0;
}
