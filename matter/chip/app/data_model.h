// The generated-table data model: endpoints, their clusters and attributes as constant tables
// that the application configures (`emberAfEndpointConfigure`), attribute storage (external,
// RAM, persistent), data versions, change hooks, and the registries through which cluster
// servers serve external attributes and commands. Stack thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "chip/app/access_control.h"
#include "chip/app/im_types.h"
#include "chip/core/span.h"
#include "chip/storage/storage.h"
#include "chip/tlv/tlv.h"

namespace chip {
class SecureSession;
}

// Attribute types of the tables (the ZCL type codes the hooks receive).
enum EmberAfAttributeType : uint8_t {
    ZCL_BOOLEAN_ATTRIBUTE_TYPE = 0x10,
    ZCL_BITMAP8_ATTRIBUTE_TYPE = 0x18,
    ZCL_BITMAP16_ATTRIBUTE_TYPE = 0x19,
    ZCL_BITMAP32_ATTRIBUTE_TYPE = 0x1B,
    ZCL_INT8U_ATTRIBUTE_TYPE = 0x20,
    ZCL_INT16U_ATTRIBUTE_TYPE = 0x21,
    ZCL_INT32U_ATTRIBUTE_TYPE = 0x23,
    ZCL_INT64U_ATTRIBUTE_TYPE = 0x27,
    ZCL_ENUM8_ATTRIBUTE_TYPE = 0x30,
    ZCL_CHAR_STRING_ATTRIBUTE_TYPE = 0x42,
    ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE = 0x44,
    ZCL_ARRAY_ATTRIBUTE_TYPE = 0x48,
    ZCL_STRUCT_ATTRIBUTE_TYPE = 0x4C,
    ZCL_VENDOR_ID_ATTRIBUTE_TYPE = 0xD5,
    ZCL_FABRIC_IDX_ATTRIBUTE_TYPE = 0xD6,
};

enum EmberAfAttributeMask : uint8_t {
    ATTRIBUTE_MASK_WRITABLE = 0x01,
    ATTRIBUTE_MASK_NULLABLE = 0x02,
    ATTRIBUTE_MASK_SINGLETON = 0x04,
    ATTRIBUTE_MASK_MIN_MAX = 0x08,
    ATTRIBUTE_MASK_EXTERNAL_STORAGE = 0x10,
    ATTRIBUTE_MASK_TOKENIZE = 0x20,  // persistent
    ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE = 0x40,
};

enum EmberAfClusterMask : uint8_t {
    CLUSTER_MASK_SERVER = 0x01,
    CLUSTER_MASK_CLIENT = 0x02,
    CLUSTER_MASK_INIT_FUNCTION = 0x04,
    CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION = 0x08,
    CLUSTER_MASK_SHUTDOWN_FUNCTION = 0x10,
};

struct EmberAfAttributeMetadata {
    chip::AttributeId attributeId;
    EmberAfAttributeType attributeType;
    uint16_t size;  // bytes of storage (strings: with their length prefix)
    uint8_t mask;
    uint64_t defaultValue = 0;  // integers and booleans; strings start empty
    int64_t minValue = 0;
    int64_t maxValue = 0;
    bool IsExternal() const { return (mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE) != 0; }
    bool IsWritable() const { return (mask & ATTRIBUTE_MASK_WRITABLE) != 0; }
    bool IsNullable() const { return (mask & ATTRIBUTE_MASK_NULLABLE) != 0; }
    bool IsPersistent() const { return (mask & ATTRIBUTE_MASK_TOKENIZE) != 0; }
};

using EmberAfClusterInitFunction = void (*)(chip::EndpointId endpoint);
using EmberAfClusterAttributeChangedCallback = void (*)(const chip::app::ConcreteAttributePath&);
using EmberAfClusterShutdownFunction = void (*)(chip::EndpointId endpoint);

// Functions of a cluster, by its mask: init, attribute changed, shutdown (absent ones null).
struct EmberAfClusterFunctions {
    EmberAfClusterInitFunction init = nullptr;
    EmberAfClusterAttributeChangedCallback attributeChanged = nullptr;
    EmberAfClusterShutdownFunction shutdown = nullptr;
};

inline constexpr chip::CommandId kInvalidCommandId = 0xFFFFFFFF;

struct EmberAfCluster {
    chip::ClusterId clusterId;
    const EmberAfAttributeMetadata* attributes;
    uint16_t attributeCount;
    uint8_t mask;
    const EmberAfClusterFunctions* functions;
    // Lists terminated by kInvalidCommandId (null: none).
    const chip::CommandId* acceptedCommandList;
    const chip::CommandId* generatedCommandList;
    const chip::EventId* eventList;
    uint16_t eventCount;
};

struct EmberAfEndpointType {
    const EmberAfCluster* cluster;
    uint8_t clusterCount;
};

struct EmberAfDeviceType {
    uint32_t deviceId;
    uint8_t deviceVersion;
};

// The application's configuration: binds every endpoint (below). Run by InitDataModelHandler.
void emberAfEndpointConfigure();
// Called for every server cluster of every endpoint at start (the application's dispatch).
void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId);

inline constexpr uint16_t kMaxEndpoints = 4;

// From emberAfEndpointConfigure: the number of endpoints, then each one's binding.
void emberAfSetEndpointCount(uint16_t count);
CHIP_ERROR emberAfSetEndpoint(uint16_t index, chip::EndpointId id, const EmberAfEndpointType* type,
                              chip::Span<const EmberAfDeviceType> deviceTypes,
                              chip::EndpointId parent);

uint16_t emberAfEndpointCount();
// kInvalidEndpointId past the end.
chip::EndpointId emberAfEndpointFromIndex(uint16_t index);
chip::EndpointId emberAfParentEndpointFromIndex(uint16_t index);
// Index of the endpoint, or 0xFFFF.
uint16_t emberAfIndexFromEndpoint(chip::EndpointId endpoint);
chip::Span<const EmberAfDeviceType> emberAfDeviceTypeListFromEndpoint(chip::EndpointId endpoint);
const EmberAfEndpointType* emberAfFindEndpointType(chip::EndpointId endpoint);
const EmberAfCluster* emberAfFindServerCluster(chip::EndpointId endpoint, chip::ClusterId cluster);
const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(chip::EndpointId endpoint,
                                                               chip::ClusterId cluster,
                                                               chip::AttributeId attribute);
bool emberAfContainsServer(chip::EndpointId endpoint, chip::ClusterId cluster);

// Stored attributes (RAM or persistent), raw as stored: integers little-endian, strings with
// their length prefix. Status::UnsupportedAttribute for unknown or external attributes.
chip::Protocols::InteractionModel::Status emberAfReadAttribute(chip::EndpointId endpoint,
                                                               chip::ClusterId cluster,
                                                               chip::AttributeId attribute,
                                                               uint8_t* dataPtr,
                                                               uint16_t readLength);
// Checks bounds, calls the pre-change hook, stores, persists, bumps the data version, calls
// the post-change hooks and marks the attribute for reporting (only when the value changed).
chip::Protocols::InteractionModel::Status emberAfWriteAttribute(chip::EndpointId endpoint,
                                                                chip::ClusterId cluster,
                                                                chip::AttributeId attribute,
                                                                const uint8_t* dataPtr,
                                                                EmberAfAttributeType dataType);

// The data version of a cluster instance (null if there is none).
chip::DataVersion* emberAfDataVersionStorage(const chip::app::ConcreteClusterPath& path);
// A cluster's state changed outside stored attributes: new data version and reports.
void MatterReportingAttributeChangeCallback(chip::EndpointId endpoint, chip::ClusterId cluster,
                                            chip::AttributeId attribute);
void MatterReportingAttributeChangeCallback(const chip::app::ConcreteAttributePath& path);

// Application hooks. Pre: a status other than Success refuses the change.
chip::Protocols::InteractionModel::Status MatterPreAttributeChangeCallback(
    const chip::app::ConcreteAttributePath& path, uint8_t type, uint16_t size, uint8_t* value);
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path, uint8_t type,
                                       uint16_t size, uint8_t* value);

namespace chip::app {

// Sets up the configured endpoints: storage from defaults and the persisted values, random
// data versions, cluster init functions. storage may be null (nothing persisted).
CHIP_ERROR InitDataModelHandler(PersistentStorageDelegate* storage);
void ShutdownDataModelHandler();

// Who is reading or writing and how.
struct AttributeAccessContext {
    Access::SubjectDescriptor subject;
    bool fabricFiltered = true;
};

// Writes one attribute's value at the data tag of an AttributeDataIB; lists may go out whole
// or item by item across reports (the engine calls Read again and already-sent items are
// skipped).
class AttributeValueEncoder {
  public:
    class ListEncoder {
      public:
        // fn(writer, tag) writes one item.
        template <typename F>
        CHIP_ERROR EncodeItem(F&& fn) {
            return mOwner.EncodeListItem(
                [&](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR { return fn(w, t); });
        }
        CHIP_ERROR Encode(uint64_t v) {
            return EncodeItem([v](TLV::TLVWriter& w, TLV::Tag t) { return w.PutUnsigned(t, v); });
        }
        CHIP_ERROR Encode(ByteSpan v) {
            return EncodeItem([v](TLV::TLVWriter& w, TLV::Tag t) { return w.Put(t, v); });
        }

      private:
        friend class AttributeValueEncoder;
        explicit ListEncoder(AttributeValueEncoder& owner) : mOwner(owner) {}
        AttributeValueEncoder& mOwner;
    };

    using ItemFn = CHIP_ERROR (*)(void* ctx, TLV::TLVWriter& w, TLV::Tag t);

    AttributeValueEncoder(TLV::TLVWriter& writer, const ConcreteAttributePath& path,
                          DataVersion version, const AttributeAccessContext& ctx,
                          uint16_t resumeItem, bool reportIsEmpty)
        : mWriter(writer),
          mPath(path),
          mVersion(version),
          mCtx(ctx),
          mResumeItem(resumeItem),
          mReportIsEmpty(reportIsEmpty) {}

    // A single value.
    template <typename F>
    CHIP_ERROR EncodeValue(F&& fn) {
        return EncodeWhole([&](TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR { return fn(w, t); });
    }
    CHIP_ERROR Encode(bool v) {
        return EncodeValue([v](TLV::TLVWriter& w, TLV::Tag t) { return w.PutBoolean(t, v); });
    }
    CHIP_ERROR Encode(uint64_t v) {
        return EncodeValue([v](TLV::TLVWriter& w, TLV::Tag t) { return w.PutUnsigned(t, v); });
    }
    CHIP_ERROR Encode(ByteSpan v) {
        return EncodeValue([v](TLV::TLVWriter& w, TLV::Tag t) { return w.Put(t, v); });
    }
    CHIP_ERROR Encode(CharSpan v) {
        return EncodeValue([v](TLV::TLVWriter& w, TLV::Tag t) { return w.Put(t, v); });
    }
    CHIP_ERROR EncodeNull() {
        return EncodeValue([](TLV::TLVWriter& w, TLV::Tag t) { return w.PutNull(t); });
    }
    CHIP_ERROR EncodeEmptyList() {
        return EncodeList([](ListEncoder&) { return CHIP_NO_ERROR; });
    }
    // fn(ListEncoder&) encodes every item, in the same order on every call.
    template <typename F>
    CHIP_ERROR EncodeList(F&& fn) {
        auto thunk = [](void* c, ListEncoder& le) -> CHIP_ERROR {
            return (*static_cast<std::remove_reference_t<F>*>(c))(le);
        };
        return EncodeListImpl(thunk, &fn);
    }

    const AttributeAccessContext& Context() const { return mCtx; }
    FabricIndex AccessingFabricIndex() const { return mCtx.subject.fabricIndex; }
    bool IsFabricFiltered() const { return mCtx.fabricFiltered; }
    // Items already in earlier reports, when the encoding stopped half way through a list.
    uint16_t NextItem() const { return mItemIndex; }
    bool Encoded() const { return mEncoded; }

  private:
    template <typename F>
    CHIP_ERROR EncodeWhole(F&& fn) {
        auto thunk = [](void* c, TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
            return (*static_cast<std::remove_reference_t<F>*>(c))(w, t);
        };
        return EncodeWholeImpl(thunk, &fn);
    }
    template <typename F>
    CHIP_ERROR EncodeListItem(F&& fn) {
        auto thunk = [](void* c, TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
            return (*static_cast<std::remove_reference_t<F>*>(c))(w, t);
        };
        return EncodeListItemImpl(thunk, &fn);
    }
    CHIP_ERROR EncodeWholeImpl(ItemFn fn, void* ctx);
    CHIP_ERROR EncodeListImpl(CHIP_ERROR (*fn)(void*, ListEncoder&), void* ctx);
    CHIP_ERROR EncodeListItemImpl(ItemFn fn, void* ctx);
    CHIP_ERROR WriteDataIB(ItemFn fn, void* ctx, bool itemPath);

    TLV::TLVWriter& mWriter;
    ConcreteAttributePath mPath;
    DataVersion mVersion;
    const AttributeAccessContext& mCtx;
    uint16_t mResumeItem;
    bool mReportIsEmpty;
    bool mEncoded = false;
    bool mItemMode = false;   // one AttributeDataIB per item
    bool mWholeList = false;  // inside the array of a whole list
    uint16_t mItemIndex = 0;
};

// Reads the data element of a write (reader positioned on it).
class AttributeValueDecoder {
  public:
    AttributeValueDecoder(TLV::TLVReader& reader, const AttributeAccessContext& ctx, bool listItem)
        : mReader(reader), mCtx(ctx), mListItem(listItem) {}
    TLV::TLVReader& Reader() { return mReader; }
    const AttributeAccessContext& Context() const { return mCtx; }
    FabricIndex AccessingFabricIndex() const { return mCtx.subject.fabricIndex; }
    // The write appends one item to a list (a path with a null list index).
    bool IsListItemOperation() const { return mListItem; }

  private:
    TLV::TLVReader& mReader;
    const AttributeAccessContext& mCtx;
    bool mListItem;
};

// A cluster server's external attributes.
class AttributeAccessInterface {
  public:
    // endpoint: kInvalidEndpointId for every endpoint with the cluster.
    AttributeAccessInterface(EndpointId endpoint, ClusterId cluster)
        : mEndpoint(endpoint), mCluster(cluster) {}
    virtual ~AttributeAccessInterface() = default;
    // Encode nothing to fall back to the data model's storage.
    virtual CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) = 0;
    // CHIP_ERROR_NOT_IMPLEMENTED: not handled here. Errors that are IM statuses: see
    // ChipErrorForStatus.
    virtual CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& decoder) {
        (void)path;
        (void)decoder;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    bool Matches(EndpointId e, ClusterId c) const {
        return mCluster == c && (mEndpoint == kInvalidEndpointId || mEndpoint == e);
    }
    AttributeAccessInterface* next = nullptr;

  private:
    EndpointId mEndpoint;
    ClusterId mCluster;
};

bool RegisterAttributeAccessOverride(AttributeAccessInterface* aai);
void UnregisterAttributeAccessOverride(AttributeAccessInterface* aai);
AttributeAccessInterface* GetAttributeAccessOverride(EndpointId endpoint, ClusterId cluster);

// IM statuses carried as errors out of cluster code (and back).
inline constexpr CHIP_ERROR ChipErrorForStatus(Status s) {
    return CHIP_CORE_ERROR(0x500u | static_cast<uint8_t>(s));
}
// Success for CHIP_NO_ERROR, the status for a status error, Failure otherwise.
Status StatusForChipError(CHIP_ERROR err);

class CommandHandler;

// The dispatch of commands to cluster servers (the application's generated dispatch).
void DispatchSingleClusterCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields,
                                  CommandHandler* handler);

// Result of one cluster's command decoder and handler, for the dispatch to report.
enum class CommandDispatch : uint8_t { kHandled, kUnknownCommand, kFailed };
// Logs and answers the outcome of a cluster's dispatch as the generated dispatch does.
void FinishClusterDispatch(CommandHandler* handler, const ConcreteCommandPath& path,
                           CommandDispatch result, CHIP_ERROR tlvError);
void ReportUnknownCluster(CommandHandler* handler, const ConcreteCommandPath& path);

// The invoke being answered: collects one response (data or status) per command path.
class CommandHandler {
  public:
    virtual ~CommandHandler() = default;
    virtual CHIP_ERROR AddStatus(const ConcreteCommandPath& path, Status status) = 0;
    virtual CHIP_ERROR AddClusterSpecificFailure(const ConcreteCommandPath& path,
                                                 uint8_t clusterStatus) = 0;
    // fn(writer, tag) writes the response's fields structure at tag.
    template <typename F>
    CHIP_ERROR AddResponse(const ConcreteCommandPath& path, CommandId responseId, F&& fn) {
        auto thunk = [](void* c, TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
            return (*static_cast<std::remove_reference_t<F>*>(c))(w, t);
        };
        return AddResponseData(path, responseId, thunk, &fn);
    }
    virtual CHIP_ERROR AddResponseData(const ConcreteCommandPath& path, CommandId responseId,
                                       AttributeValueEncoder::ItemFn fn, void* ctx) = 0;
    virtual const Access::SubjectDescriptor& GetSubjectDescriptor() const = 0;
    FabricIndex GetAccessingFabricIndex() const { return GetSubjectDescriptor().fabricIndex; }
    virtual bool IsTimedInvoke() const = 0;
    // The secure session the command arrived on (null in tests without one).
    virtual SecureSession* GetSecureSession() const = 0;
    // Whether a response (data or status) was added for the command being handled.
    virtual bool HasResponse() const = 0;
};

// Cluster servers that answer commands themselves, before the generated dispatch.
class CommandHandlerInterface {
  public:
    CommandHandlerInterface(EndpointId endpoint, ClusterId cluster)
        : mEndpoint(endpoint), mCluster(cluster) {}
    virtual ~CommandHandlerInterface() = default;
    // Returns false to leave the command to the generated dispatch.
    virtual bool InvokeCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields,
                               CommandHandler& handler) = 0;
    bool Matches(EndpointId e, ClusterId c) const {
        return mCluster == c && (mEndpoint == kInvalidEndpointId || mEndpoint == e);
    }
    CommandHandlerInterface* next = nullptr;

  private:
    EndpointId mEndpoint;
    ClusterId mCluster;
};

bool RegisterCommandHandler(CommandHandlerInterface* h);
void UnregisterCommandHandler(CommandHandlerInterface* h);
CommandHandlerInterface* GetCommandHandler(EndpointId endpoint, ClusterId cluster);

// Commands that must come in a timed invoke.
bool CommandNeedsTimedInvoke(ClusterId cluster, CommandId command);
// Whether the command is fabric-scoped (refused when there is no accessing fabric).
bool CommandIsFabricScoped(ClusterId cluster, CommandId command);

// Reading and writing one concrete attribute through the registry or storage, with the global
// attributes (lists of attributes and commands, feature map, revision) served from the tables.
CHIP_ERROR ReadSingleClusterData(const AttributeAccessContext& ctx,
                                 const ConcreteAttributePath& path, AttributeValueEncoder& encoder);
// Status of writing one attribute (decoder positioned on the value).
Status WriteSingleClusterData(const AttributeAccessContext& ctx, const ConcreteAttributePath& path,
                              AttributeValueDecoder& decoder);

// Told of every attribute change (the interaction model's reporting).
using AttributeChangeListener = void (*)(const ConcreteAttributePath& path);
void SetAttributeChangeListener(AttributeChangeListener listener);

// Global attribute ids.
namespace Globals {
inline constexpr AttributeId kGeneratedCommandList = 0xFFF8;
inline constexpr AttributeId kAcceptedCommandList = 0xFFF9;
inline constexpr AttributeId kEventList = 0xFFFA;
inline constexpr AttributeId kAttributeList = 0xFFFB;
inline constexpr AttributeId kFeatureMap = 0xFFFC;
inline constexpr AttributeId kClusterRevision = 0xFFFD;
}  // namespace Globals

// Attributes of an endpoint's cluster in the order reads go through them: the table's, then
// the global lists. False past the end.
bool AttributeAt(const EmberAfCluster& cluster, size_t i, AttributeId& id);

}  // namespace chip::app
