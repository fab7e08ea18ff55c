// The device's data model: a root node on endpoint 0 and an On/Off Light on endpoint 1, as the
// generated tables of the configuration describe them, with their command dispatch. The firmware
// and matter-light present the same device.
#include "chip/app/clusters/clusters.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters;

namespace {

// Short names for the attribute masks in the tables below. An attribute with kExt has its value
// supplied by code outside the generic attribute store, so its row gives no default.
constexpr uint8_t kExt = ATTRIBUTE_MASK_EXTERNAL_STORAGE;
constexpr uint8_t kW = ATTRIBUTE_MASK_WRITABLE;
// One value for the whole device instead of one for each endpoint.
constexpr uint8_t kS = ATTRIBUTE_MASK_SINGLETON;
// Kept in non-volatile storage, so the value survives a restart.
constexpr uint8_t kP = ATTRIBUTE_MASK_TOKENIZE;

// ---- endpoint 0

constexpr EmberAfAttributeMetadata kDescriptorAttrs[] = {
    {0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},    {0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},
    {0x0002, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},    {0x0003, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, kExt}, {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
};

// The columns are attribute id, type, size in bytes and mask, then a default where the row gives
// one. Lists and structs have size 0, as their length is not fixed. 0xFFFC is the feature map and
// 0xFFFD the cluster revision; here the first comes from its default and the second from code.
constexpr EmberAfAttributeMetadata kAccessControlAttrs[] = {
    {0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt | kW}, {0x0002, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
    {0x0003, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},     {0x0004, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0},   {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
};

// String sizes include the length prefix: 33 is one length byte and 32 characters, 3 is a
// two-letter code with its prefix, and the long string's 258 is two length bytes and 256
// characters. Three attributes are writable: 0x0005 and 0x0010 are persisted by the attribute
// store, while 0x0006 is external and leaves its storage to the code behind it.
constexpr EmberAfAttributeMetadata kBasicAttrs[] = {
    {0x0000, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt | kS},
    {0x0001, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, kExt | kS},
    {0x0002, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, 2, kExt | kS},
    {0x0003, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, kExt | kS},
    {0x0004, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt | kS},
    {0x0005, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, kP | kW | kS},
    {0x0006, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 3, kExt | kW | kS},
    {0x0007, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt | kS},
    {0x0008, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, kExt | kS},
    {0x0009, ZCL_INT32U_ATTRIBUTE_TYPE, 4, kExt | kS},
    {0x000A, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, kExt | kS},
    {0x000B, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 17, kExt | kS},
    {0x000C, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, kExt | kS},
    {0x000D, ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE, 258, kExt | kS},
    {0x000E, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, kExt | kS},
    {0x000F, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, kExt | kS},
    {0x0010, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, kP | kW | kS, 0},
    {0x0012, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, kExt | kS},
    {0x0013, ZCL_STRUCT_ATTRIBUTE_TYPE, 0, kExt},
    {0x0015, ZCL_INT32U_ATTRIBUTE_TYPE, 4, kExt | kS},
    {0x0016, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt | kS},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kS, 4},
};

// Attribute 0x0000 is the one writable value; it starts at 0 and, without kP, does not survive a
// restart. The cluster revision is the default 2.
constexpr EmberAfAttributeMetadata kGeneralCommissioningAttrs[] = {
    {0x0000, ZCL_INT64U_ATTRIBUTE_TYPE, 8, kW, 0}, {0x0001, ZCL_STRUCT_ATTRIBUTE_TYPE, 0, kExt},
    {0x0002, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, kExt},   {0x0003, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, kExt},
    {0x0004, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, kExt}, {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 2},
};

// Even the feature map and the revision are external here, so changing what this cluster reports
// means changing its code and not this table.
constexpr EmberAfAttributeMetadata kGeneralDiagnosticsAttrs[] = {
    {0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},    {0x0001, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
    {0x0002, ZCL_INT64U_ATTRIBUTE_TYPE, 8, kExt},   {0x0008, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, kExt},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, kExt}, {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
};

// 0x0001 and 0x0002 are nullable, so a reader must expect null as well as a fabric index or vendor
// id.
constexpr EmberAfAttributeMetadata kAdminCommissioningAttrs[] = {
    {0x0000, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, kExt},
    {0x0001, ZCL_FABRIC_IDX_ATTRIBUTE_TYPE, 1, kExt | ATTRIBUTE_MASK_NULLABLE},
    {0x0002, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, 2, kExt | ATTRIBUTE_MASK_NULLABLE},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 1},
};

// The six cluster attributes come from code; the feature map 0 and revision 1 are fixed by their
// defaults.
constexpr EmberAfAttributeMetadata kOperationalCredentialsAttrs[] = {
    {0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},    {0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},
    {0x0002, ZCL_INT8U_ATTRIBUTE_TYPE, 1, kExt},    {0x0003, ZCL_INT8U_ATTRIBUTE_TYPE, 1, kExt},
    {0x0004, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},    {0x0005, ZCL_INT8U_ATTRIBUTE_TYPE, 1, kExt},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0}, {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 1},
};

// Of these attributes only the list 0x0000 can be written; the limits 0x0002 and 0x0003 are
// supplied by code like the rest.
constexpr EmberAfAttributeMetadata kGroupKeyManagementAttrs[] = {
    {0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt | kW}, {0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},
    {0x0002, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},     {0x0003, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, kExt},   {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kExt},
};

// ---- endpoint 1

constexpr EmberAfAttributeMetadata kIdentifyAttrs[] = {
    {0x0000, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kW, 0},
    {0x0001, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, 0, 0},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 5},
};

// Nothing here is writable or external: the three values are served from their defaults, with
// cluster revision 4.
constexpr EmberAfAttributeMetadata kGroupsAttrs[] = {
    {0x0000, ZCL_BITMAP8_ATTRIBUTE_TYPE, 1, 0, 0},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 4},
};

// 0x0000 and 0x4003 are persisted, so the light's state and its start-up choice outlast a power
// cut; the two timers 0x4001 and 0x4002 do not. The three numbers closing the 0x4003 row are
// default 0, minimum 0 and maximum 2, and null is allowed besides. Feature map 1 announces the
// lighting feature, to which 0x4000 to 0x4003 belong, so the bit and these rows must change
// together.
constexpr EmberAfAttributeMetadata kOnOffAttrs[] = {
    {0x0000, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, kP, 0},
    {0x4000, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, 0, 1},
    {0x4001, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kW, 0},
    {0x4002, ZCL_INT16U_ATTRIBUTE_TYPE, 2, kW, 0},
    {0x4003, ZCL_ENUM8_ATTRIBUTE_TYPE, 1,
     kP | kW | ATTRIBUTE_MASK_NULLABLE | ATTRIBUTE_MASK_MIN_MAX, 0, 0, 2},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 1},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 6},
};

// Takes arrays only: given a pointer it would divide the pointer's size and yield a wrong count.
#define COUNT(a) static_cast<uint16_t>(sizeof(a) / sizeof((a)[0]))

// Command lists are handed over without a count, so kInvalidCommandId has to close each of them; a
// reader would otherwise run past the end. Accepted ids are requests to the device, generated ids
// its responses. In this cluster each request is followed by its response: 0x00 by 0x01, 0x02 by
// 0x03, 0x04 by 0x05.
constexpr CommandId kGenCommAccepted[] = {0x00, 0x02, 0x04, kInvalidCommandId};
constexpr CommandId kGenCommGenerated[] = {0x01, 0x03, 0x05, kInvalidCommandId};
constexpr CommandId kGenDiagAccepted[] = {0x00, 0x01, kInvalidCommandId};
constexpr CommandId kGenDiagGenerated[] = {0x02, kInvalidCommandId};
// Id 0x01, opening a basic commissioning window, is left out, in line with the cluster's feature
// map of 0. There are no response commands, so the cluster row has a null generated list.
constexpr CommandId kAdminCommAccepted[] = {0x00, 0x02, kInvalidCommandId};
// Requests and responses share one numbering: the gaps 0x01, 0x03, 0x05 and 0x08 are exactly the
// generated ids below.
constexpr CommandId kOpCredsAccepted[] = {
    0x00, 0x02, 0x04, 0x06, 0x07, 0x09, 0x0A, 0x0B, kInvalidCommandId};
constexpr CommandId kOpCredsGenerated[] = {0x01, 0x03, 0x05, 0x08, kInvalidCommandId};
// Again one numbering for both directions, with 0x02 and 0x05 as the responses.
constexpr CommandId kGkmAccepted[] = {0x00, 0x01, 0x03, 0x04, kInvalidCommandId};
constexpr CommandId kGkmGenerated[] = {0x02, 0x05, kInvalidCommandId};
constexpr CommandId kIdentifyAccepted[] = {0x00, 0x40, kInvalidCommandId};
// Here the two directions number separately: 0x00 to 0x03 occur in both lists and mean a request
// in one and a response in the other. 0x04 and 0x05 have no response command.
constexpr CommandId kGroupsAccepted[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, kInvalidCommandId};
constexpr CommandId kGroupsGenerated[] = {0x00, 0x01, 0x02, 0x03, kInvalidCommandId};
// 0x40 to 0x42 belong to the lighting feature announced by the feature map in kOnOffAttrs.
constexpr CommandId kOnOffAccepted[] = {0x00, 0x01, 0x02, 0x40, 0x41, 0x42, kInvalidCommandId};

// Event lists have no end marker; they travel with a COUNT in the cluster row.
constexpr EventId kAclEvents[] = {0x00};
constexpr EventId kBasicEvents[] = {0x00, 0x01, 0x02, 0x03};
constexpr EventId kGenDiagEvents[] = {0x03};

// The slots are initialisation, attribute change and shutdown, in that order. A filled slot goes
// with its mask bit in kLightClusters: Identify fills the first two and sets the bits for both.
// Adding a function here means adding the bit there.
const EmberAfClusterFunctions kIdentifyFunctions{
    emberAfIdentifyClusterServerInitCallback, MatterIdentifyClusterServerAttributeChangedCallback,
    nullptr};
const EmberAfClusterFunctions kGroupsFunctions{emberAfGroupsClusterServerInitCallback, nullptr,
                                               nullptr};
const EmberAfClusterFunctions kOnOffFunctions{emberAfOnOffClusterServerInitCallback, nullptr,
                                              MatterOnOffClusterServerShutdownCallback};

constexpr uint8_t kServer = CLUSTER_MASK_SERVER;

// A row holds the cluster id, attributes and their count, mask, functions, accepted commands,
// generated commands, then events and their count. Null means the cluster has none of that kind.
// No root cluster registers functions, so the masks carry the server bit alone.
const EmberAfCluster kRootClusters[] = {
    {Ids::kDescriptor, kDescriptorAttrs, COUNT(kDescriptorAttrs), kServer, nullptr, nullptr,
     nullptr, nullptr, 0},
    {Ids::kAccessControl, kAccessControlAttrs, COUNT(kAccessControlAttrs), kServer, nullptr,
     nullptr, nullptr, kAclEvents, COUNT(kAclEvents)},
    {Ids::kBasicInformation, kBasicAttrs, COUNT(kBasicAttrs), kServer, nullptr, nullptr, nullptr,
     kBasicEvents, COUNT(kBasicEvents)},
    {Ids::kGeneralCommissioning, kGeneralCommissioningAttrs, COUNT(kGeneralCommissioningAttrs),
     kServer, nullptr, kGenCommAccepted, kGenCommGenerated, nullptr, 0},
    {Ids::kGeneralDiagnostics, kGeneralDiagnosticsAttrs, COUNT(kGeneralDiagnosticsAttrs), kServer,
     nullptr, kGenDiagAccepted, kGenDiagGenerated, kGenDiagEvents, COUNT(kGenDiagEvents)},
    {Ids::kAdministratorCommissioning, kAdminCommissioningAttrs, COUNT(kAdminCommissioningAttrs),
     kServer, nullptr, kAdminCommAccepted, nullptr, nullptr, 0},
    {Ids::kOperationalCredentials, kOperationalCredentialsAttrs,
     COUNT(kOperationalCredentialsAttrs), kServer, nullptr, kOpCredsAccepted, kOpCredsGenerated,
     nullptr, 0},
    {Ids::kGroupKeyManagement, kGroupKeyManagementAttrs, COUNT(kGroupKeyManagementAttrs), kServer,
     nullptr, kGkmAccepted, kGkmGenerated, nullptr, 0},
};

// The Descriptor row reuses the attribute table of endpoint 0, so an edit to that table changes
// both endpoints. The values can still differ, as its attributes are all external.
const EmberAfCluster kLightClusters[] = {
    {Ids::kIdentify, kIdentifyAttrs, COUNT(kIdentifyAttrs),
     kServer | CLUSTER_MASK_INIT_FUNCTION | CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION,
     &kIdentifyFunctions, kIdentifyAccepted, nullptr, nullptr, 0},
    {Ids::kGroups, kGroupsAttrs, COUNT(kGroupsAttrs), kServer | CLUSTER_MASK_INIT_FUNCTION,
     &kGroupsFunctions, kGroupsAccepted, kGroupsGenerated, nullptr, 0},
    {Ids::kOnOff, kOnOffAttrs, COUNT(kOnOffAttrs),
     kServer | CLUSTER_MASK_INIT_FUNCTION | CLUSTER_MASK_SHUTDOWN_FUNCTION, &kOnOffFunctions,
     kOnOffAccepted, nullptr, nullptr, 0},
    {Ids::kDescriptor, kDescriptorAttrs, COUNT(kDescriptorAttrs), kServer, nullptr, nullptr,
     nullptr, nullptr, 0},
};

// The cluster count is narrowed to 8 bits, which limits an endpoint to 255 clusters; the root has
// 8 and the light 4.
const EmberAfEndpointType kRootEndpoint{kRootClusters, static_cast<uint8_t>(COUNT(kRootClusters))};
const EmberAfEndpointType kLightEndpoint{kLightClusters,
                                         static_cast<uint8_t>(COUNT(kLightClusters))};

// Device type id and revision: 0x0016 is the root node and 0x0100 the On/Off Light.
constexpr EmberAfDeviceType kRootDeviceTypes[] = {{0x0016, 1}};
constexpr EmberAfDeviceType kLightDeviceTypes[] = {{0x0100, 1}};

// The per-cluster application hooks of the configuration; this application needs none.
void emberAfAccessControlClusterInitCallback(EndpointId) {}
// These hooks have internal linkage, so a function of the same name in another source file does
// not replace them; behaviour for a cluster has to be added in the body here.
void emberAfAdministratorCommissioningClusterInitCallback(EndpointId) {}
void emberAfBasicInformationClusterInitCallback(EndpointId) {}
void emberAfDescriptorClusterInitCallback(EndpointId) {}
void emberAfGeneralCommissioningClusterInitCallback(EndpointId) {}
void emberAfGeneralDiagnosticsClusterInitCallback(EndpointId) {}
void emberAfGroupKeyManagementClusterInitCallback(EndpointId) {}
void emberAfGroupsClusterInitCallback(EndpointId) {}
void emberAfIdentifyClusterInitCallback(EndpointId) {}
void emberAfOnOffClusterInitCallback(EndpointId) {}
void emberAfOperationalCredentialsClusterInitCallback(EndpointId) {}

}  // namespace

// Registers the tables above. The count 2 must match the number of emberAfSetEndpoint calls, and
// each Span length the size of its device type array. The tables are passed by address, which
// holds because they have static storage.
void emberAfEndpointConfigure() {
    emberAfSetEndpointCount(2);
    (void)emberAfSetEndpoint(0, 0, &kRootEndpoint,
                             Span<const EmberAfDeviceType>(kRootDeviceTypes, 1),
                             kInvalidEndpointId);
    (void)emberAfSetEndpoint(1, 1, &kLightEndpoint,
                             Span<const EmberAfDeviceType>(kLightDeviceTypes, 1),
                             kInvalidEndpointId);
}

// Routes a cluster's initialisation to its hook. The cases cover the 11 distinct clusters of the
// two endpoints. Descriptor sits on both, so its hook can be called for either and has the
// endpoint to tell them apart.
void emberAfClusterInitCallback(EndpointId endpoint, ClusterId clusterId) {
    switch (clusterId) {
        case Ids::kAccessControl:
            emberAfAccessControlClusterInitCallback(endpoint);
            break;
        case Ids::kAdministratorCommissioning:
            emberAfAdministratorCommissioningClusterInitCallback(endpoint);
            break;
        case Ids::kBasicInformation:
            emberAfBasicInformationClusterInitCallback(endpoint);
            break;
        case Ids::kDescriptor:
            emberAfDescriptorClusterInitCallback(endpoint);
            break;
        case Ids::kGeneralCommissioning:
            emberAfGeneralCommissioningClusterInitCallback(endpoint);
            break;
        case Ids::kGeneralDiagnostics:
            emberAfGeneralDiagnosticsClusterInitCallback(endpoint);
            break;
        case Ids::kGroupKeyManagement:
            emberAfGroupKeyManagementClusterInitCallback(endpoint);
            break;
        case Ids::kGroups:
            emberAfGroupsClusterInitCallback(endpoint);
            break;
        case Ids::kIdentify:
            emberAfIdentifyClusterInitCallback(endpoint);
            break;
        case Ids::kOnOff:
            emberAfOnOffClusterInitCallback(endpoint);
            break;
        case Ids::kOperationalCredentials:
            emberAfOperationalCredentialsClusterInitCallback(endpoint);
            break;
        // A cluster without a hook is simply passed over; there is no error to report, unlike in
        // the command dispatch below.
        default:
            break;
    }
}

namespace chip::app {

// Chooses a dispatcher by cluster id alone, then runs it and finishes the command in one common
// place. Endpoint and command id travel on in the path for the dispatcher to use.
void DispatchSingleClusterCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields,
                                  CommandHandler* handler) {
    // The null never reaches the call: a listed cluster sets the pointer and the default case
    // returns. A new case must set it too.
    ClusterCommandDispatch dispatch = nullptr;
    switch (path.cluster) {
        case Ids::kIdentify:
            dispatch = DispatchIdentifyCommand;
            break;
        case Ids::kGroups:
            dispatch = DispatchGroupsCommand;
            break;
        case Ids::kOnOff:
            dispatch = DispatchOnOffCommand;
            break;
        case Ids::kGeneralDiagnostics:
            dispatch = DispatchGeneralDiagnosticsCommand;
            break;
        case Ids::kAdministratorCommissioning:
            dispatch = DispatchAdministratorCommissioningCommand;
            break;
        case Ids::kOperationalCredentials:
            dispatch = DispatchOperationalCredentialsCommand;
            break;
        case Ids::kGroupKeyManagement:
            dispatch = DispatchGroupKeyManagementCommand;
            break;
        default:
            // Answers and leaves at once, so that FinishClusterDispatch does not handle the same
            // command again.
            ReportUnknownCluster(handler, path);
            return;
    }
    // Starts as no error and goes to the dispatcher along with the fields, so that a decoding
    // failure can be reported apart from the dispatch result. FinishClusterDispatch receives both.
    CHIP_ERROR tlvError = CHIP_NO_ERROR;
    const CommandDispatch result = dispatch(handler, path, fields, tlvError);
    FinishClusterDispatch(handler, path, result, tlvError);
}

}  // namespace chip::app

// Consulted before an attribute changes; another status would refuse the change. This application
// accepts all of them, whatever the path, type or value, and leaves the value as it came.
Status MatterPreAttributeChangeCallback(const ConcreteAttributePath& path, uint8_t type,
                                        uint16_t size, uint8_t* value) {
    (void)path;
    (void)type;
    (void)size;
    (void)value;
    return Status::Success;
}
