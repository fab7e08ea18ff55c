// Access Control: the fabric-scoped ACL list and its change events.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "chip/app/clusters/cluster_util.h"
#include "chip/app/events.h"
#include "chip/app/server.h"
#include "chip/core/logging.h"
#include "chip/platform/configuration.h"
#include "chip/platform/platform_manager.h"
#include "chip/platform/providers.h"
#include "chip/transport/session_manager.h"

namespace chip::app::Clusters {

using namespace Internal;
using TLV::ContextTag;

namespace {

// Serves the ACL list attribute and its size limits, and records ACL changes as events. Reads walk
// the entries held by Access::AccessControl and encode each with EncodeAclEntry; writes go the
// other way through DecodeAclEntry, then AccessControl::IsValid, then AppendEntry or SetEntries.
// The ACL itself lives in that shared AccessControl object, not here. Only after a change has been
// accepted does Write log its events and report the attribute as changed, so a rejected write
// leaves no trace in either.
constexpr uint16_t kAccessControlRevision = 1;

// The cluster numbers privileges 1..5 (View, ProxyView, Operate, Manage, Administer); access
// control keeps them as bits.
constexpr Access::Privilege kWirePrivileges[] = {
    Access::Privilege::kView, Access::Privilege::kProxyView, Access::Privilege::kOperate,
    Access::Privilege::kManage, Access::Privilege::kAdminister};

// Finds the privilege's position in kWirePrivileges and adds one, so kAdminister (bit value 16,
// index 4) becomes 5. The enum value itself must not be sent, since the two numberings agree only
// for 1 and 2.
uint8_t PrivilegeToWire(Access::Privilege p) {
    for (uint8_t i = 0; i < 5; ++i) {
        if (kWirePrivileges[i] == p)
            return static_cast<uint8_t>(i + 1);
    }
    // 0 lies outside the wire range, and PrivilegeFromWire refuses it, so a value with no match
    // cannot be read back as a real privilege.
    return 0;
}

// Inverse of PrivilegeToWire: 3 gives index 2, kOperate. The range check has to come before the
// lookup, because 0 or 6 would index outside the table.
std::optional<Access::Privilege> PrivilegeFromWire(uint8_t v) {
    if (v < 1 || v > 5)
        return std::nullopt;
    return kWirePrivileges[v - 1];
}

// Reads one entry structure from the reader's current element into e, which is reset first so
// nothing from an earlier use survives. The fabric comes from the caller, and a fabric index
// inside the data is ignored by the default case, so a writer cannot create entries for another
// fabric. On failure e may be half filled and must be discarded.
CHIP_ERROR DecodeAclEntry(TLV::TLVReader& r, FabricIndex fabric, Access::Entry& e) {
    e = Access::Entry();
    e.fabricIndex = fabric;
    // One bit per field tag met, used after the loop to tell an absent field from one that holds
    // its default value.
    uint32_t seen = 0;
    // Outer container types saved by EnterContainer and needed by the matching ExitContainer.
    // Targets nest a structure inside an array, so each level needs its own variable.
    TLV::TLVType arr, tgt;
    ReturnErrorOnFailure(ForEachField(r, [&](uint32_t tag) -> CHIP_ERROR {
        seen |= 1u << (tag & 31);
        uint8_t v;
        switch (tag) {
            case 1: {
                ReturnErrorOnFailure(r.Get(v));
                const std::optional<Access::Privilege> p = PrivilegeFromWire(v);
                VerifyOrReturnError(p.has_value(), CHIP_ERROR_INVALID_ARGUMENT);
                e.privilege = *p;
                return CHIP_NO_ERROR;
            }
            case 2:
                ReturnErrorOnFailure(r.Get(v));
                // The number is not range-checked here, so callers must pass the decoded entry to
                // AccessControl::IsValid, as both branches of Write do.
                e.authMode = static_cast<Access::AuthMode>(v);
                return CHIP_NO_ERROR;
            case 3: {
                // Null leaves subjectCount at 0, the same result as an empty array. EncodeAclEntry
                // writes null for a zero count, so an empty array is read back as null.
                if (r.IsNull())
                    return CHIP_NO_ERROR;
                ReturnErrorOnFailure(r.EnterContainer(arr));
                CHIP_ERROR err;
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    // Checked before the store below, because subjects is a fixed array: with four
                    // already present, a fifth fails with NO_MEMORY. Write turns any decode
                    // failure into ConstraintError, so the client does not see this code.
                    VerifyOrReturnError(e.subjectCount < Access::kSubjectsPerEntry,
                                        CHIP_ERROR_NO_MEMORY);
                    ReturnErrorOnFailure(r.Get(e.subjects[e.subjectCount++]));
                }
                // Next ends a complete list with END_OF_TLV; any other error means the data is
                // broken and must not pass as a shorter list.
                VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
                return r.ExitContainer(arr);
            }
            case 4: {
                if (r.IsNull())
                    return CHIP_NO_ERROR;
                ReturnErrorOnFailure(r.EnterContainer(arr));
                CHIP_ERROR err;
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    VerifyOrReturnError(e.targetCount < Access::kTargetsPerEntry,
                                        CHIP_ERROR_NO_MEMORY);
                    Access::Target& x = e.targets[e.targetCount++];
                    ReturnErrorOnFailure(r.EnterContainer(tgt));
                    CHIP_ERROR e2;
                    while ((e2 = r.Next()) == CHIP_NO_ERROR) {
                        // A null field leaves its optional unset. That must stay distinct from
                        // zero, since endpoint 0 is a real endpoint.
                        if (r.IsNull())
                            continue;
                        uint32_t val;
                        ReturnErrorOnFailure(r.Get(val));
                        const uint32_t n = r.GetTag().Number();
                        if (n == 0)
                            x.cluster = val;
                        else if (n == 1)
                            x.endpoint = static_cast<EndpointId>(val);
                        else if (n == 2)
                            x.deviceType = val;
                    }
                    VerifyOrReturnError(e2 == CHIP_ERROR_END_OF_TLV, e2);
                    ReturnErrorOnFailure(r.ExitContainer(tgt));
                }
                VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
                return r.ExitContainer(arr);
            }
            default:
                return CHIP_NO_ERROR;
        }
    }));
    // Bits 1 and 2, privilege and auth mode, are mandatory; subjects and targets may be missing.
    // Tags 1 and 3 alone give seen = 0x0A, and 0x0A & 0x6 is 0x2, so the entry is refused.
    VerifyOrReturnError((seen & 0x6) == 0x6, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

class AccessControlAttrAccess : public AttributeAccessInterface {
  public:
    AccessControlAttrAccess() : AttributeAccessInterface(0, Ids::kAccessControl) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        auto& acl = Access::GetAccessControl();
        switch (path.attribute) {
            case 0x0000:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    // Entries are reached by fabric, so every index from 1 to 254 is tried; 0 is
                    // skipped as the undefined fabric. The counter is wider than FabricIndex and
                    // cast at the call.
                    for (unsigned f = 1; f <= 254; ++f) {
                        // A fabric-filtered read gets only the reader's own entries.
                        if (enc.IsFabricFiltered() && f != enc.AccessingFabricIndex())
                            continue;
                        // GetEntry returns null past the fabric's last entry, which ends this
                        // loop; a fabric without entries adds nothing.
                        for (size_t i = 0;
                             const Access::Entry* e = acl.GetEntry(static_cast<FabricIndex>(f), i);
                             ++i)
                            ReturnErrorOnFailure(le.EncodeItem([e](TLV::TLVWriter& w, TLV::Tag t) {
                                return EncodeAclEntry(w, t, *e);
                            }));
                    }
                    return CHIP_NO_ERROR;
                });
            // The three limits are the same constants that bound the arrays in Access::Entry and
            // the replacement list in Write, so what is advertised and what is enforced change
            // together.
            case 0x0002:
                return enc.Encode(uint64_t{Access::kSubjectsPerEntry});
            case 0x0003:
                return enc.Encode(uint64_t{Access::kTargetsPerEntry});
            case 0x0004:
                return enc.Encode(uint64_t{Access::kEntriesPerFabric});
            case Globals::kClusterRevision:
                return enc.Encode(uint64_t{kAccessControlRevision});
            default:
                return CHIP_NO_ERROR;
        }
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& dec) override {
        if (path.attribute != 0x0000)
            return CHIP_ERROR_NOT_IMPLEMENTED;
        const FabricIndex fabric = dec.AccessingFabricIndex();
        // Each entry needs an owning fabric, so a request that arrives without one is refused
        // before any data is decoded.
        VerifyOrReturnError(fabric != kUndefinedFabricIndex,
                            ChipErrorForStatus(Status::UnsupportedAccess));
        TLV::TLVReader& r = dec.Reader();
        auto& acl = Access::GetAccessControl();
        // A list item operation appends one entry; anything else must be an array that replaces
        // the fabric's whole list.
        if (dec.IsListItemOperation()) {
            Access::Entry e;
            VerifyOrReturnError(
                DecodeAclEntry(r, fabric, e) == CHIP_NO_ERROR && Access::AccessControl::IsValid(e),
                ChipErrorForStatus(Status::ConstraintError));
            const CHIP_ERROR err = acl.AppendEntry(e);
            VerifyOrReturnError(
                err == CHIP_NO_ERROR,
                ChipErrorForStatus(err == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted
                                                               : Status::ConstraintError));
            LogAclChange(fabric, dec.Context().subject, AclChange::kAdded, &e);
        } else {
            VerifyOrReturnError(r.GetType() == TLV::kTLVType_Array,
                                ChipErrorForStatus(Status::InvalidDataType));
            // The new list is decoded completely into a local array first, so a bad entry at any
            // position returns before the current ACL is touched.
            Access::Entry entries[Access::kEntriesPerFabric];
            size_t count = 0;
            TLV::TLVType arr;
            ReturnErrorOnFailure(r.EnterContainer(arr));
            CHIP_ERROR err;
            while ((err = r.Next()) == CHIP_NO_ERROR) {
                VerifyOrReturnError(count < Access::kEntriesPerFabric,
                                    ChipErrorForStatus(Status::ResourceExhausted));
                VerifyOrReturnError(DecodeAclEntry(r, fabric, entries[count]) == CHIP_NO_ERROR &&
                                        Access::AccessControl::IsValid(entries[count]),
                                    ChipErrorForStatus(Status::ConstraintError));
                ++count;
            }
            VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV,
                                ChipErrorForStatus(Status::InvalidDataType));
            // Copies are taken because SetEntries replaces the entries GetEntry points to, and the
            // removal events below still need the old contents.
            Access::Entry old[Access::kEntriesPerFabric];
            size_t oldCount = 0;
            for (; oldCount < Access::kEntriesPerFabric; ++oldCount) {
                const Access::Entry* p = acl.GetEntry(fabric, oldCount);
                if (p == nullptr)
                    break;
                old[oldCount] = *p;
            }
            const CHIP_ERROR setErr = acl.SetEntries(fabric, entries, count);
            VerifyOrReturnError(
                setErr == CHIP_NO_ERROR,
                ChipErrorForStatus(setErr == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted
                                                                  : Status::ConstraintError));
            // Replacement is logged as removal of the whole old list followed by addition of the
            // whole new one, without comparing them. Going from two entries to three logs five
            // events, even if two entries are identical.
            for (size_t i = 0; i < oldCount; ++i)
                LogAclChange(fabric, dec.Context().subject, AclChange::kRemoved, &old[i]);
            for (size_t i = 0; i < count; ++i)
                LogAclChange(fabric, dec.Context().subject, AclChange::kAdded, &entries[i]);
        }
        MatterReportingAttributeChangeCallback(path);
        return CHIP_NO_ERROR;
    }
};

}  // namespace

namespace Internal {

// Shared by attribute reads and change events, so both show an entry in the same form. The caller
// supplies the tag: a list item's tag in Read, context tag 4 in LogAclChange.
CHIP_ERROR EncodeAclEntry(TLV::TLVWriter& w, TLV::Tag t, const Access::Entry& e) {
    TLV::TLVType st, arr, tgt;
    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
    ReturnErrorOnFailure(w.Put(ContextTag(1), PrivilegeToWire(e.privilege)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), static_cast<uint8_t>(e.authMode)));
    if (e.subjectCount == 0) {
        ReturnErrorOnFailure(w.PutNull(ContextTag(3)));
    } else {
        ReturnErrorOnFailure(w.StartContainer(ContextTag(3), TLV::kTLVType_Array, arr));
        for (uint8_t i = 0; i < e.subjectCount; ++i)
            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), e.subjects[i]));
        ReturnErrorOnFailure(w.EndContainer(arr));
    }
    if (e.targetCount == 0) {
        ReturnErrorOnFailure(w.PutNull(ContextTag(4)));
    } else {
        ReturnErrorOnFailure(w.StartContainer(ContextTag(4), TLV::kTLVType_Array, arr));
        for (uint8_t i = 0; i < e.targetCount; ++i) {
            const Access::Target& x = e.targets[i];
            // All three fields are written for each target, with null for an unset one. A target
            // naming only cluster 6 becomes 0: 6, 1: null, 2: null, which DecodeAclEntry turns
            // back into the same target.
            ReturnErrorOnFailure(
                w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, tgt));
            if (x.cluster)
                ReturnErrorOnFailure(w.Put(ContextTag(0), *x.cluster));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(0)));
            if (x.endpoint)
                ReturnErrorOnFailure(w.Put(ContextTag(1), *x.endpoint));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(1)));
            if (x.deviceType)
                ReturnErrorOnFailure(w.Put(ContextTag(2), *x.deviceType));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
            ReturnErrorOnFailure(w.EndContainer(tgt));
        }
        ReturnErrorOnFailure(w.EndContainer(arr));
    }
    ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), e.fabricIndex));
    return w.EndContainer(st);
}

// AccessControlEntryChanged, readable by the entry's fabric only.
void LogAclChange(FabricIndex fabric, const Access::SubjectDescriptor& by, AclChange change,
                  const Access::Entry* entry) {
    // LogEvent needs somewhere to put the event number, which is not used here. Its result is
    // dropped too, so failing to log does not undo or fail an ACL change that has already been
    // made.
    EventNumber number;
    (void)EventManagement::Instance().LogEvent(
        {0, Ids::kAccessControl, 0x00}, PriorityLevel::kInfo, fabric,
        [&](TLV::TLVWriter& w) -> CHIP_ERROR {
            // At most one of tags 1 and 2 carries a value: CASE gives the node ID, PASE gives
            // passcode ID 0, and any other mode leaves both null.
            if (by.authMode == Access::AuthMode::kCase)
                ReturnErrorOnFailure(w.Put(ContextTag(1), by.subject));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(1)));
            if (by.authMode == Access::AuthMode::kPase)
                ReturnErrorOnFailure(w.Put(ContextTag(2), uint16_t{0}));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(2)));
            ReturnErrorOnFailure(w.Put(ContextTag(3), static_cast<uint8_t>(change)));
            if (entry != nullptr)
                ReturnErrorOnFailure(EncodeAclEntry(w, ContextTag(4), *entry));
            else
                ReturnErrorOnFailure(w.PutNull(ContextTag(4)));
            return w.Put(ContextTag(kFabricIndexTag), fabric);
        },
        number);
}

// The handler is built on the first call and lives until the program exits, so the returned
// reference can be kept.
AttributeAccessInterface& AccessControlAccess() {
    static AccessControlAttrAccess access;
    return access;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
