/*
 * Decides whether a subject may act on a path, from entries of all fabrics kept in one fixed
 * table, where an undefined fabric index marks a free slot. RequiredPrivilege gives the privilege
 * a path needs; Check takes it as an argument and grants when a single entry fits the subject, the
 * privilege and the target together. Init fills the table from storage, so it comes before
 * anything that relies on persisted entries. SetEntries and AppendEntry validate first, then
 * change the table and write that fabric's whole list back through Store; Load reads the same
 * encoding and validates it again.
 */
#include "chip/app/access_control.h"

#include <cstdio>

#include "chip/tlv/tlv.h"

namespace chip::Access {

namespace {

struct PrivilegeOverride {
    RequestType type;
    ClusterId cluster;
    uint32_t entity;
    Privilege privilege;
};

constexpr ClusterId kOnOff = 0x0006, kIdentify = 0x0003, kGroups = 0x0004, kAcl = 0x001F,
                    kBasic = 0x0028, kGenComm = 0x0030, kGenDiag = 0x0033, kAdminComm = 0x003C,
                    kOpCreds = 0x003E, kGkm = 0x003F;
using enum RequestType;
using enum Privilege;

// Only the exceptions to RequiredPrivilege's defaults stand here. A path without a row falls back
// silently to view for reads or operate for the rest, so a new attribute, command or event that
// needs more must get its own row. The request type is part of the match because the number spaces
// overlap: 0x00 of kAcl is both an attribute and an event.
constexpr PrivilegeOverride kPrivilegeTable[] = {
    {kAttributeRead, kAcl, 0x0000, kAdminister},
    {kAttributeRead, kAcl, 0x0001, kAdminister},
    {kAttributeRead, kOpCreds, 0x0000, kAdminister},
    {kAttributeWrite, kOnOff, 0x4003, kManage},
    {kAttributeWrite, kAcl, 0x0000, kAdminister},
    {kAttributeWrite, kAcl, 0x0001, kAdminister},
    {kAttributeWrite, kBasic, 0x0005, kManage},
    {kAttributeWrite, kBasic, 0x0006, kAdminister},
    {kAttributeWrite, kBasic, 0x0010, kManage},
    {kAttributeWrite, kGenComm, 0x0000, kAdminister},
    {kAttributeWrite, kGkm, 0x0000, kManage},
    {kCommandInvoke, kIdentify, 0x00, kManage},
    {kCommandInvoke, kIdentify, 0x40, kManage},
    {kCommandInvoke, kGroups, 0x00, kManage},
    {kCommandInvoke, kGroups, 0x03, kManage},
    {kCommandInvoke, kGroups, 0x04, kManage},
    {kCommandInvoke, kGroups, 0x05, kManage},
    {kCommandInvoke, kGenComm, 0x00, kAdminister},
    {kCommandInvoke, kGenComm, 0x02, kAdminister},
    {kCommandInvoke, kGenComm, 0x04, kAdminister},
    {kCommandInvoke, kGenDiag, 0x00, kManage},
    {kCommandInvoke, kAdminComm, 0x00, kAdminister},
    {kCommandInvoke, kAdminComm, 0x02, kAdminister},
    {kCommandInvoke, kOpCreds, 0x00, kAdminister},
    {kCommandInvoke, kOpCreds, 0x02, kAdminister},
    {kCommandInvoke, kOpCreds, 0x04, kAdminister},
    {kCommandInvoke, kOpCreds, 0x06, kAdminister},
    {kCommandInvoke, kOpCreds, 0x07, kAdminister},
    {kCommandInvoke, kOpCreds, 0x09, kAdminister},
    {kCommandInvoke, kOpCreds, 0x0A, kAdminister},
    {kCommandInvoke, kOpCreds, 0x0B, kAdminister},
    {kCommandInvoke, kGkm, 0x00, kAdminister},
    {kCommandInvoke, kGkm, 0x01, kAdminister},
    {kCommandInvoke, kGkm, 0x03, kAdminister},
    {kCommandInvoke, kGkm, 0x04, kAdminister},
    {kEventRead, kAcl, 0x00, kAdminister},
    {kEventRead, kAcl, 0x01, kAdminister},
    {kEventRead, kAcl, 0x02, kAdminister},
};
constexpr size_t kPrivilegeTableCount = sizeof(kPrivilegeTable) / sizeof(kPrivilegeTable[0]);

// CASE Authenticated Tag subjects: 0xFFFFFFFD in the upper half, identifier and version below.
constexpr NodeId kCatSubjectPrefix = 0xFFFFFFFD00000000ull;

// An entry's subject is either one exact node id or a tag that matches a group of nodes by their
// certificates. With the entry 0xFFFFFFFD00120003 (identifier 0x0012, version 3), a subject
// holding tag 0x00120005 matches and one holding 0x00120002 does not.
bool SubjectMatches(NodeId entrySubject, const SubjectDescriptor& s) {
    if (entrySubject == s.subject)
        return true;
    if ((entrySubject & 0xFFFFFFFF00000000ull) != kCatSubjectPrefix)
        return false;
    const uint32_t cat = static_cast<uint32_t>(entrySubject);
    // A zero among the subject's tags is an unused place and must not match anything.
    for (uint32_t have : s.cats) {
        // Same identifier, version at least the entry's.
        if (have != 0 && (have >> 16) == (cat >> 16) && (have & 0xFFFF) >= (cat & 0xFFFF))
            return true;
    }
    return false;
}

// Shared by the whole process rather than held by AccessControl, so Init and Shutdown leave it as
// it is.
DeviceTypeResolver gDeviceTypeResolver = nullptr;

// Fields that are set must all agree with the path; an unset field places no limit. A target with
// only cluster 0x0006 thus covers that cluster on every endpoint.
bool TargetMatches(const Target& t, const RequestPath& p) {
    if (t.cluster && *t.cluster != p.cluster)
        return false;
    if (t.endpoint && *t.endpoint != p.endpoint)
        return false;
    // Without a resolver a device type cannot be confirmed, so the target does not match and
    // access is not widened.
    if (t.deviceType &&
        (gDeviceTypeResolver == nullptr || !gDeviceTypeResolver(*t.deviceType, p.endpoint)))
        return false;
    return true;
}

// Needed because Load casts a stored byte straight to Privilege, which can yield a value outside
// the enumeration.
bool IsKnownPrivilege(Privilege p) {
    return p == kView || p == kProxyView || p == kOperate || p == kManage || p == kAdminister;
}

}  // namespace

// Takes the first row equal in type, cluster and entity. Writing attribute 0x4003 of kOnOff needs
// kManage by its row; writing 0x4001 there has no row and needs kOperate.
Privilege RequiredPrivilege(const RequestPath& path) {
    for (size_t i = 0; i < kPrivilegeTableCount; ++i) {
        const auto& o = kPrivilegeTable[i];
        if (o.type == path.type && o.cluster == path.cluster && o.entity == path.entity)
            return o.privilege;
    }
    return (path.type == kAttributeRead || path.type == kEventRead) ? kView : kOperate;
}

// The privileges are not a plain ladder, so comparing their numeric values would be wrong:
// kProxyView includes kView, yet neither kManage nor kOperate includes kProxyView. kView, like an
// unknown value, includes only itself.
bool PrivilegeIncludes(Privilege granted, Privilege wanted) {
    if (granted == wanted)
        return true;
    switch (granted) {
        case kAdminister:
            return true;
        case kManage:
            return wanted == kOperate || wanted == kView;
        case kOperate:
        case kProxyView:
            return wanted == kView;
        default:
            return false;
    }
}

void SetDeviceTypeResolver(DeviceTypeResolver resolver) {
    gDeviceTypeResolver = resolver;
}

AccessControl& GetAccessControl() {
    static AccessControl instance;
    return instance;
}

CHIP_ERROR AccessControl::Init(PersistentStorageDelegate* storage) {
    mStorage = storage;
    // Cleared before loading, so that a second Init does not add the stored entries twice.
    for (auto& e : mEntries)
        e = Entry();
    // Without storage the table starts empty and works from memory alone. A fabric whose list is
    // missing or cannot be parsed adds no entries and does not fail Init.
    for (FabricIndex f = 1; f < 0xFF && mStorage != nullptr; ++f)
        Load(f);
    return CHIP_NO_ERROR;
}

// Forgets the entries in memory only; the stored lists stay for the next Init.
void AccessControl::Shutdown() {
    for (auto& e : mEntries)
        e = Entry();
    mStorage = nullptr;
}

app::Status AccessControl::Check(const SubjectDescriptor& subject, const RequestPath& path,
                                 Privilege wanted) const {
    // The commissioner on its PASE session administers the node being commissioned.
    if (subject.authMode == AuthMode::kPase)
        return app::Status::Success;
    // From here on the subject is a CASE one with a known fabric, so free slots and group entries
    // drop out in the comparison of fabric and mode below.
    if (subject.authMode != AuthMode::kCase || subject.fabricIndex == kUndefinedFabricIndex)
        return app::Status::UnsupportedAccess;
    // One entry must satisfy every condition by itself: the privilege of one and the target of
    // another never add up to a grant. There are no denying entries, so the order of the table
    // does not affect the result.
    for (const auto& e : mEntries) {
        if (e.fabricIndex != subject.fabricIndex || e.authMode != subject.authMode)
            continue;
        if (!PrivilegeIncludes(e.privilege, wanted))
            continue;
        // An empty subject list means any CASE subject of the fabric, and an empty target list
        // below means any path.
        bool subjectOk = e.subjectCount == 0;
        for (uint8_t i = 0; i < e.subjectCount && !subjectOk; ++i)
            subjectOk = SubjectMatches(e.subjects[i], subject);
        if (!subjectOk)
            continue;
        bool targetOk = e.targetCount == 0;
        for (uint8_t i = 0; i < e.targetCount && !targetOk; ++i)
            targetOk = TargetMatches(e.targets[i], path);
        if (targetOk)
            return app::Status::Success;
    }
    return app::Status::UnsupportedAccess;
}

size_t AccessControl::EntryCount(FabricIndex fabric) const {
    size_t n = 0;
    for (const auto& e : mEntries)
        n += e.fabricIndex == fabric ? 1 : 0;
    return n;
}

// The index counts only this fabric's entries, in slot order: i falls only on a slot of that
// fabric, since && skips the decrement for others. The pointer leads into the table itself, so a
// later change to the list can clear or replace what it shows.
const Entry* AccessControl::GetEntry(FabricIndex fabric, size_t i) const {
    for (const auto& e : mEntries) {
        if (e.fabricIndex == fabric && i-- == 0)
            return &e;
    }
    return nullptr;
}

bool AccessControl::IsValid(const Entry& e) {
    if (!IsKnownPrivilege(e.privilege) || e.fabricIndex == kUndefinedFabricIndex)
        return false;
    if (e.authMode != AuthMode::kCase && e.authMode != AuthMode::kGroup)
        return false;
    // Administer cannot be granted to groups.
    if (e.authMode == AuthMode::kGroup && e.privilege == kAdminister)
        return false;
    // Must precede the loops below, which trust both counts as array bounds.
    if (e.subjectCount > kSubjectsPerEntry || e.targetCount > kTargetsPerEntry)
        return false;
    for (uint8_t i = 0; i < e.subjectCount; ++i) {
        const NodeId s = e.subjects[i];
        if (e.authMode == AuthMode::kCase) {
            // A CASE subject is a node id up to 0xFFFFFFEFFFFFFFFF or a tag with a nonzero
            // version: 0xFFFFFFFD00120001 passes, 0xFFFFFFFD00120000 does not. Group subjects are
            // nonzero 16-bit ids.
            const bool operational = s >= 1 && s <= 0xFFFFFFEFFFFFFFFFull;
            const bool cat = (s & 0xFFFFFFFF00000000ull) == kCatSubjectPrefix && (s & 0xFFFF) != 0;
            if (!operational && !cat)
                return false;
        } else if (s == 0 || s > 0xFFFF) {
            return false;
        }
    }
    for (uint8_t i = 0; i < e.targetCount; ++i) {
        const Target& t = e.targets[i];
        // A target with nothing set would match every path in TargetMatches; an empty target list
        // is the way to say that.
        if (!t.cluster && !t.endpoint && !t.deviceType)
            return false;
        if (t.endpoint && t.deviceType)
            return false;
    }
    return true;
}

// Replaces the fabric's whole list; a count of zero clears it. All checks come before the first
// change, so a refused list leaves the old one in force. The entries must not point into the
// table, as GetEntry's result does, because the old slots are wiped before the new ones are
// copied.
CHIP_ERROR AccessControl::SetEntries(FabricIndex fabric, const Entry* entries, size_t count) {
    VerifyOrReturnError(count <= kEntriesPerFabric, CHIP_ERROR_NO_MEMORY);
    for (size_t i = 0; i < count; ++i)
        VerifyOrReturnError(entries[i].fabricIndex == fabric && IsValid(entries[i]),
                            CHIP_ERROR_INVALID_ARGUMENT);
    // The fabric's own slots count as free because they are about to be cleared. With 2 unused
    // slots and 3 of its own, up to 5 new entries fit.
    size_t free = 0;
    for (const auto& e : mEntries)
        free += (e.fabricIndex == kUndefinedFabricIndex || e.fabricIndex == fabric) ? 1 : 0;
    VerifyOrReturnError(free >= count, CHIP_ERROR_NO_MEMORY);
    for (auto& e : mEntries) {
        if (e.fabricIndex == fabric)
            e = Entry();
    }
    size_t next = 0;
    for (auto& e : mEntries) {
        if (next == count)
            break;
        if (e.fabricIndex == kUndefinedFabricIndex)
            e = entries[next++];
    }
    return Store(fabric);
}

// Two limits give the same error: the fabric's own quota, and a table already filled by all
// fabrics together.
CHIP_ERROR AccessControl::AppendEntry(const Entry& entry) {
    VerifyOrReturnError(IsValid(entry), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(EntryCount(entry.fabricIndex) < kEntriesPerFabric, CHIP_ERROR_NO_MEMORY);
    for (auto& e : mEntries) {
        if (e.fabricIndex == kUndefinedFabricIndex) {
            e = entry;
            return Store(entry.fabricIndex);
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

void AccessControl::RemoveFabric(FabricIndex fabric) {
    for (auto& e : mEntries) {
        if (e.fabricIndex == fabric)
            e = Entry();
    }
    // The key must be formed exactly as in Store and Load, with the index in hex: fabric 26 uses
    // "f/1a/ac".
    if (mStorage != nullptr) {
        char key[kMaxPersistentStorageKeyLength];
        snprintf(key, sizeof(key), "f/%x/ac", fabric);
        (void)mStorage->SyncDeleteKeyValue(key);
    }
}

// One TLV array per fabric: each entry a structure {0 privilege, 1 auth mode, 2 [subjects],
// 3 [[cluster?, endpoint?, device type?] as tagged optionals]}.
CHIP_ERROR AccessControl::Store(FabricIndex fabric) {
    if (mStorage == nullptr)
        return CHIP_NO_ERROR;
    char key[kMaxPersistentStorageKeyLength];
    snprintf(key, sizeof(key), "f/%x/ac", fabric);
    // An empty list is stored as no key at all, and a key that was already absent counts as
    // success.
    if (EntryCount(fabric) == 0) {
        const CHIP_ERROR err = mStorage->SyncDeleteKeyValue(key);
        return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
    }
    uint8_t buf[512];
    TLV::TLVWriter w;
    w.Init(buf, sizeof(buf));
    // Each container open at the same time needs its own variable to restore the outer type when
    // it closes. The subject and target lists can share one, as the first is closed before the
    // second opens.
    TLV::TLVType arr, st, inner, tgt;
    ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Array, arr));
    for (const auto& e : mEntries) {
        if (e.fabricIndex != fabric)
            continue;
        ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, st));
        ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), static_cast<uint8_t>(e.privilege)));
        ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), static_cast<uint8_t>(e.authMode)));
        // Both lists are written even when empty, because Load expects tags 2 and 3 in this order.
        ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(2), TLV::kTLVType_Array, inner));
        for (uint8_t i = 0; i < e.subjectCount; ++i)
            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), e.subjects[i]));
        ReturnErrorOnFailure(w.EndContainer(inner));
        ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(3), TLV::kTLVType_Array, inner));
        for (uint8_t i = 0; i < e.targetCount; ++i) {
            const Target& t = e.targets[i];
            ReturnErrorOnFailure(
                w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, tgt));
            // Unset fields are left out rather than written as zero, which would be read back as a
            // real cluster or endpoint 0.
            if (t.cluster)
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(0), *t.cluster));
            if (t.endpoint)
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(1), *t.endpoint));
            if (t.deviceType)
                ReturnErrorOnFailure(w.Put(TLV::ContextTag(2), *t.deviceType));
            ReturnErrorOnFailure(w.EndContainer(tgt));
        }
        ReturnErrorOnFailure(w.EndContainer(inner));
        ReturnErrorOnFailure(w.EndContainer(st));
    }
    ReturnErrorOnFailure(w.EndContainer(arr));
    ReturnErrorOnFailure(w.Finalize());
    return mStorage->SyncSetKeyValue(key, buf, static_cast<uint16_t>(w.GetLengthWritten()));
}

void AccessControl::Load(FabricIndex fabric) {
    char key[kMaxPersistentStorageKeyLength];
    snprintf(key, sizeof(key), "f/%x/ac", fabric);
    uint8_t buf[512];
    // Goes in as the buffer's capacity and comes back as the length of the stored value, which
    // bounds the reader.
    uint16_t size = sizeof(buf);
    if (mStorage->SyncGetKeyValue(key, buf, size) != CHIP_NO_ERROR)
        return;
    // Parsed into a local array first, so that an error halfway through leaves none of this
    // fabric's entries in the table rather than part of a list.
    Entry loaded[kEntriesPerFabric];
    size_t count = 0;
    TLV::TLVReader r;
    r.Init(buf, size);
    TLV::TLVType arr, st, inner, tgt;
    auto parse = [&]() -> CHIP_ERROR {
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_Array, TLV::AnonymousTag()));
        ReturnErrorOnFailure(r.EnterContainer(arr));
        CHIP_ERROR err;
        while ((err = r.Next()) == CHIP_NO_ERROR) {
            VerifyOrReturnError(count < kEntriesPerFabric, CHIP_ERROR_NO_MEMORY);
            Entry& e = loaded[count++];
            // The encoding holds no fabric index; it follows from the key the list was read under.
            e.fabricIndex = fabric;
            uint8_t v;
            ReturnErrorOnFailure(r.EnterContainer(st));
            ReturnErrorOnFailure(r.Next(TLV::ContextTag(0)));
            ReturnErrorOnFailure(r.Get(v));
            e.privilege = static_cast<Privilege>(v);
            ReturnErrorOnFailure(r.Next(TLV::ContextTag(1)));
            ReturnErrorOnFailure(r.Get(v));
            e.authMode = static_cast<AuthMode>(v);
            ReturnErrorOnFailure(r.Next(TLV::kTLVType_Array, TLV::ContextTag(2)));
            ReturnErrorOnFailure(r.EnterContainer(inner));
            while ((err = r.Next()) == CHIP_NO_ERROR) {
                VerifyOrReturnError(e.subjectCount < kSubjectsPerEntry, CHIP_ERROR_NO_MEMORY);
                ReturnErrorOnFailure(r.Get(e.subjects[e.subjectCount++]));
            }
            ReturnErrorOnFailure(r.ExitContainer(inner));
            ReturnErrorOnFailure(r.Next(TLV::kTLVType_Array, TLV::ContextTag(3)));
            ReturnErrorOnFailure(r.EnterContainer(inner));
            while ((err = r.Next()) == CHIP_NO_ERROR) {
                VerifyOrReturnError(e.targetCount < kTargetsPerEntry, CHIP_ERROR_NO_MEMORY);
                Target& t = e.targets[e.targetCount++];
                ReturnErrorOnFailure(r.EnterContainer(tgt));
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    uint32_t x;
                    ReturnErrorOnFailure(r.Get(x));
                    switch (r.GetTag().Number()) {
                        case 0:
                            t.cluster = x;
                            break;
                        case 1:
                            t.endpoint = static_cast<EndpointId>(x);
                            break;
                        default:
                            t.deviceType = x;
                    }
                }
                ReturnErrorOnFailure(r.ExitContainer(tgt));
            }
            ReturnErrorOnFailure(r.ExitContainer(inner));
            ReturnErrorOnFailure(r.ExitContainer(st));
        }
        return r.ExitContainer(arr);
    };
    if (parse() != CHIP_NO_ERROR)
        return;
    for (size_t i = 0; i < count; ++i) {
        // Unlike a parse error, an entry that breaks the rules is dropped alone and the others are
        // kept. This is also where the privilege and mode bytes cast above are checked.
        if (IsValid(loaded[i]))
            (void)AppendLoaded(loaded[i]);
    }
}

// Fills the first free slot without calling Store, unlike AppendEntry, so loading does not write
// the list back while it is only partly in the table.
CHIP_ERROR AccessControl::AppendLoaded(const Entry& entry) {
    for (auto& e : mEntries) {
        if (e.fabricIndex == kUndefinedFabricIndex) {
            e = entry;
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

}  // namespace chip::Access
