// Private helpers of the cluster servers: field walking, response writing, and the group
// data that Groups and Group Key Management share.
#pragma once
#include <cstdint>

#include "chip/app/access_control.h"
#include "chip/app/clusters/clusters.h"
#include "chip/crypto/key_encryption.h"
#include "chip/storage/storage.h"

namespace chip::app::Clusters::Internal {

// Walks the fields structure the reader is on: fn(tag number) for each context-tagged member
// (the reader is on the member). Other tags are skipped.
template <typename F>
CHIP_ERROR ForEachField(TLV::TLVReader& r, F&& fn) {
    VerifyOrReturnError(r.GetType() == TLV::kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
    TLV::TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        if (!r.GetTag().IsContext())
            continue;
        ReturnErrorOnFailure(fn(r.GetTag().Number()));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(outer);
}

// A response of empty-or-simple fields: fn(writer) writes the members.
template <typename F>
CHIP_ERROR AddFieldsResponse(CommandHandler* h, const ConcreteCommandPath& path, CommandId id,
                             F&& fn) {
    return h->AddResponse(path, id, [&](TLV::TLVWriter& w, TLV::Tag tag) -> CHIP_ERROR {
        TLV::TLVType outer;
        ReturnErrorOnFailure(w.StartContainer(tag, TLV::kTLVType_Structure, outer));
        ReturnErrorOnFailure(fn(w));
        return w.EndContainer(outer);
    });
}

inline constexpr size_t kMaxGroupsPerFabric = 4;
inline constexpr size_t kMaxGroupKeysPerFabric = 3;  // the IPK's key set included
inline constexpr size_t kMaxGroupNameLength = 16;

struct GroupMembership {
    FabricIndex fabric = kUndefinedFabricIndex;
    GroupId group = 0;
    EndpointId endpoint = 0;
    char name[kMaxGroupNameLength + 1] = {};
};

struct GroupKeyMapEntry {
    FabricIndex fabric = kUndefinedFabricIndex;
    GroupId group = 0;
    uint16_t keySetId = 0;
};

struct GroupKeySet {
    FabricIndex fabric = kUndefinedFabricIndex;
    uint16_t id = 0;
    uint8_t policy = 0;
    uint8_t keyCount = 0;
    uint8_t keys[3][16] = {};
    uint64_t startTimes[3] = {};
};

// Each fabric's groups persist as one record "f/<fabric>/g", sealed under the key-encryption key
// (the key sets hold epoch keys), so that a power cut leaves either the old or the new set.
struct GroupData {
    GroupMembership memberships[kMaxGroupsPerFabric * 5];
    GroupKeyMapEntry keyMap[kMaxGroupsPerFabric * 5];
    GroupKeySet keySets[(kMaxGroupKeysPerFabric - 1) * 5];

    // Empties the tables, then loads every fabric's record; a record that does not open is
    // logged and left out. Null storage or key: nothing is persisted. Both must outlive the
    // data (or the next Shutdown).
    CHIP_ERROR Init(PersistentStorageDelegate* storage, Crypto::KeyEncryptionKeyProvider* kek);
    // Empties the tables and forgets the storage.
    void Shutdown();
    // Writes the fabric's record after a change (deletes it when the fabric has nothing).
    CHIP_ERROR Store(FabricIndex fabric);
    // Forgets the fabric's groups, in memory and in storage.
    void RemoveFabric(FabricIndex fabric);
    bool HasFabric(FabricIndex fabric) const;

  private:
    void Clear();
    void Load(FabricIndex fabric);

    PersistentStorageDelegate* mStorage = nullptr;
    Crypto::KeyEncryptionKeyProvider* mKek = nullptr;
};

GroupData& GetGroupData();
bool GroupHasKey(FabricIndex fabric, GroupId group);

// The root endpoint's cluster servers, one file each; InitClusterServers registers them.
AttributeAccessInterface& DescriptorAccess();
AttributeAccessInterface& BasicInformationAccess();
AttributeAccessInterface& GeneralCommissioningAccess();
CommandHandlerInterface& GeneralCommissioningCommands();
AttributeAccessInterface& GeneralDiagnosticsAccess();
AttributeAccessInterface& AdministratorCommissioningAccess();
AttributeAccessInterface& OperationalCredentialsAccess();
AttributeAccessInterface& AccessControlAccess();
AttributeAccessInterface& GroupKeyManagementAccess();

// The field tag of a fabric-scoped structure's fabric index.
inline constexpr uint8_t kFabricIndexTag = 0xFE;

// Access Control's entry encoding and its change event, which Operational Credentials logs too.
enum class AclChange : uint8_t { kChanged = 0, kAdded = 1, kRemoved = 2 };
CHIP_ERROR EncodeAclEntry(TLV::TLVWriter& w, TLV::Tag t, const Access::Entry& e);
// AccessControlEntryChanged, readable by the entry's fabric only.
void LogAclChange(FabricIndex fabric, const Access::SubjectDescriptor& by, AclChange change,
                  const Access::Entry* entry);

}  // namespace chip::app::Clusters::Internal
