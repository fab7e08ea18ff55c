/*
 * Keeps string-keyed values as NVM records and finds them through an in-memory array of 16-bit key
 * hashes, one per slot, where 0 marks a free slot. Init opens the NVM layer, runs the migrations,
 * loads or rebuilds the array, then starts a thread that drops entries whose record is gone. Put,
 * get and delete go through MapKvsKeyToNvm3, which uses the hash to pick candidates and the key
 * bytes inside the record to decide. The order of record and map writes is chosen so that a
 * restart between them leaves a state that a later put or the cleanup can repair.
 */
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"

#include <cstdlib>
#include <cstring>

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"
#include "chip/platform/platform_manager.h"
#include "core/thread.h"
#include "matter_glue/platform/onp/migration_manager.h"
#include "matter_glue/platform/onp/silabs_config.h"
#include "matter_glue/platform/onp/system_layer_impl_vesk.h"

namespace chip::DeviceLayer::PersistedStorage {

using Internal::SilabsConfig;

KeyValueStoreManagerImpl KeyValueStoreManagerImpl::sInstance;

namespace {

// The cleanup may call ForceKeyMapSave, which puts a 510-byte copy of the map on this thread's
// stack.
constexpr uint32_t kCleanupStackBytes = 2048;
// The store's largest object holds the length byte, the key and the value.
constexpr size_t kMaxRecordBytes = 4092;

// Slot index and record key differ by a fixed base, so slot 2 is 0x87503; _Put and _Delete
// subtract the same base to get back from key to slot.
uint32_t RecordKey(size_t index) {
    return SilabsConfig::kConfigKey_KvsFirstKey + static_cast<uint32_t>(index);
}

// Whether the record at nvmKey belongs to key (length byte and key bytes); its size to size.
bool RecordHoldsKey(uint32_t nvmKey, const char* key, size_t keyLen, size_t& size) {
    // Callers must have limited keyLen to kMaxPersistentStorageKeyLength, or the read below would
    // overrun head.
    uint8_t head[1 + kMaxPersistentStorageKeyLength];
    if (size < 1 + keyLen)
        return false;
    size_t n = 0;
    // A record longer than the prefix asked for is the normal case, so a status other than
    // CHIP_ERROR_INTERNAL is tolerated and the byte count decides.
    if (SilabsConfig::ReadConfigValueBin(nvmKey, head, 1 + keyLen, n) == CHIP_ERROR_INTERNAL ||
        n != 1 + keyLen)
        return false;
    // Comparing the length byte keeps a key from matching a longer one that starts with it: "ab"
    // (2) does not match a record for "abc" (3).
    return head[0] == keyLen && memcmp(head + 1, key, keyLen) == 0;
}

}  // namespace

// Takes the first non-zero pair of adjacent digest bytes, low byte first, because 0 means a free
// slot in the map. A digest starting 00 00 34 gives 0 at i = 0 and 0x3400 at i = 1. The result is
// 0 only if hashing fails or the whole digest is zero. Stored maps depend on this calculation, so
// changing it would make existing keys unfindable.
uint16_t KeyValueStoreManagerImpl::hashKvsKeyString(const char* key) {
    uint8_t digest[32];
    if (Crypto::Hash_SHA256(reinterpret_cast<const uint8_t*>(key), strlen(key), digest) !=
        CHIP_NO_ERROR)
        return 0;
    for (size_t i = 0; i + 1 < sizeof(digest); ++i) {
        const uint16_t word = static_cast<uint16_t>(digest[i] | (digest[i + 1] << 8));
        if (word != 0)
            return word;
    }
    return 0;
}

CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    // A repeated Init must not reload the map while an earlier cleanup still works on it, nor lose
    // that thread's handle.
    WaitForCleanup();
    ReturnErrorOnFailure(SilabsConfig::Init());
    // Migrations come before the load because a map in the legacy layout has another size, which
    // LoadKeyMap would reject.
    ReturnErrorOnFailure(Silabs::MigrationManager::applyMigrations());
    const CHIP_ERROR err = LoadKeyMap();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Kvs key map unreadable (%lx): rebuilding it from the records",
                     static_cast<unsigned long>(err.AsInteger()));
        ReturnErrorOnFailure(RebuildKeyMap());
    }
    VeskThread* thread =
        vesk_thread_alloc_ex("KvsKeyMapCleanupTask", kCleanupStackBytes, KvsKeyMapCleanup, this);
    vesk_thread_set_priority(thread, VeskThreadPriorityLowest);
    mCleanupThread = thread;
    vesk_thread_start(thread);
    return CHIP_NO_ERROR;
}

// Call it without the stack lock: the cleanup takes that lock, so a caller holding it could wait
// for a thread that is itself waiting. Clearing the handle makes a second call return at once.
void KeyValueStoreManagerImpl::WaitForCleanup() {
    auto* thread = static_cast<VeskThread*>(mCleanupThread);
    if (thread == nullptr)
        return;
    vesk_thread_join(thread);
    vesk_thread_free(thread);
    mCleanupThread = nullptr;
}

CHIP_ERROR KeyValueStoreManagerImpl::LoadKeyMap() {
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    size_t length = 0;
    // No stored map is the normal state of a fresh or erased store: the zeroed array stands, with
    // each slot free.
    if (!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_KvsKeyMap, length))
        return CHIP_NO_ERROR;
    VerifyOrReturnError(length == sizeof(mKvsKeyMap), CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    uint8_t bytes[sizeof(mKvsKeyMap)];
    size_t n = 0;
    ReturnErrorOnFailure(SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsKeyMap, bytes,
                                                          sizeof(bytes), n));
    // Decodes the low byte first, as ForceKeyMapSave wrote it: bytes 34 12 become 0x1234.
    for (size_t i = 0; i < kMaxEntries; ++i)
        mKvsKeyMap[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return CHIP_NO_ERROR;
}

// Recovers the hashes from the keys that the records carry themselves. A slot without a usable
// record stays 0 and so counts as free.
CHIP_ERROR KeyValueStoreManagerImpl::RebuildKeyMap() {
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    for (size_t i = 0; i < kMaxEntries; ++i) {
        uint8_t head[1 + kMaxPersistentStorageKeyLength + 1] = {};
        size_t n = 0;
        if (!SilabsConfig::ConfigValueExists(RecordKey(i)))
            continue;
        // The read leaves the last byte of head unused, so that a key of the greatest length can
        // still be terminated. Long values do not fit, which is harmless because just the key is
        // needed; CHIP_ERROR_INTERNAL ends the rebuild instead of silently dropping a key.
        const CHIP_ERROR err =
            SilabsConfig::ReadConfigValueBin(RecordKey(i), head, sizeof(head) - 1, n);
        if (err == CHIP_ERROR_INTERNAL)
            return err;
        if (n == 0 || head[0] == 0 || head[0] > kMaxPersistentStorageKeyLength || n < 1u + head[0])
            continue;  // not a record of this layout: left to the slot's next writer
        // Ends the key for strlen in the hash. With 03 'a' 'b' 'c' the zero goes to head[4], over
        // the first value byte of this local copy.
        head[1 + head[0]] = '\0';
        mKvsKeyMap[i] = hashKvsKeyString(reinterpret_cast<const char*>(head + 1));
    }
    return ForceKeyMapSave();
}

// Scans for the slot whose hash and stored key both match; different keys may share a hash, so a
// mismatch in the record just moves on. With isSlotNeeded the first free slot is remembered, but
// used only after the full scan: if slot 0 is free and slot 3 holds the key, slot 3 is returned,
// which prevents a second record for the same key.
CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key, uint16_t hash,
                                                     uint32_t& nvm3Key, bool isSlotNeeded) {
    const size_t keyLen = strlen(key);
    size_t firstFree = kMaxEntries;
    for (size_t i = 0; i < kMaxEntries; ++i) {
        if (mKvsKeyMap[i] == hash) {
            size_t size = 0;
            if (!SilabsConfig::ConfigValueExists(RecordKey(i), size)) {
                ChipLogDetail(DeviceLayer,
                              "Key Hash with no associated NVM3 entry - potential Shadow key "
                              "detected");
                // Such a slot is not offered as free either, since its map entry is not 0; it
                // becomes usable once the cleanup has zeroed it.
                continue;
            }
            if (RecordHoldsKey(RecordKey(i), key, keyLen, size)) {
                nvm3Key = RecordKey(i);
                return CHIP_NO_ERROR;
            }
        } else if (isSlotNeeded && mKvsKeyMap[i] == 0 && firstFree == kMaxEntries) {
            firstFree = i;
        }
    }
    VerifyOrReturnError(isSlotNeeded, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    VerifyOrReturnError(firstFree < kMaxEntries, CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    nvm3Key = RecordKey(firstFree);
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    const size_t keyLen = strlen(key);
    // The length must fit the record's one-byte prefix, and a zero length would look like a
    // foreign record to RebuildKeyMap.
    VerifyOrReturnError(keyLen > 0 && keyLen <= kMaxPersistentStorageKeyLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(value != nullptr || value_size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    // The key shares the object with the value: a 10-byte key leaves 4092 - 11 = 4081 bytes for
    // the value.
    VerifyOrReturnError(1 + keyLen + value_size <= kMaxRecordBytes, CHIP_ERROR_INVALID_ARGUMENT);
    const uint16_t hash = hashKvsKeyString(key);
    uint32_t nvmKey = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hash, nvmKey, true));
    const size_t index = nvmKey - SilabsConfig::kConfigKey_KvsFirstKey;
    // An existing record's slot already carries this hash, while a free one holds 0. Overwriting
    // therefore needs no map write.
    const bool newSlot = mKvsKeyMap[index] != hash;

    const size_t total = 1 + keyLen + value_size;
    auto* record = static_cast<uint8_t*>(malloc(total));
    VerifyOrReturnError(record != nullptr, CHIP_ERROR_NO_MEMORY);
    record[0] = static_cast<uint8_t>(keyLen);
    memcpy(record + 1, key, keyLen);
    if (value_size > 0)
        memcpy(record + 1 + keyLen, value, value_size);
    // Length, key and value go out in one write, so the record identifies itself without the map.
    CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(nvmKey, record, total);
    free(record);
    ReturnErrorOnFailure(err);
    if (!newSlot)
        return CHIP_NO_ERROR;
    // Committed only once the map names the slot: a power cut before this leaves an unnamed
    // record that the next put into the slot replaces.
    mKvsKeyMap[index] = hash;
    err = ForceKeyMapSave();
    if (err != CHIP_NO_ERROR) {
        // Undoes both halves, so that a put reported as failed does not leave a key that later
        // gets can find.
        mKvsKeyMap[index] = 0;
        (void)SilabsConfig::ClearConfigValue(nvmKey);
    }
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Get(const char* key, void* value, size_t value_size,
                                          size_t* read_bytes_size, size_t offset_bytes) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    if (read_bytes_size != nullptr)
        *read_bytes_size = 0;
    const size_t keyLen = strlen(key);
    // A key that _Put would refuse cannot be present, hence "not found" rather than an argument
    // error.
    VerifyOrReturnError(keyLen > 0 && keyLen <= kMaxPersistentStorageKeyLength,
                        CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    uint32_t nvmKey = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvmKey, false));
    size_t size = 0;
    VerifyOrReturnError(SilabsConfig::ConfigValueExists(nvmKey, size),
                        CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    // Cannot wrap below zero: RecordHoldsKey accepted the record only with at least 1 + keyLen
    // bytes.
    const size_t valueLen = size - 1 - keyLen;
    VerifyOrReturnError(offset_bytes <= valueLen, CHIP_ERROR_INVALID_ARGUMENT);
    // Without a buffer this tells whether value bytes remain after the offset; the reported read
    // size stays 0.
    if (value == nullptr || value_size == 0)
        return valueLen > offset_bytes ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
    size_t n = 0;
    // The read skips the header: for key "abc" and offset 4 it starts at byte 1 + 3 + 4 = 8 of the
    // record.
    const CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(
        nvmKey, static_cast<uint8_t*>(value), value_size, n, 1 + keyLen + offset_bytes);
    if (read_bytes_size != nullptr)
        *read_bytes_size = n;
    return err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND
                                                     : err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    const size_t keyLen = strlen(key);
    VerifyOrReturnError(keyLen > 0 && keyLen <= kMaxPersistentStorageKeyLength,
                        CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    uint32_t nvmKey = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hashKvsKeyString(key), nvmKey, false));
    // The record goes first; if clearing it fails, the map still names the slot and the key stays
    // readable.
    ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(nvmKey));
    // A map that still names the slot after a power cut is mended by the cleanup at start.
    mKvsKeyMap[nvmKey - SilabsConfig::kConfigKey_KvsFirstKey] = 0;
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::ErasePartition() {
    // A pending delayed save would otherwise write a map back after the erase.
    System::SystemLayerImpl().CancelTimer(OnScheduledKeyMapSave, this);
    // Relies on the map's key lying directly below the record keys, so that one range covers both.
    for (uint32_t key = SilabsConfig::kConfigKey_KvsKeyMap;
         key <= SilabsConfig::kConfigKey_KvsLastKey; ++key)
        ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(key));
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    return CHIP_NO_ERROR;
}

// Suits frees only, where a lost save leaves nothing worse than an entry without a record. Before
// the system layer is up, or when the timer cannot start, the map is written immediately.
void KeyValueStoreManagerImpl::ScheduleKeyMapSave() {
    System::LayerImplVesk& layer = System::SystemLayerImpl();
    if (!layer.IsInitialized() || layer.StartTimer(System::Clock::Timeout(kKeyMapSaveDelayMs),
                                                   OnScheduledKeyMapSave, this) != CHIP_NO_ERROR) {
        (void)ForceKeyMapSave();  // no timer to coalesce with: save now
    }
}

void KeyValueStoreManagerImpl::OnScheduledKeyMapSave(System::Layer* layer, void* appState) {
    (void)layer;
    const CHIP_ERROR err = static_cast<KeyValueStoreManagerImpl*>(appState)->ForceKeyMapSave();
    // There is no caller to tell, so the failure is only logged; the array in memory stays current
    // and a later save writes it whole.
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Kvs key map save failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
    }
}

// Writes the whole map as 510 bytes, low byte first whatever the processor's byte order: 0x1234 is
// stored as 34 12. LoadKeyMap accepts exactly this size.
CHIP_ERROR KeyValueStoreManagerImpl::ForceKeyMapSave() {
    uint8_t bytes[sizeof(mKvsKeyMap)];
    for (size_t i = 0; i < kMaxEntries; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(mKvsKeyMap[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(mKvsKeyMap[i] >> 8);
    }
    return SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsKeyMap, bytes,
                                             sizeof(bytes));
}

int32_t KeyValueStoreManagerImpl::KvsKeyMapCleanup(void* context) {
    auto* self = static_cast<KeyValueStoreManagerImpl*>(context);
    // The map is the Matter thread's: read and written here under the stack lock only.
    PlatformMgr().LockChipStack();
    // Saving only after a change spares an NVM write at a start that finds nothing to mend.
    bool changed = false;
    for (size_t i = 0; i < kMaxEntries; ++i) {
        if (self->mKvsKeyMap[i] != 0 && !SilabsConfig::ConfigValueExists(RecordKey(i))) {
            self->mKvsKeyMap[i] = 0;
            changed = true;
        }
    }
    if (changed)
        (void)self->ForceKeyMapSave();
    PlatformMgr().UnlockChipStack();
    return 0;
}

}  // namespace chip::DeviceLayer::PersistedStorage
