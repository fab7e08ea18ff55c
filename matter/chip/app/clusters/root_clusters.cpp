// The root endpoint's cluster servers, one file each; this registers them with the data model.
#include "chip/app/clusters/cluster_util.h"

namespace chip::app::Clusters {

using namespace Internal;

namespace {

// An endpoint with no binding yields an empty device type list, so the loop body never runs and
// the answer is false rather than an error.
bool EndpointHasDeviceType(uint32_t deviceType, EndpointId endpoint) {
    for (const auto& dt : emberAfDeviceTypeListFromEndpoint(endpoint)) {
        if (dt.deviceId == deviceType)
            return true;
    }
    return false;
}

}  // namespace

// Repeating this call is harmless, since both register functions refuse an object that is already
// listed. General Commissioning appears twice because its attributes and its commands go through
// separate lists. The resolver lets access control ask about device types without depending on the
// endpoint table.
void InitClusterServers() {
    RegisterAttributeAccessOverride(&DescriptorAccess());
    RegisterAttributeAccessOverride(&BasicInformationAccess());
    RegisterAttributeAccessOverride(&GeneralCommissioningAccess());
    RegisterCommandHandler(&GeneralCommissioningCommands());
    RegisterAttributeAccessOverride(&GeneralDiagnosticsAccess());
    RegisterAttributeAccessOverride(&AdministratorCommissioningAccess());
    RegisterAttributeAccessOverride(&OperationalCredentialsAccess());
    RegisterAttributeAccessOverride(&AccessControlAccess());
    RegisterAttributeAccessOverride(&GroupKeyManagementAccess());
    Access::SetDeviceTypeResolver(EndpointHasDeviceType);
}

// Has to mirror InitClusterServers entry by entry, or a forgotten server stays reachable through
// its list. Clearing the resolver stops later access checks from calling into the endpoint table.
void ShutdownClusterServers() {
    UnregisterAttributeAccessOverride(&DescriptorAccess());
    UnregisterAttributeAccessOverride(&BasicInformationAccess());
    UnregisterAttributeAccessOverride(&GeneralCommissioningAccess());
    UnregisterCommandHandler(&GeneralCommissioningCommands());
    UnregisterAttributeAccessOverride(&GeneralDiagnosticsAccess());
    UnregisterAttributeAccessOverride(&AdministratorCommissioningAccess());
    UnregisterAttributeAccessOverride(&OperationalCredentialsAccess());
    UnregisterAttributeAccessOverride(&AccessControlAccess());
    UnregisterAttributeAccessOverride(&GroupKeyManagementAccess());
    Access::SetDeviceTypeResolver(nullptr);
}

}  // namespace chip::app::Clusters
