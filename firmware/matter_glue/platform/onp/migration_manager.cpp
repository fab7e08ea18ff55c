/*
 * Brings stored Matter data from older layouts to the present one, step by step. applyMigrations
 * reads the stored version, runs the table entries above it and records each success before going
 * on. The steps can be repeated: they skip absent sources, recognise converted data, and write the
 * new copy before clearing the old one. The key-value step is the most involved, since it rewrites
 * records in place and replaces the table of names with a table of hashes.
 */
#include "matter_glue/platform/onp/migration_manager.h"

#include <cstdlib>
#include <cstring>

#include "chip/core/logging.h"
#include "chip/storage/storage.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "matter_glue/platform/onp/silabs_config.h"

namespace chip::DeviceLayer::Silabs {

using Internal::SilabsConfig;

namespace {

struct Migration {
    uint32_t version;
    CHIP_ERROR (*migrate)();
};

// Versions must ascend, since applyMigrations raises its stored version as it goes. Step 2 must
// precede step 3: it moves values away from the keys starting at kCounterKey_RebootCount, and step
// 3 then writes the reboot count to that key.
constexpr Migration migrationTable[] = {
    {1, MigrationManager::MigrateKvsMap},
    {2, MigrationManager::MigrateDacProvider},
    {3, MigrationManager::MigrateCounterConfigs},
    {4, MigrationManager::MigrateHardwareVersion},
};

// The key-value layout before version 1: 120 terminated names of 33 bytes, name i for the record
// at 0x87501 + i, which held the value alone.
constexpr size_t kLegacyNameCount = 120;
constexpr size_t kLegacyNameSize = 33;
// 120 * 33 = 3960 bytes, against 510 for the hash map, so the size alone tells the two layouts
// apart.
constexpr size_t kLegacyMapSize = kLegacyNameCount * kLegacyNameSize;
constexpr size_t kMaxRecordBytes = 4092;

// Zeroed scratch memory for one step, from the heap rather than the Matter thread's stack.
struct HeapBuffer {
    explicit HeapBuffer(size_t size) : bytes(static_cast<uint8_t*>(calloc(1, size))) {}
    ~HeapBuffer() { free(bytes); }
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    uint8_t* bytes;
};

// Yields version 0 when neither key exists, which makes each step run.
CHIP_ERROR ReadStoredVersion(uint32_t& version) {
    version = 0;
    CHIP_ERROR err =
        SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationVersion, version);
    // Returns success and real read errors alike. An error must not pass for version 0, or
    // finished steps would run again.
    if (err != CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND)
        return err;
    // Older firmware kept the version among the counters, where it stays (it may be one).
    const SilabsConfig::Key legacy = SilabsConfig::kConfigKey_MigrationVersion_Legacy;
    if (!SilabsConfig::ConfigValueExists(legacy))
        return CHIP_NO_ERROR;
    // The legacy key may hold a counter object or a plain integer, so the counter read is tried
    // first and its failure leads to the plain read.
    if (SilabsConfig::ReadConfigValueCounter(
            static_cast<uint8_t>(legacy - SilabsConfig::kMatterCounter_KeyBase), version) ==
        CHIP_NO_ERROR)
        return CHIP_NO_ERROR;
    return SilabsConfig::ReadConfigValue(legacy, version);
}

// Converts record i of the legacy layout in place; a record already converted by an interrupted
// earlier run is left as it is.
CHIP_ERROR ConvertLegacyRecord(size_t index, const char* name, uint16_t& hash) {
    const uint32_t key = SilabsConfig::kConfigKey_KvsFirstKey + static_cast<uint32_t>(index);
    size_t size = 0;
    // A name without a record leaves hash at the caller's 0, so its slot becomes free in the new
    // map.
    if (!SilabsConfig::ConfigValueExists(key, size))
        return CHIP_NO_ERROR;
    const size_t nameLen = strlen(name);
    VerifyOrReturnError(nameLen <= kMaxPersistentStorageKeyLength, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(size <= kMaxRecordBytes, CHIP_ERROR_INVALID_ARGUMENT);
    HeapBuffer record(kMaxRecordBytes);
    VerifyOrReturnError(record.bytes != nullptr, CHIP_ERROR_NO_MEMORY);
    size_t n = 0;
    ReturnErrorOnFailure(SilabsConfig::ReadConfigValueBin(key, record.bytes, kMaxRecordBytes, n));
    // Set before the check for a converted record, because the caller needs the hash for the map
    // in that case too.
    hash = PersistedStorage::KeyValueStoreManagerImpl::hashKvsKeyString(name);
    if (n >= 1 + nameLen && record.bytes[0] == nameLen &&
        memcmp(record.bytes + 1, name, nameLen) == 0)
        return CHIP_NO_ERROR;
    // The added header may push a large value over the limit: with a 20-byte name, n may be at
    // most 4071.
    VerifyOrReturnError(1 + nameLen + n <= kMaxRecordBytes, CHIP_ERROR_INVALID_ARGUMENT);
    // Source and destination overlap within the one buffer, hence memmove; the header is filled in
    // only after the value has moved out of its place.
    memmove(record.bytes + 1 + nameLen, record.bytes, n);
    record.bytes[0] = static_cast<uint8_t>(nameLen);
    memcpy(record.bytes + 1, name, nameLen);
    return SilabsConfig::WriteConfigValueBin(key, record.bytes, 1 + nameLen + n);
}

}  // namespace

// With a stored version of 2, steps 3 and 4 run. The first failure is returned, which also makes
// the key-value store's Init fail, and the next start resumes at the failed step.
CHIP_ERROR MigrationManager::applyMigrations() {
    uint32_t stored = 0;
    ReturnErrorOnFailure(ReadStoredVersion(stored));
    for (const Migration& m : migrationTable) {
        if (m.version <= stored)
            continue;
        const CHIP_ERROR err = m.migrate();
        if (err != CHIP_NO_ERROR) {
            ChipLogError(DeviceLayer, "Migration %lu failed: %lx",
                         static_cast<unsigned long>(m.version),
                         static_cast<unsigned long>(err.AsInteger()));
            return err;
        }
        ReturnErrorOnFailure(
            SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationVersion, m.version));
        stored = m.version;
    }
    // Reached without the key when no step ran but the version came from the legacy key; copying
    // it here lets the next start read it directly.
    if (!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_MigrationVersion))
        return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationVersion, stored);
    return CHIP_NO_ERROR;
}

// Converts the records first and replaces the name table last. Until that final write the old
// table remains, so an interrupted run can start over, with ConvertLegacyRecord passing over the
// records already done.
CHIP_ERROR MigrationManager::MigrateKvsMap() {
    size_t size = 0;
    if (!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_KvsKeyMap, size))
        return CHIP_NO_ERROR;
    // A map of the present layout: an earlier run got as far as saving it.
    if (size == PersistedStorage::KeyValueStoreManagerImpl::kMaxEntries * sizeof(uint16_t))
        return CHIP_NO_ERROR;
    // The zeroed buffer makes the missing tail of a shorter stored table read as empty names.
    HeapBuffer table(kLegacyMapSize);
    VerifyOrReturnError(table.bytes != nullptr, CHIP_ERROR_NO_MEMORY);
    auto* names = reinterpret_cast<char*>(table.bytes);
    size_t n = 0;
    const CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsKeyMap,
                                                            table.bytes, kLegacyMapSize, n);
    // A table longer than 120 names fills the buffer and is still used; the surplus is ignored.
    if (err != CHIP_NO_ERROR && err != CHIP_ERROR_BUFFER_TOO_SMALL) {
        // Kept for a later start: a read error says nothing about the data.
        ChipLogError(DeviceLayer, "Migration failed ! Kvs Key map could not be recovered %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    uint8_t map[PersistedStorage::KeyValueStoreManagerImpl::kMaxEntries * 2] = {};
    for (size_t i = 0; i < kLegacyNameCount; ++i) {
        char* name = names + i * kLegacyNameSize;
        // Guarantees an end for the strlen calls below: an unterminated name is cut to 32
        // characters.
        name[kLegacyNameSize - 1] = '\0';
        if (name[0] == '\0')
            continue;
        uint16_t hash = 0;
        ReturnErrorOnFailure(ConvertLegacyRecord(i, name, hash));
        map[2 * i] = static_cast<uint8_t>(hash);
        map[2 * i + 1] = static_cast<uint8_t>(hash >> 8);
    }
    return SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsKeyMap, map, sizeof(map));
}

CHIP_ERROR MigrationManager::MigrateDacProvider() {
    // Each pair moves separately, and a source already cleared is skipped, so a rerun handles just
    // the remaining ones.
    for (uint32_t i = 0; i < 8; ++i)
        ReturnErrorOnFailure(MigrateUint32(SilabsConfig::kCounterKey_RebootCount + i,
                                           SilabsConfig::kConfigKey_DacProviderBase + i));
    return CHIP_NO_ERROR;
}

CHIP_ERROR MigrationManager::MigrateCounterConfigs() {
    ReturnErrorOnFailure(
        MigrateCounter(SilabsConfig::CounterKey(0), SilabsConfig::kCounterKey_RebootCount));
    return MigrateCounter(SilabsConfig::CounterKey(1),
                          SilabsConfig::kCounterKey_TotalOperationalHours);
}

CHIP_ERROR MigrationManager::MigrateHardwareVersion() {
    return MigrateUint16(SilabsConfig::kConfigKey_HardwareVersion_Legacy,
                         SilabsConfig::kConfigKey_HardwareVersion);
}

namespace {
// Writing before clearing means an interruption between the two leaves both copies, and the rerun
// writes the same value again. T must match the width of the stored value.
template <typename T>
CHIP_ERROR MigrateInteger(uint32_t oldKey, uint32_t newKey) {
    if (!SilabsConfig::ConfigValueExists(oldKey))
        return CHIP_NO_ERROR;
    T value = 0;
    ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(oldKey, value));
    ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(newKey, value));
    return SilabsConfig::ClearConfigValue(oldKey);
}
}  // namespace

CHIP_ERROR MigrationManager::MigrateUint16(uint32_t oldKey, uint32_t newKey) {
    return MigrateInteger<uint16_t>(oldKey, newKey);
}

CHIP_ERROR MigrationManager::MigrateUint32(uint32_t oldKey, uint32_t newKey) {
    return MigrateInteger<uint32_t>(oldKey, newKey);
}

CHIP_ERROR MigrationManager::MigrateCounter(uint32_t oldKey, uint32_t newKey) {
    if (!SilabsConfig::ConfigValueExists(oldKey))
        return CHIP_NO_ERROR;
    uint32_t value = 0;
    // The counter interface addresses by offset from the counter base, so oldKey must lie within
    // 255 of it.
    const auto idx = static_cast<uint8_t>(oldKey - SilabsConfig::kMatterCounter_KeyBase);
    // A counter object, or a plain 32-bit value where older code wrote one.
    if (SilabsConfig::ReadConfigValueCounter(idx, value) != CHIP_NO_ERROR)
        ReturnErrorOnFailure(SilabsConfig::ReadConfigValue(oldKey, value));
    ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(newKey, value));
    return SilabsConfig::ClearConfigValue(oldKey);
}

}  // namespace chip::DeviceLayer::Silabs
