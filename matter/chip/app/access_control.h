// Access control: who may do what. Entries are per fabric (privilege, authentication mode,
// subjects, targets) and persisted; a PASE session has Administer during commissioning. The
// privilege an operation needs comes from the data model's privilege table. Stack thread only.
#pragma once
#include <cstdint>
#include <optional>

#include "chip/app/im_types.h"
#include "chip/storage/storage.h"

namespace chip::Access {

enum class Privilege : uint8_t {
    kView = 1,
    kProxyView = 2,
    kOperate = 4,
    kManage = 8,
    kAdminister = 16,
};

// Matter's AuthMode values as they appear in ACL entries.
enum class AuthMode : uint8_t { kNone = 0, kPase = 1, kCase = 2, kGroup = 3 };

// Who is asking: from the session the request came on.
struct SubjectDescriptor {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    AuthMode authMode = AuthMode::kNone;
    NodeId subject = kUndefinedNodeId;
    uint32_t cats[3] = {};
};

enum class RequestType : uint8_t { kAttributeRead, kAttributeWrite, kCommandInvoke, kEventRead };

struct RequestPath {
    EndpointId endpoint = 0;
    ClusterId cluster = 0;
    uint32_t entity = 0;  // attribute, command or event id
    RequestType type = RequestType::kAttributeRead;
};

inline constexpr size_t kSubjectsPerEntry = 4;
inline constexpr size_t kTargetsPerEntry = 3;
inline constexpr size_t kEntriesPerFabric = 4;

struct Target {
    std::optional<ClusterId> cluster;
    std::optional<EndpointId> endpoint;
    std::optional<uint32_t> deviceType;
};

struct Entry {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    Privilege privilege = Privilege::kView;
    AuthMode authMode = AuthMode::kCase;
    uint8_t subjectCount = 0;
    NodeId subjects[kSubjectsPerEntry] = {};
    uint8_t targetCount = 0;
    Target targets[kTargetsPerEntry];
};

// The privilege an operation needs (the data model's table; View/Operate by default).
Privilege RequiredPrivilege(const RequestPath& path);

// True when `granted` includes `wanted` (Administer > Manage > Operate > View; ProxyView
// includes View).
bool PrivilegeIncludes(Privilege granted, Privilege wanted);

class AccessControl {
  public:
    // storage may be null (nothing persisted); it must outlive the object.
    CHIP_ERROR Init(PersistentStorageDelegate* storage);
    void Shutdown();

    // Status::Success or UnsupportedAccess.
    app::Status Check(const SubjectDescriptor& subject, const RequestPath& path,
                      Privilege wanted) const;

    size_t EntryCount(FabricIndex fabric) const;
    // The i-th entry of the fabric; null past the end.
    const Entry* GetEntry(FabricIndex fabric, size_t i) const;
    // Replaces the fabric's entries (validated first; RESOURCE_EXHAUSTED-like NO_MEMORY when
    // too many, INVALID_ARGUMENT when one is malformed) and persists them.
    CHIP_ERROR SetEntries(FabricIndex fabric, const Entry* entries, size_t count);
    CHIP_ERROR AppendEntry(const Entry& entry);
    void RemoveFabric(FabricIndex fabric);

    static bool IsValid(const Entry& entry);

  private:
    CHIP_ERROR Store(FabricIndex fabric);
    void Load(FabricIndex fabric);
    CHIP_ERROR AppendLoaded(const Entry& entry);

    PersistentStorageDelegate* mStorage = nullptr;
    static constexpr size_t kMaxEntries = 5 * kEntriesPerFabric;
    Entry mEntries[kMaxEntries];
};

AccessControl& GetAccessControl();

// Device-type membership of an endpoint, for targets that name a device type.
using DeviceTypeResolver = bool (*)(uint32_t deviceType, EndpointId endpoint);
void SetDeviceTypeResolver(DeviceTypeResolver resolver);

}  // namespace chip::Access
