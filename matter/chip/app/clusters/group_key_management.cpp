// Group Key Management: group key sets and the group key map; the group data Groups shares.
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

// Serves the group key management cluster from the shared tables in gGroupData, which the Groups
// code reaches through GetGroupData. The attribute access object encodes reads straight from the
// tables and lets a fabric replace or extend its own part of the key map, while the dispatcher
// writes, reads, removes and lists key sets. Changes go to the tables first and are then saved by
// Store for the accessing fabric. Key set 0 has no table entry: writes, removals and mappings that
// name it are refused, yet reads and listings report it.
constexpr uint16_t kGroupKeyManagementRevision = 2;

GroupData gGroupData;

// Registered for endpoint 0. Both list attributes are encoded from the live tables at the time of
// the read, and only the key map can be written.
class GroupKeyManagementAttrAccess : public AttributeAccessInterface {
  public:
    GroupKeyManagementAttrAccess() : AttributeAccessInterface(0, Ids::kGroupKeyManagement) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        GroupData& g = GetGroupData();
        switch (path.attribute) {
            case 0x0000:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    for (const auto& m : g.keyMap) {
                        // Free slots are skipped first, then other fabrics if the read is
                        // fabric-filtered. With entries of fabrics 1 and 2, a filtered read by
                        // fabric 1 gets one of them and an unfiltered read gets both, each marked
                        // with its fabric index.
                        if (m.fabric == kUndefinedFabricIndex ||
                            (enc.IsFabricFiltered() && m.fabric != enc.AccessingFabricIndex()))
                            continue;
                        ReturnErrorOnFailure(le.EncodeItem([&](TLV::TLVWriter& w,
                                                               TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(1), m.group));
                            ReturnErrorOnFailure(w.Put(ContextTag(2), m.keySetId));
                            ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), m.fabric));
                            return w.EndContainer(st);
                        }));
                    }
                    return CHIP_NO_ERROR;
                });
            case 0x0001:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    for (const auto& m : g.memberships) {
                        if (m.fabric == kUndefinedFabricIndex ||
                            (enc.IsFabricFiltered() && m.fabric != enc.AccessingFabricIndex()))
                            continue;
                        ReturnErrorOnFailure(le.EncodeItem([&](TLV::TLVWriter& w,
                                                               TLV::Tag t) -> CHIP_ERROR {
                            // The table has one row for each pair of group and endpoint, so the
                            // endpoint array written here has a single element. A group on two
                            // endpoints shows up as two entries with the same group id.
                            TLV::TLVType st, arr;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(1), m.group));
                            ReturnErrorOnFailure(
                                w.StartContainer(ContextTag(2), TLV::kTLVType_Array, arr));
                            ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), m.endpoint));
                            ReturnErrorOnFailure(w.EndContainer(arr));
                            ReturnErrorOnFailure(w.PutString(ContextTag(3), m.name));
                            ReturnErrorOnFailure(w.Put(ContextTag(kFabricIndexTag), m.fabric));
                            return w.EndContainer(st);
                        }));
                    }
                    return CHIP_NO_ERROR;
                });
            case 0x0002:
                return enc.Encode(uint64_t{kMaxGroupsPerFabric});
            case 0x0003:
                // Key set 0 is included in this number: with a maximum of 3, KeySetWrite accepts
                // two sets per fabric.
                return enc.Encode(uint64_t{kMaxGroupKeysPerFabric});
            case Globals::kFeatureMap:
                return enc.Encode(uint64_t{0});
            case Globals::kClusterRevision:
                return enc.Encode(uint64_t{kGroupKeyManagementRevision});
            default:
                // Success with nothing encoded leaves the attribute to the default attribute
                // handling.
                return CHIP_NO_ERROR;
        }
    }
    // Takes two forms: a list item operation adds one entry, a whole array replaces the fabric's
    // entries. Entries of other fabrics are not touched in either case.
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& dec) override {
        if (path.attribute != 0x0000)
            return CHIP_ERROR_NOT_IMPLEMENTED;
        const FabricIndex fabric = dec.AccessingFabricIndex();
        // An entry stored under the undefined index would look like a free slot, so a writer
        // without a fabric is turned away.
        VerifyOrReturnError(fabric != kUndefinedFabricIndex,
                            ChipErrorForStatus(Status::UnsupportedAccess));
        GroupData& g = GetGroupData();
        TLV::TLVReader& r = dec.Reader();
        auto decodeOne = [&](GroupKeyMapEntry& e) -> CHIP_ERROR {
            // The fabric comes from the session. A fabric index sent inside the entry is read past
            // and has no effect.
            e.fabric = fabric;
            uint32_t seen = 0;
            ReturnErrorOnFailure(ForEachField(r, [&](uint32_t tag) -> CHIP_ERROR {
                seen |= 1u << (tag & 31);
                return tag == 1 ? r.Get(e.group) : tag == 2 ? r.Get(e.keySetId) : CHIP_NO_ERROR;
            }));
            // Bits 1 and 2 make 0x6, so both the group and the key set id must have been sent.
            // Group 0 is not accepted.
            VerifyOrReturnError((seen & 0x6) == 0x6 && e.group != 0,
                                ChipErrorForStatus(Status::ConstraintError));
            // The IPK's key set is not for groups.
            VerifyOrReturnError(e.keySetId != 0, ChipErrorForStatus(Status::ConstraintError));
            return CHIP_NO_ERROR;
        };
        auto append = [&](const GroupKeyMapEntry& e) -> CHIP_ERROR {
            size_t count = 0;
            GroupKeyMapEntry* slot = nullptr;
            // The loop runs to the end even after a free slot is found, because a duplicate may
            // come later and the count must be complete. Only an identical pair is a duplicate:
            // group 5 may map to key sets 1 and 2.
            for (auto& m : g.keyMap) {
                if (m.fabric == fabric) {
                    ++count;
                    VerifyOrReturnError(m.group != e.group || m.keySetId != e.keySetId,
                                        ChipErrorForStatus(Status::ConstraintError));
                } else if (slot == nullptr && m.fabric == kUndefinedFabricIndex) {
                    slot = &m;
                }
            }
            // Two limits apply: the fabric's own share, and a free slot in the table that all
            // fabrics use.
            VerifyOrReturnError(count < kMaxGroupsPerFabric && slot != nullptr,
                                ChipErrorForStatus(Status::ResourceExhausted));
            *slot = e;
            return CHIP_NO_ERROR;
        };
        if (dec.IsListItemOperation()) {
            GroupKeyMapEntry e;
            ReturnErrorOnFailure(decodeOne(e));
            ReturnErrorOnFailure(append(e));
        } else {
            VerifyOrReturnError(r.GetType() == TLV::kTLVType_Array,
                                ChipErrorForStatus(Status::InvalidDataType));
            // The whole list is decoded here before the old entries are cleared, so a list that
            // fails to decode leaves the map as it was.
            GroupKeyMapEntry entries[kMaxGroupsPerFabric];
            size_t count = 0;
            TLV::TLVType arr;
            ReturnErrorOnFailure(r.EnterContainer(arr));
            CHIP_ERROR err;
            while ((err = r.Next()) == CHIP_NO_ERROR) {
                // Checked before the index is used: with a maximum of 4, a fifth entry is refused
                // instead of written past the array.
                VerifyOrReturnError(count < kMaxGroupsPerFabric,
                                    ChipErrorForStatus(Status::ResourceExhausted));
                ReturnErrorOnFailure(decodeOne(entries[count++]));
            }
            VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV,
                                ChipErrorForStatus(Status::InvalidDataType));
            // Clearing first frees the slots that append fills next, and keeps old entries out of
            // its count and duplicate check. An empty list thus removes the fabric's whole map.
            for (auto& m : g.keyMap) {
                if (m.fabric == fabric)
                    m = GroupKeyMapEntry();
            }
            for (size_t i = 0; i < count; ++i)
                ReturnErrorOnFailure(append(entries[i]));
        }
        // The change is reported to subscribers only once it has been saved.
        ReturnErrorOnFailure(g.Store(fabric));
        MatterReportingAttributeChangeCallback(path);
        return CHIP_NO_ERROR;
    }
};

// The pointer leads into the shared table, so writing through it changes the live set. An id
// occurs once per fabric because KeySetWrite overwrites an existing set in place.
GroupKeySet* FindKeySet(FabricIndex f, uint16_t id) {
    for (auto& k : GetGroupData().keySets) {
        if (k.fabric == f && k.id == id)
            return &k;
    }
    return nullptr;
}

CHIP_ERROR EncodeKeySet(TLV::TLVWriter& w, TLV::Tag t, uint16_t id, uint8_t policy,
                        const uint64_t* starts, uint8_t count) {
    TLV::TLVType st;
    ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
    ReturnErrorOnFailure(w.Put(ContextTag(0), id));
    ReturnErrorOnFailure(w.Put(ContextTag(1), policy));
    // Slot i uses tag 2 + 2i for the key and 3 + 2i for its start time, so slot 2 has tags 6 and
    // 7. With a count of 1, tag 3 carries a time while 5 and 7 are null.
    for (uint8_t i = 0; i < 3; ++i) {
        // Keys are never read back.
        ReturnErrorOnFailure(w.PutNull(ContextTag(static_cast<uint8_t>(2 + 2 * i))));
        if (i < count && starts != nullptr)
            ReturnErrorOnFailure(w.Put(ContextTag(static_cast<uint8_t>(3 + 2 * i)), starts[i]));
        else
            ReturnErrorOnFailure(w.PutNull(ContextTag(static_cast<uint8_t>(3 + 2 * i))));
    }
    return w.EndContainer(st);
}

}  // namespace

// Returns kFailed when the fields cannot be decoded or a required one is missing, without adding a
// status; in the second case tlvError is still CHIP_NO_ERROR. kHandled means that an answer was
// attempted here.
CommandDispatch DispatchGroupKeyManagementCommand(CommandHandler* h,
                                                  const ConcreteCommandPath& path,
                                                  TLV::TLVReader& fields, CHIP_ERROR& tlvError) {
    const FabricIndex fabric = h->GetAccessingFabricIndex();
    GroupData& g = GetGroupData();
    switch (path.command) {
        case 0x00: {  // KeySetWrite
            // The set is built in a local copy, so the table is changed only after all checks have
            // passed.
            GroupKeySet ks;
            ks.fabric = fabric;
            bool sawSet = false;
            // Kept apart from tlvError: a wrong key length or a missing member is answered with a
            // status, whereas unreadable TLV ends in kFailed.
            bool valid = true;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                sawSet = true;
                uint32_t seen = 0;
                // Field 0 is itself a structure, so the same reader is walked one level deeper.
                ReturnErrorOnFailure(ForEachField(fields, [&](uint32_t t) -> CHIP_ERROR {
                    seen |= 1u << (t & 31);
                    if (t == 0)
                        return fields.Get(ks.id);
                    if (t == 1)
                        return fields.Get(ks.policy);
                    if (t >= 2 && t <= 7) {
                        // Pairs the tags into slots: 2 and 3 give 0, 4 and 5 give 1, 6 and 7 give
                        // 2. Even tags are keys, odd ones start times.
                        const uint8_t i = static_cast<uint8_t>((t - 2) / 2);
                        if (fields.IsNull())
                            return CHIP_NO_ERROR;
                        if (t % 2 == 0) {
                            ByteSpan key;
                            ReturnErrorOnFailure(fields.Get(key));
                            if (key.size() != 16)
                                valid = false;
                            else
                                memcpy(ks.keys[i], key.data(), 16);
                            // Ends up as the highest filled slot plus one, whatever order the
                            // fields arrive in; a key under tag 4 makes it at least 2. Null keys
                            // have already returned above and do not count.
                            if (i + 1 > ks.keyCount)
                                ks.keyCount = static_cast<uint8_t>(i + 1);
                            return CHIP_NO_ERROR;
                        }
                        return fields.Get(ks.startTimes[i]);
                    }
                    return CHIP_NO_ERROR;
                }));
                // Tags 0 to 3 must be present, that is the id, the policy and the first key with
                // its time. Null counts as present, so a set whose keys are all null gets past
                // this and is stopped by the keyCount test.
                if ((seen & 0xF) != 0xF)
                    valid = false;
                return CHIP_NO_ERROR;
            });
            if (tlvError != CHIP_NO_ERROR || !sawSet)
                return CommandDispatch::kFailed;
            if (!valid || ks.id == 0 || ks.policy > 1 || ks.keyCount == 0) {
                (void)h->AddStatus(path,
                                   ks.id == 0 ? Status::InvalidCommand : Status::ConstraintError);
                return CommandDispatch::kHandled;
            }
            // A set with a known id is overwritten where it is and needs no room. Only a new id
            // goes through the count and the search for a free slot.
            GroupKeySet* slot = FindKeySet(fabric, ks.id);
            if (slot == nullptr) {
                size_t count = 0;
                for (auto& k : g.keySets) {
                    if (k.fabric == fabric)
                        ++count;
                    else if (slot == nullptr && k.fabric == kUndefinedFabricIndex)
                        slot = &k;
                }
                // One place is reserved for key set 0. With a maximum of 3, a fabric that already
                // has two sets cannot add another, even if the table has free slots.
                if (count >= kMaxGroupKeysPerFabric - 1)
                    slot = nullptr;
            }
            if (slot == nullptr) {
                (void)h->AddStatus(path, Status::ResourceExhausted);
                return CommandDispatch::kHandled;
            }
            *slot = ks;
            // The table has its own copy of the keys now, so the one on the stack is wiped.
            Crypto::ClearSecretData(&ks, sizeof(ks));
            (void)h->AddStatus(
                path, g.Store(fabric) == CHIP_NO_ERROR ? Status::Success : Status::Failure);
            return CommandDispatch::kHandled;
        }
        case 0x01:    // KeySetRead
        case 0x03: {  // KeySetRemove
            // Both commands carry just the key set id, so they share the decoding and the lookup
            // and part ways below.
            uint16_t id = 0;
            bool seen = false;
            tlvError = ForEachField(fields, [&](uint32_t tag) -> CHIP_ERROR {
                if (tag != 0)
                    return CHIP_NO_ERROR;
                seen = true;
                return fields.Get(id);
            });
            if (tlvError != CHIP_NO_ERROR || !seen)
                return CommandDispatch::kFailed;
            GroupKeySet* ks = FindKeySet(fabric, id);
            if (path.command == 0x03) {
                if (id == 0) {
                    (void)h->AddStatus(path, Status::InvalidCommand);
                } else if (ks == nullptr) {
                    (void)h->AddStatus(path, Status::NotFound);
                } else {
                    // The keys are wiped before the slot is reset to free. If this was the
                    // fabric's last entry in all tables, Store deletes its record.
                    Crypto::ClearSecretData(ks, sizeof(*ks));
                    *ks = GroupKeySet();
                    (void)h->AddStatus(
                        path, g.Store(fabric) == CHIP_NO_ERROR ? Status::Success : Status::Failure);
                }
                return CommandDispatch::kHandled;
            }
            // Key set 0 is let through although the lookup finds no entry for it.
            if (id != 0 && ks == nullptr) {
                (void)h->AddStatus(path, Status::NotFound);
                return CommandDispatch::kHandled;
            }
            (void)AddFieldsResponse(h, path, 0x02, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
                // Must be tested before ks is used, which may be null for id 0. The answer then
                // has policy 0 and null for all keys and times.
                if (id == 0)
                    return EncodeKeySet(w, ContextTag(0), 0, 0, nullptr, 0);
                return EncodeKeySet(w, ContextTag(0), ks->id, ks->policy, ks->startTimes,
                                    ks->keyCount);
            });
            return CommandDispatch::kHandled;
        }
        case 0x04:  // KeySetReadAllIndices
            (void)AddFieldsResponse(h, path, 0x05, [&](TLV::TLVWriter& w) -> CHIP_ERROR {
                TLV::TLVType arr;
                ReturnErrorOnFailure(w.StartContainer(ContextTag(0), TLV::kTLVType_Array, arr));
                // Key set 0 comes first although it has no entry. A fabric with sets 5 and 9 in
                // that table order gets 0, 5, 9.
                ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), uint16_t{0}));
                for (const auto& k : g.keySets) {
                    if (k.fabric == fabric)
                        ReturnErrorOnFailure(w.Put(TLV::AnonymousTag(), k.id));
                }
                return w.EndContainer(arr);
            });
            return CommandDispatch::kHandled;
        default:
            return CommandDispatch::kUnknownCommand;
    }
}

namespace Internal {

GroupData& GetGroupData() {
    return gGroupData;
}

// Looks at the key map alone: one mapping for the group is enough, and the key set it names is not
// looked up. AddGroup depends on this, so the map has to be written before a group can be added.
bool GroupHasKey(FabricIndex fabric, GroupId group) {
    for (const auto& k : gGroupData.keyMap) {
        if (k.fabric == fabric && k.group == group)
            return true;
    }
    return false;
}

// Built on the first call and kept until the program ends, so the reference can be registered and
// held.
AttributeAccessInterface& GroupKeyManagementAccess() {
    static GroupKeyManagementAttrAccess access;
    return access;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
