// The group tables and their records. A fabric's record is one TLV structure, sealed:
// {0 [{0 group, 1 endpoint, 2 name}], 1 [{0 group, 1 key set}],
//  2 [{0 id, 1 policy, 2 keys (16 bytes each, concatenated), 3 [start times]}]}.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "chip/app/clusters/cluster_util.h"
#include "chip/core/logging.h"

namespace chip::app::Clusters::Internal {

namespace {

// Keeps the group tables in memory and mirrors them to persistent storage, one sealed record per
// fabric. Init empties the tables and calls Load for each valid fabric index, which reads, unseals
// and decodes a record into a scratch instance and then places its entries in free slots. Store
// runs the other way after a caller has changed the tables: it encodes that fabric's entries,
// seals and writes them, or deletes the record when none are left. A slot whose fabric is
// kUndefinedFabricIndex is free.
constexpr char kRecordKind = 'g';
constexpr size_t kKeyLength = 16;
// The largest record of one fabric (four groups, four map entries, two key sets) fits.
constexpr size_t kMaxPlainRecord = 512;
constexpr size_t kMaxSealedRecord = kMaxPlainRecord + Crypto::kSealedRecordOverhead;

// Load, Store and RemoveFabric build the key here so that they reach the same record. The index is
// printed in hex: fabric 10 gives f/a/g. Taking the array by reference keeps sizeof equal to its
// real capacity.
void RecordKey(FabricIndex fabric, char (&key)[kMaxPersistentStorageKeyLength]) {
    snprintf(key, sizeof(key), "f/%x/g", fabric);
}

using TLV::AnonymousTag;
using TLV::ContextTag;

// Writes all three arrays even when one is empty, because Decode expects each of them in this
// order. The fabric index is not in the record; Decode puts it back from its argument.
CHIP_ERROR Encode(const GroupData& g, FabricIndex fabric, TLV::TLVWriter& w) {
    TLV::TLVType top, list, item, inner;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, top));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(0), TLV::kTLVType_Array, list));
    for (const auto& m : g.memberships) {
        if (m.fabric != fabric)
            continue;
        ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, item));
        ReturnErrorOnFailure(w.Put(ContextTag(0), m.group));
        ReturnErrorOnFailure(w.Put(ContextTag(1), m.endpoint));
        ReturnErrorOnFailure(w.PutString(ContextTag(2), m.name));
        ReturnErrorOnFailure(w.EndContainer(item));
    }
    ReturnErrorOnFailure(w.EndContainer(list));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(1), TLV::kTLVType_Array, list));
    for (const auto& k : g.keyMap) {
        if (k.fabric != fabric)
            continue;
        ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, item));
        ReturnErrorOnFailure(w.Put(ContextTag(0), k.group));
        ReturnErrorOnFailure(w.Put(ContextTag(1), k.keySetId));
        ReturnErrorOnFailure(w.EndContainer(item));
    }
    ReturnErrorOnFailure(w.EndContainer(list));
    ReturnErrorOnFailure(w.StartContainer(ContextTag(2), TLV::kTLVType_Array, list));
    for (const auto& s : g.keySets) {
        if (s.fabric != fabric)
            continue;
        ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), TLV::kTLVType_Structure, item));
        ReturnErrorOnFailure(w.Put(ContextTag(0), s.id));
        ReturnErrorOnFailure(w.Put(ContextTag(1), s.policy));
        // The key count is not written on its own, since it follows from the length: two keys give
        // 32 bytes. This relies on the rows of keys lying back to back, 16 bytes each.
        ReturnErrorOnFailure(w.PutBytes(ContextTag(2), &s.keys[0][0], s.keyCount * kKeyLength));
        ReturnErrorOnFailure(w.StartContainer(ContextTag(3), TLV::kTLVType_Array, inner));
        for (uint8_t i = 0; i < s.keyCount; ++i)
            ReturnErrorOnFailure(w.Put(AnonymousTag(), s.startTimes[i]));
        ReturnErrorOnFailure(w.EndContainer(inner));
        ReturnErrorOnFailure(w.EndContainer(item));
    }
    ReturnErrorOnFailure(w.EndContainer(list));
    ReturnErrorOnFailure(w.EndContainer(top));
    return w.Finalize();
}

// Reads fn(reader) for each element of the array with context tag `tag`.
template <typename F>
CHIP_ERROR ForEachItem(TLV::TLVReader& r, uint8_t tag, F&& fn) {
    // The array must be the very next element, or Next fails. fn takes no argument: it captures
    // the same reader, which stands inside the item while fn runs.
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Array, ContextTag(tag)));
    TLV::TLVType list;
    ReturnErrorOnFailure(r.EnterContainer(list));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        TLV::TLVType item;
        ReturnErrorOnFailure(r.EnterContainer(item));
        // An error from fn returns at once, so an END_OF_TLV caused by a missing field is not
        // taken for the end of the list.
        ReturnErrorOnFailure(fn());
        ReturnErrorOnFailure(r.ExitContainer(item));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(list);
}

// Decodes into `out`, which holds the fabric's entries only, in the tables' own layout.
CHIP_ERROR Decode(ByteSpan record, FabricIndex fabric, GroupData& out) {
    // Only slots with an entry are written, from index 0 up, so the caller must pass a cleared
    // `out`. After an error it may be partly filled.
    TLV::TLVReader r;
    r.Init(record);
    TLV::TLVType top;
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(top));
    // The lambdas share this index by reference, so it goes back to 0 before each array.
    size_t n = 0;
    ReturnErrorOnFailure(ForEachItem(r, 0, [&]() -> CHIP_ERROR {
        VerifyOrReturnError(n < kMaxGroupsPerFabric, CHIP_ERROR_NO_MEMORY);
        GroupMembership& m = out.memberships[n++];
        m.fabric = fabric;
        ReturnErrorOnFailure(r.Next(ContextTag(0)));
        ReturnErrorOnFailure(r.Get(m.group));
        ReturnErrorOnFailure(r.Next(ContextTag(1)));
        ReturnErrorOnFailure(r.Get(m.endpoint));
        ReturnErrorOnFailure(r.Next(ContextTag(2)));
        return r.GetString(m.name, sizeof(m.name));
    }));
    n = 0;
    ReturnErrorOnFailure(ForEachItem(r, 1, [&]() -> CHIP_ERROR {
        VerifyOrReturnError(n < kMaxGroupsPerFabric, CHIP_ERROR_NO_MEMORY);
        GroupKeyMapEntry& k = out.keyMap[n++];
        k.fabric = fabric;
        ReturnErrorOnFailure(r.Next(ContextTag(0)));
        ReturnErrorOnFailure(r.Get(k.group));
        ReturnErrorOnFailure(r.Next(ContextTag(1)));
        return r.Get(k.keySetId);
    }));
    n = 0;
    ReturnErrorOnFailure(ForEachItem(r, 2, [&]() -> CHIP_ERROR {
        // One less than kMaxGroupKeysPerFabric, the same limit as in KeySetWrite: key set 0 counts
        // towards the maximum but has no entry in this table.
        VerifyOrReturnError(n < kMaxGroupKeysPerFabric - 1, CHIP_ERROR_NO_MEMORY);
        GroupKeySet& s = out.keySets[n++];
        s.fabric = fabric;
        ReturnErrorOnFailure(r.Next(ContextTag(0)));
        ReturnErrorOnFailure(r.Get(s.id));
        ReturnErrorOnFailure(r.Next(ContextTag(1)));
        ReturnErrorOnFailure(r.Get(s.policy));
        ReturnErrorOnFailure(r.Next(ContextTag(2)));
        ByteSpan keys;
        ReturnErrorOnFailure(r.Get(keys));
        // Whole keys only, at least one, and no more than the buffer holds. This bounds the copy
        // and also keyCount, which then indexes startTimes.
        VerifyOrReturnError(
            keys.size() % kKeyLength == 0 && keys.size() > 0 && keys.size() <= sizeof(s.keys),
            CHIP_ERROR_INVALID_ARGUMENT);
        // The span points into the record buffer, which Load wipes after decoding, so the keys are
        // copied.
        memcpy(s.keys, keys.data(), keys.size());
        s.keyCount = static_cast<uint8_t>(keys.size() / kKeyLength);
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_Array, ContextTag(3)));
        TLV::TLVType times;
        ReturnErrorOnFailure(r.EnterContainer(times));
        for (uint8_t i = 0; i < s.keyCount; ++i) {
            ReturnErrorOnFailure(r.Next());
            ReturnErrorOnFailure(r.Get(s.startTimes[i]));
        }
        return r.ExitContainer(times);
    }));
    return r.ExitContainer(top);
}

// Copies the used entries of `from` into free slots of `table`; false when they do not all fit.
template <typename T, size_t N, size_t M>
bool Place(T (&table)[N], const T (&from)[M]) {
    // `next` walks the source once while the loop walks the table, and slots in use are passed
    // over. With two entries and one free slot the first is copied and the result is false; the
    // caller has to undo that copy.
    size_t next = 0;
    auto skipUnused = [&] {
        while (next < M && from[next].fabric == kUndefinedFabricIndex)
            ++next;
    };
    for (auto& slot : table) {
        skipUnused();
        if (next == M)
            break;
        if (slot.fabric == kUndefinedFabricIndex)
            slot = from[next++];
    }
    // Steps over unused entries after the last copy. Without it, a copy into the table's last slot
    // would leave `next` short of M and report a failure although everything was placed.
    skipUnused();
    return next == M;
}

}  // namespace

void GroupData::Clear() {
    for (auto& m : memberships)
        m = GroupMembership();
    for (auto& k : keyMap)
        k = GroupKeyMapEntry();
    // Key bytes are wiped explicitly before the assignment, which then restores the default
    // values.
    Crypto::ClearSecretData(keySets, sizeof(keySets));
    for (auto& s : keySets)
        s = GroupKeySet();
}

CHIP_ERROR GroupData::Init(PersistentStorageDelegate* storage,
                           Crypto::KeyEncryptionKeyProvider* kek) {
    Clear();
    mStorage = storage;
    mKek = kek;
    // Without storage or key provider the tables work in memory only, and Store reports success
    // without writing.
    if (mStorage == nullptr || mKek == nullptr)
        return CHIP_NO_ERROR;
    // The counter is wider than FabricIndex, so stepping past the highest index cannot wrap. Load
    // logs its own errors and returns none, so one bad record does not stop the others.
    for (unsigned f = kMinValidFabricIndex; f <= kMaxValidFabricIndex; ++f)
        Load(static_cast<FabricIndex>(f));
    return CHIP_NO_ERROR;
}

void GroupData::Shutdown() {
    Clear();
    mStorage = nullptr;
    mKek = nullptr;
}

void GroupData::Load(FabricIndex fabric) {
    char key[kMaxPersistentStorageKeyLength];
    RecordKey(fabric, key);
    uint8_t sealed[kMaxSealedRecord];
    // Capacity on the way in, number of bytes read on the way out. A failed read, including a
    // fabric that has no record, ends quietly.
    uint16_t size = sizeof(sealed);
    if (mStorage->SyncGetKeyValue(key, sealed, size) != CHIP_NO_ERROR)
        return;
    uint8_t plain[kMaxPlainRecord];
    MutableByteSpan plainSpan(plain);
    // Errors are carried in err instead of returned, so that the wipes of `plain` and `loaded`
    // below run on failure too.
    CHIP_ERROR err =
        Crypto::UnsealFabricRecord(*mKek, kRecordKind, fabric, ByteSpan(sealed, size), plainSpan);
    // Decoded apart from the tables, so that a bad record leaves nothing half loaded.
    static GroupData loaded;
    // Being static, the instance keeps its contents between calls: it is cleared before use
    // because Decode fills only some slots, and afterwards so that no keys stay in it. Calls to
    // Load must therefore not overlap.
    loaded.Clear();
    if (err == CHIP_NO_ERROR)
        err = Decode(plainSpan, fabric, loaded);
    Crypto::ClearSecretData(plain, sizeof(plain));
    if (err == CHIP_NO_ERROR && !(Place(memberships, loaded.memberships) &&
                                  Place(keyMap, loaded.keyMap) && Place(keySets, loaded.keySets)))
        err = CHIP_ERROR_NO_MEMORY;
    loaded.Clear();
    // Place may have filled one table before another ran out of room, so the fabric's entries are
    // dropped from all three. The stored record is left alone.
    if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "Groups of fabric %u not loaded: 0x%" PRIx32, fabric, err.AsInteger());
        for (auto& m : memberships)
            if (m.fabric == fabric)
                m = GroupMembership();
        for (auto& k : keyMap)
            if (k.fabric == fabric)
                k = GroupKeyMapEntry();
        for (auto& s : keySets)
            if (s.fabric == fabric)
                s = GroupKeySet();
    }
}

bool GroupData::HasFabric(FabricIndex fabric) const {
    for (const auto& m : memberships)
        if (m.fabric == fabric)
            return true;
    for (const auto& k : keyMap)
        if (k.fabric == fabric)
            return true;
    for (const auto& s : keySets)
        if (s.fabric == fabric)
            return true;
    return false;
}

// Call after changing the tables. A failure is returned but the change in memory is not rolled
// back.
CHIP_ERROR GroupData::Store(FabricIndex fabric) {
    if (mStorage == nullptr || mKek == nullptr)
        return CHIP_NO_ERROR;
    char key[kMaxPersistentStorageKeyLength];
    RecordKey(fabric, key);
    if (!HasFabric(fabric)) {
        // A fabric that was never stored has no record to delete, which counts as success.
        const CHIP_ERROR err = mStorage->SyncDeleteKeyValue(key);
        return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
    }
    uint8_t plain[kMaxPlainRecord];
    TLV::TLVWriter w;
    w.Init(plain, sizeof(plain));
    CHIP_ERROR err = Encode(*this, fabric, w);
    uint8_t sealed[kMaxSealedRecord];
    MutableByteSpan sealedSpan(sealed);
    if (err == CHIP_NO_ERROR)
        err = Crypto::SealFabricRecord(*mKek, kRecordKind, fabric,
                                       ByteSpan(plain, w.GetLengthWritten()), sealedSpan);
    // The plain record contains keys, so it is wiped before the error check can return.
    Crypto::ClearSecretData(plain, sizeof(plain));
    ReturnErrorOnFailure(err);
    err = mStorage->SyncSetKeyValue(key, sealed, static_cast<uint16_t>(sealedSpan.size()));
    if (err != CHIP_NO_ERROR)
        ChipLogError(Zcl, "Groups of fabric %u not stored: 0x%" PRIx32, fabric, err.AsInteger());
    return err;
}

void GroupData::RemoveFabric(FabricIndex fabric) {
    for (auto& m : memberships) {
        if (m.fabric == fabric)
            m = GroupMembership();
    }
    for (auto& k : keyMap) {
        if (k.fabric == fabric)
            k = GroupKeyMapEntry();
    }
    for (auto& s : keySets) {
        if (s.fabric == fabric) {
            Crypto::ClearSecretData(&s, sizeof(s));
            s = GroupKeySet();
        }
    }
    // Deletes the record directly instead of through Store, so a storage without a key provider is
    // enough. The result is dropped, as there may be no record.
    if (mStorage != nullptr) {
        char key[kMaxPersistentStorageKeyLength];
        RecordKey(fabric, key);
        (void)mStorage->SyncDeleteKeyValue(key);
    }
}

}  // namespace chip::app::Clusters::Internal
