/*
 * Gives the interaction-model tests a fixed device to talk to: attribute and command tables for
 * two endpoints, a key-value store held in a vector, and the callbacks the data model calls.
 * emberAfEndpointConfigure installs the tables. Commands enter at DispatchSingleClusterCommand,
 * which logs the path in Model().invoked before it answers, and attribute changes are logged in
 * Model().postChanges. The list attribute has no table storage; TestAccess produces it from
 * Model().listLength once RegisterTestAccess has run.
 */
#include "test_model.h"

#include <cstring>

using namespace chip;
using namespace chip::app;
using chip::Protocols::InteractionModel::Status;

namespace chip::testing {

ModelState& Model() {
    // Built on first use and kept for the whole process, so logged paths and a changed listLength
    // carry over into later tests unless a test resets them.
    static ModelState state;
    return state;
}

CHIP_ERROR MemoryStorage::SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) {
    for (auto& [k, v] : entries) {
        if (k != key)
            continue;
        // A short buffer is left untouched and size reports what is needed: a 5-byte value read
        // with size 4 gives size 5 and the error. An exact fit succeeds.
        if (v.size() > size) {
            size = static_cast<uint16_t>(v.size());
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, v.data(), v.size());
        size = static_cast<uint16_t>(v.size());
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
}

CHIP_ERROR MemoryStorage::SyncSetKeyValue(const char* key, const void* value, uint16_t size) {
    const auto* p = static_cast<const uint8_t*>(value);
    for (auto& [k, v] : entries) {
        if (k == key) {
            // Overwriting in place keeps each key unique, which the get and delete loops rely on
            // when they stop at the first match.
            v.assign(p, p + size);
            return CHIP_NO_ERROR;
        }
    }
    entries.emplace_back(key, std::vector<uint8_t>(p, p + size));
    return CHIP_NO_ERROR;
}

CHIP_ERROR MemoryStorage::SyncDeleteKeyValue(const char* key) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == key) {
            // erase invalidates the iterator, so the loop must be left here and not advanced.
            entries.erase(it);
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
}

namespace {

constexpr uint8_t kExt = ATTRIBUTE_MASK_EXTERNAL_STORAGE;

constexpr EmberAfAttributeMetadata kAdminAttrs[] = {
    {0x0000, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, 0, 0},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 1},
};
constexpr EmberAfAttributeMetadata kOnOffAttrs[] = {
    {0x0000, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, ATTRIBUTE_MASK_TOKENIZE, 0},
    {0x4001, ZCL_INT16U_ATTRIBUTE_TYPE, 2, ATTRIBUTE_MASK_WRITABLE, 0},
    {0x4003, ZCL_ENUM8_ATTRIBUTE_TYPE, 1,
     ATTRIBUTE_MASK_WRITABLE | ATTRIBUTE_MASK_NULLABLE | ATTRIBUTE_MASK_MIN_MAX |
         ATTRIBUTE_MASK_TOKENIZE,
     0, 0, 2},
    {0xFFFC, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 1},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 6},
};
// The list entry has size 0 and the external mask because its value comes from TestAccess::Read.
// The string's 9 bytes are a length byte and up to 8 characters.
constexpr EmberAfAttributeMetadata kTestAttrs[] = {
    {0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, kExt},
    {0x0001, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 9, ATTRIBUTE_MASK_WRITABLE | ATTRIBUTE_MASK_TOKENIZE},
    {0xFFFD, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 1},
};
// No count is stored beside these lists, so kInvalidCommandId must stay last.
constexpr CommandId kAdminCommands[] = {0x00, 0x02, kInvalidCommandId};
constexpr CommandId kOnOffCommands[] = {0x00, 0x01, 0x02, kInvalidCommandId};

// Works on true arrays; a pointer would give a wrong count.
#define COUNT(a) static_cast<uint16_t>(sizeof(a) / sizeof((a)[0]))

const EmberAfCluster kRoot[] = {
    {kAdminCommissioningCluster, kAdminAttrs, COUNT(kAdminAttrs), CLUSTER_MASK_SERVER, nullptr,
     kAdminCommands, nullptr, nullptr, 0},
};
const EmberAfCluster kLight[] = {
    {kOnOffCluster, kOnOffAttrs, COUNT(kOnOffAttrs), CLUSTER_MASK_SERVER, nullptr, kOnOffCommands,
     nullptr, nullptr, 0},
    {kTestCluster, kTestAttrs, COUNT(kTestAttrs), CLUSTER_MASK_SERVER, nullptr, nullptr, nullptr,
     nullptr, 0},
};
// The second value is the number of clusters in the table and must be changed by hand with it.
const EmberAfEndpointType kRootType{kRoot, 1};
const EmberAfEndpointType kLightType{kLight, 2};
constexpr EmberAfDeviceType kRootDt[] = {{0x0016, 1}};
constexpr EmberAfDeviceType kLightDt[] = {{0x0100, 1}};

class TestAccess : public AttributeAccessInterface {
  public:
    TestAccess() : AttributeAccessInterface(kInvalidEndpointId, kTestCluster) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        // Success with nothing encoded leaves the attribute to the ordinary table-based read.
        if (path.attribute != 0x0000)
            return CHIP_NO_ERROR;
        return enc.EncodeList([](auto& le) -> CHIP_ERROR {
            // Each element reveals its index: length 3 yields 0x10000000, 0x10000001 and
            // 0x10000002. An encoding error ends the loop and is passed up unchanged.
            for (uint32_t i = 0; i < Model().listLength; ++i)
                ReturnErrorOnFailure(le.Encode(static_cast<uint64_t>(0x10000000u + i)));
            return CHIP_NO_ERROR;
        });
    }
};
TestAccess gTestAccess;

}  // namespace

void RegisterTestAccess() {
    RegisterAttributeAccessOverride(&gTestAccess);
}
void UnregisterTestAccess() {
    UnregisterAttributeAccessOverride(&gTestAccess);
}

}  // namespace chip::testing

using namespace chip::testing;

void emberAfEndpointConfigure() {
    emberAfSetEndpointCount(2);
    (void)emberAfSetEndpoint(0, 0, &kRootType, Span<const EmberAfDeviceType>(kRootDt, 1),
                             kInvalidEndpointId);
    (void)emberAfSetEndpoint(1, 1, &kLightType, Span<const EmberAfDeviceType>(kLightDt, 1),
                             kInvalidEndpointId);
}

void emberAfClusterInitCallback(EndpointId, ClusterId) {}

namespace chip::app {
void DispatchSingleClusterCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields,
                                  CommandHandler* handler) {
    (void)fields;
    Model().invoked.push_back(path);
    if (path.cluster == kOnOffCluster) {
        // Command 0x01 writes 1, any other writes 0, and the write's status becomes the command's
        // answer.
        const uint8_t v = path.command == 0x01 ? 1 : 0;
        (void)handler->AddStatus(path, emberAfWriteAttribute(path.endpoint, path.cluster, 0x0000,
                                                             &v, ZCL_BOOLEAN_ATTRIBUTE_TYPE));
        return;
    }
    if (path.cluster == kAdminCommissioningCluster) {
        (void)handler->AddStatus(path, Status::Success);
        FinishClusterDispatch(handler, path, CommandDispatch::kHandled, CHIP_NO_ERROR);
        return;
    }
    ReportUnknownCluster(handler, path);
}
}  // namespace chip::app

Status MatterPreAttributeChangeCallback(const ConcreteAttributePath&, uint8_t, uint16_t, uint8_t*) {
    return Status::Success;
}

void MatterPostAttributeChangeCallback(const ConcreteAttributePath& path, uint8_t, uint16_t,
                                       uint8_t*) {
    Model().postChanges.push_back(path);
}
