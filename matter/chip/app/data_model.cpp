/*
 * Holds the table of endpoints and a flat byte store for their attribute values, and serves reads,
 * writes and command results on top of them. InitDataModelHandler runs first: it has the endpoints
 * configured, gives each cluster a slice of the store, fills it from defaults and saved values,
 * and then runs the cluster init hooks. Reads and writes find the attribute's metadata, offer the
 * request to a registered override, and otherwise fall back to the store. Changes made through
 * emberAfWriteAttribute bump the cluster's data version and notify the listener. The state is
 * plain globals with no locking here, so callers must serialise access.
 */
#include "chip/app/data_model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"

using namespace chip;
using namespace chip::app;
using chip::Protocols::InteractionModel::Status;

namespace {

// Sizes the per-endpoint offset and version arrays. emberAfSetEndpoint rejects a type with more
// clusters, which is what keeps indexing by cluster number in bounds.
constexpr size_t kMaxClustersPerEndpoint = 16;
// Shared by all endpoints. InitDataModelHandler fails with CHIP_ERROR_NO_MEMORY when the
// non-external attributes need more than this.
constexpr size_t kAttributeStoreSize = 2048;

// One slot of the endpoint table. clusterOffset and versions run parallel to type->cluster, so the
// same index is used in all three. The type and device type data are only pointed to and must
// outlive the binding.
struct EndpointBinding {
    EndpointId id = kInvalidEndpointId;
    EndpointId parent = kInvalidEndpointId;
    const EmberAfEndpointType* type = nullptr;
    Span<const EmberAfDeviceType> deviceTypes;
    uint16_t clusterOffset[kMaxClustersPerEndpoint] = {};
    DataVersion versions[kMaxClustersPerEndpoint] = {};
};

EndpointBinding gEndpoints[kMaxEndpoints];
uint16_t gEndpointCount = 0;
// Values are packed back to back with no alignment padding, so they are read and written byte by
// byte and never through a wider pointer.
uint8_t gStore[kAttributeStoreSize];
PersistentStorageDelegate* gStorage = nullptr;
AttributeAccessInterface* gAccessList = nullptr;
CommandHandlerInterface* gCommandHandlers = nullptr;
AttributeChangeListener gChangeListener = nullptr;

// A slot that was counted but never given a type is skipped, so callers can use the type of a
// returned binding without checking it.
EndpointBinding* FindBinding(EndpointId endpoint) {
    for (uint16_t i = 0; i < gEndpointCount; ++i) {
        if (gEndpoints[i].id == endpoint && gEndpoints[i].type != nullptr)
            return &gEndpoints[i];
    }
    return nullptr;
}

// Only server clusters match. A client entry with the same id is passed over, which lets both
// sides of a cluster appear in one endpoint type.
int ClusterIndex(const EmberAfEndpointType* type, ClusterId cluster) {
    for (uint8_t i = 0; i < type->clusterCount; ++i) {
        if (type->cluster[i].clusterId == cluster && (type->cluster[i].mask & CLUSTER_MASK_SERVER))
            return i;
    }
    return -1;
}

// Where a stored attribute lives, or null for external and unknown ones.
uint8_t* AttributeStorage(EndpointId endpoint, ClusterId cluster, AttributeId attribute,
                          const EmberAfAttributeMetadata** metaOut) {
    EndpointBinding* b = FindBinding(endpoint);
    if (b == nullptr)
        return nullptr;
    const int ci = ClusterIndex(b->type, cluster);
    if (ci < 0)
        return nullptr;
    const EmberAfCluster& c = b->type->cluster[ci];
    // The attribute's position is not stored anywhere; it is the cluster's offset plus the sizes
    // of the non-external attributes before it. With sizes 2, external, 4 and a cluster offset of
    // 100, the third attribute starts at 102. LoadDefaults and StoredClusterSize must skip the
    // same entries, or values would overlap.
    size_t offset = b->clusterOffset[ci];
    for (uint16_t i = 0; i < c.attributeCount; ++i) {
        const EmberAfAttributeMetadata& m = c.attributes[i];
        if (m.attributeId == attribute) {
            if (metaOut != nullptr)
                *metaOut = &m;
            // The metadata is handed out even when the result is null for an external attribute.
            // ReadSingleClusterData relies on this to tell an external attribute from an unknown
            // one.
            return m.IsExternal() ? nullptr : gStore + offset;
        }
        if (!m.IsExternal())
            offset += m.size;
    }
    return nullptr;
}

bool IsStringType(EmberAfAttributeType t) {
    return t == ZCL_CHAR_STRING_ATTRIBUTE_TYPE || t == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
}

// Bytes in use, including the length prefix, as opposed to the reserved m.size. A short string
// with prefix 5 gives 6; a long string with prefix bytes 0x2C 0x01 holds 300 characters and gives
// 302. Other types always fill their whole size.
size_t StoredLength(const EmberAfAttributeMetadata& m, const uint8_t* data) {
    if (m.attributeType == ZCL_CHAR_STRING_ATTRIBUTE_TYPE)
        return 1u + data[0];
    if (m.attributeType == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE)
        return 2u + (data[0] | (data[1] << 8));
    return m.size;
}

// The lowest byte comes first whatever the host's byte order, so 0x34 0x12 loads as 0x1234.
// StoreUnsigned must keep the same order, also because the bytes are persisted as they are. n must
// not exceed 8.
uint64_t LoadUnsigned(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void StoreUnsigned(uint8_t* p, size_t n, uint64_t v) {
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Nullable unsigned integers keep null as the all-ones value.
uint64_t NullValue(size_t n) {
    // One byte gives 0xFF and two give 0xFFFF. Eight bytes need their own case because shifting a
    // 64-bit value by 64 is undefined.
    return n >= 8 ? UINT64_MAX : ((uint64_t{1} << (8 * n)) - 1);
}

// Endpoint 1, cluster 0x28, attribute 5 gives "g/a/1/28/5", all in hex. Loading and saving both
// build the key here; a change of format would leave values already saved under keys nobody looks
// up.
void PersistKey(char (&key)[kMaxPersistentStorageKeyLength], EndpointId e, ClusterId c,
                AttributeId a) {
    snprintf(key, sizeof(key), "g/a/%x/%lx/%lx", e, static_cast<unsigned long>(c),
             static_cast<unsigned long>(a));
}

void LoadDefaults(const EmberAfCluster& c, EndpointId endpoint, uint8_t* base) {
    size_t offset = 0;
    for (uint16_t i = 0; i < c.attributeCount; ++i) {
        const EmberAfAttributeMetadata& m = c.attributes[i];
        if (m.IsExternal())
            continue;
        uint8_t* p = base + offset;
        offset += m.size;
        // Zeroing gives strings a length prefix of 0, so they start out empty. The numeric default
        // is written only for the other types.
        memset(p, 0, m.size);
        if (!IsStringType(m.attributeType))
            StoreUnsigned(p, m.size, m.defaultValue);
        if (m.IsPersistent() && gStorage != nullptr) {
            char key[kMaxPersistentStorageKeyLength];
            PersistKey(key, endpoint, c.clusterId, m.attributeId);
            uint8_t tmp[256];
            uint16_t size = sizeof(tmp);
            // size goes in as the buffer's capacity and comes back as the saved length. A saved
            // value replaces the default only if it fits the attribute and, for strings, if its
            // prefix agrees with the saved length. This guards against values saved under an
            // older, larger definition of the attribute.
            if (gStorage->SyncGetKeyValue(key, tmp, size) == CHIP_NO_ERROR && size <= m.size &&
                (!IsStringType(m.attributeType) || StoredLength(m, tmp) == size)) {
                memcpy(p, tmp, size);
            }
        }
    }
}

// Counts reserved sizes rather than lengths in use, so a string can later grow to its maximum
// without moving its neighbours.
size_t StoredClusterSize(const EmberAfCluster& c) {
    size_t n = 0;
    for (uint16_t i = 0; i < c.attributeCount; ++i)
        n += c.attributes[i].IsExternal() ? 0 : c.attributes[i].size;
    return n;
}

}  // namespace

void emberAfSetEndpointCount(uint16_t count) {
    // Clamped so that loops up to gEndpointCount stay inside gEndpoints.
    gEndpointCount = count <= kMaxEndpoints ? count : kMaxEndpoints;
}

// The count must be set first, because an index at or beyond it is rejected. The slot is reset
// before it is filled, which zeroes its offsets and versions; InitDataModelHandler works those out
// afterwards, so calling this later leaves the endpoint without a store slice of its own.
CHIP_ERROR emberAfSetEndpoint(uint16_t index, EndpointId id, const EmberAfEndpointType* type,
                              Span<const EmberAfDeviceType> deviceTypes, EndpointId parent) {
    VerifyOrReturnError(
        index < gEndpointCount && type != nullptr && type->clusterCount <= kMaxClustersPerEndpoint,
        CHIP_ERROR_INVALID_ARGUMENT);
    EndpointBinding& b = gEndpoints[index];
    b = EndpointBinding();
    b.id = id;
    b.parent = parent;
    b.type = type;
    b.deviceTypes = deviceTypes;
    return CHIP_NO_ERROR;
}

uint16_t emberAfEndpointCount() {
    return gEndpointCount;
}

EndpointId emberAfEndpointFromIndex(uint16_t index) {
    return index < gEndpointCount ? gEndpoints[index].id : kInvalidEndpointId;
}

EndpointId emberAfParentEndpointFromIndex(uint16_t index) {
    return index < gEndpointCount ? gEndpoints[index].parent : kInvalidEndpointId;
}

// Unlike FindBinding this also matches a slot whose type is not set. 0xFFFF means not found and
// must be checked before it is used as an index.
uint16_t emberAfIndexFromEndpoint(EndpointId endpoint) {
    for (uint16_t i = 0; i < gEndpointCount; ++i) {
        if (gEndpoints[i].id == endpoint)
            return i;
    }
    return 0xFFFF;
}

Span<const EmberAfDeviceType> emberAfDeviceTypeListFromEndpoint(EndpointId endpoint) {
    EndpointBinding* b = FindBinding(endpoint);
    return b != nullptr ? b->deviceTypes : Span<const EmberAfDeviceType>();
}

const EmberAfEndpointType* emberAfFindEndpointType(EndpointId endpoint) {
    EndpointBinding* b = FindBinding(endpoint);
    return b != nullptr ? b->type : nullptr;
}

const EmberAfCluster* emberAfFindServerCluster(EndpointId endpoint, ClusterId cluster) {
    EndpointBinding* b = FindBinding(endpoint);
    if (b == nullptr)
        return nullptr;
    const int ci = ClusterIndex(b->type, cluster);
    return ci < 0 ? nullptr : &b->type->cluster[ci];
}

bool emberAfContainsServer(EndpointId endpoint, ClusterId cluster) {
    return emberAfFindServerCluster(endpoint, cluster) != nullptr;
}

// Finds external attributes as well as stored ones, so a result here does not mean the store holds
// a value.
const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(EndpointId endpoint,
                                                               ClusterId cluster,
                                                               AttributeId attribute) {
    const EmberAfCluster* c = emberAfFindServerCluster(endpoint, cluster);
    if (c == nullptr)
        return nullptr;
    for (uint16_t i = 0; i < c->attributeCount; ++i) {
        if (c->attributes[i].attributeId == attribute)
            return &c->attributes[i];
    }
    return nullptr;
}

// Strings are copied with their length prefix, so "abc" as a short string needs a readLength of at
// least 4. Nothing is copied when the buffer is too small. External attributes report
// UnsupportedAttribute, since this path does not ask the overrides.
Status emberAfReadAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute,
                            uint8_t* dataPtr, uint16_t readLength) {
    const EmberAfAttributeMetadata* m = nullptr;
    const uint8_t* p = AttributeStorage(endpoint, cluster, attribute, &m);
    if (p == nullptr)
        return Status::UnsupportedAttribute;
    const size_t len = StoredLength(*m, p);
    if (readLength < len)
        return Status::ResourceExhausted;
    memcpy(dataPtr, p, len);
    return Status::Success;
}

// dataPtr must be in stored form: lowest byte first, strings with their prefix. Whether the
// attribute is writable is not checked here but in WriteSingleClusterData, so device code can use
// this to update attributes that clients may only read.
Status emberAfWriteAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute,
                             const uint8_t* dataPtr, EmberAfAttributeType dataType) {
    const EmberAfAttributeMetadata* m = nullptr;
    uint8_t* p = AttributeStorage(endpoint, cluster, attribute, &m);
    if (p == nullptr)
        return Status::UnsupportedAttribute;
    if (dataType != m->attributeType)
        return Status::InvalidDataType;
    const size_t len = StoredLength(*m, dataPtr);
    if (len > m->size)
        return Status::ConstraintError;
    if (!IsStringType(m->attributeType) && (m->mask & ATTRIBUTE_MASK_MIN_MAX)) {
        const uint64_t v = LoadUnsigned(dataPtr, m->size);
        // Null is exempt from the limits. In a nullable one-byte attribute with a maximum of 100,
        // 0xFF is accepted as null while 101 is refused.
        const bool isNull = m->IsNullable() && v == NullValue(m->size);
        if (!isNull &&
            (static_cast<int64_t>(v) < m->minValue || static_cast<int64_t>(v) > m->maxValue))
            return Status::ConstraintError;
    }
    // Writing the value already held succeeds without a version bump, a save or any callback, so
    // repeated writes cause neither reports nor storage wear.
    if (memcmp(p, dataPtr, len) == 0 && StoredLength(*m, p) == len)
        return Status::Success;
    const ConcreteAttributePath path{endpoint, cluster, attribute};
    uint8_t copy[256];
    memcpy(copy, dataPtr, len);
    // The callback can veto the write before anything has changed. It works on a copy, and the
    // store is filled from dataPtr below, so edits to the copy have no effect on the result.
    const Status pre =
        MatterPreAttributeChangeCallback(path, dataType, static_cast<uint16_t>(len), copy);
    if (pre != Status::Success)
        return pre;
    memcpy(p, dataPtr, len);
    if (m->IsPersistent() && gStorage != nullptr) {
        char key[kMaxPersistentStorageKeyLength];
        PersistKey(key, endpoint, cluster, attribute);
        // A failed save is only logged. The new value is live and the write still reports success,
        // but after a restart the previously saved value or the default would be loaded.
        if (gStorage->SyncSetKeyValue(key, p, static_cast<uint16_t>(len)) != CHIP_NO_ERROR)
            ChipLogError(DataManagement, "Attribute %04x/%04" PRIx32 " not persisted", endpoint,
                         attribute);
    }
    // Runs after the store is updated, so the listener, the cluster's attributeChanged function
    // and the post-change callback all find the new value when they read it back.
    MatterReportingAttributeChangeCallback(path);
    const EmberAfCluster* c = emberAfFindServerCluster(endpoint, cluster);
    if (c != nullptr && (c->mask & CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION) && c->functions &&
        c->functions->attributeChanged != nullptr)
        c->functions->attributeChanged(path);
    MatterPostAttributeChangeCallback(path, dataType, static_cast<uint16_t>(len), p);
    return Status::Success;
}

// Points into the binding itself, so the caller can change the version in place. The pointer must
// not be kept across a reconfiguration, which resets the slot.
DataVersion* emberAfDataVersionStorage(const ConcreteClusterPath& path) {
    EndpointBinding* b = FindBinding(path.endpoint);
    if (b == nullptr)
        return nullptr;
    const int ci = ClusterIndex(b->type, path.cluster);
    return ci < 0 ? nullptr : &b->versions[ci];
}

void MatterReportingAttributeChangeCallback(EndpointId endpoint, ClusterId cluster,
                                            AttributeId attribute) {
    MatterReportingAttributeChangeCallback(ConcreteAttributePath{endpoint, cluster, attribute});
}

// The version goes up before the listener runs, so a report built from the listener carries the
// new one. The listener is called even when the cluster is unknown here. Code that keeps its
// values outside the store must call this itself when they change.
void MatterReportingAttributeChangeCallback(const ConcreteAttributePath& path) {
    DataVersion* v = emberAfDataVersionStorage(ConcreteClusterPath{path.endpoint, path.cluster});
    if (v != nullptr)
        ++*v;
    if (gChangeListener != nullptr)
        gChangeListener(path);
}

namespace chip::app {

CHIP_ERROR InitDataModelHandler(PersistentStorageDelegate* storage) {
    gStorage = storage;
    // Dropping the count makes the configure step responsible for setting it again; if it sets
    // none, both loops below do nothing and init succeeds with no endpoints.
    gEndpointCount = 0;
    emberAfEndpointConfigure();
    size_t offset = 0;
    for (uint16_t e = 0; e < gEndpointCount; ++e) {
        EndpointBinding& b = gEndpoints[e];
        VerifyOrReturnError(b.type != nullptr, CHIP_ERROR_INCORRECT_STATE);
        for (uint8_t ci = 0; ci < b.type->clusterCount; ++ci) {
            const EmberAfCluster& c = b.type->cluster[ci];
            const size_t size = StoredClusterSize(c);
            // Checked before LoadDefaults writes, so the store cannot be overrun. At offset 2040 a
            // cluster of 16 bytes would end at 2056, past 2048, and init stops. The limit also
            // keeps the offset within uint16_t.
            VerifyOrReturnError(offset + size <= kAttributeStoreSize, CHIP_ERROR_NO_MEMORY);
            b.clusterOffset[ci] = static_cast<uint16_t>(offset);
            LoadDefaults(c, b.id, gStore + offset);
            offset += size;
            uint8_t rnd[4];
            // A random start makes it unlikely that a version cached by a client before a restart
            // matches by chance and hides a changed value. If no random bytes are available the
            // version starts at 0.
            b.versions[ci] = Crypto::DRBG_get_bytes(rnd, sizeof(rnd)) == CHIP_NO_ERROR
                                 ? static_cast<DataVersion>(LoadUnsigned(rnd, 4))
                                 : 0;
        }
    }
    // A second pass, so that every cluster has its storage and defaults before any init hook runs.
    // A hook may therefore read or write attributes of clusters that come later in the table.
    for (uint16_t e = 0; e < gEndpointCount; ++e) {
        const EndpointBinding& b = gEndpoints[e];
        for (uint8_t ci = 0; ci < b.type->clusterCount; ++ci) {
            const EmberAfCluster& c = b.type->cluster[ci];
            if (!(c.mask & CLUSTER_MASK_SERVER))
                continue;
            emberAfClusterInitCallback(b.id, c.clusterId);
            if ((c.mask & CLUSTER_MASK_INIT_FUNCTION) && c.functions && c.functions->init)
                c.functions->init(b.id);
        }
    }
    return CHIP_NO_ERROR;
}

// Shutdown hooks run while the table and storage are still in place, so they can still use
// attributes. The type check matters when init stopped early at a slot without a type. Once the
// count is 0, lookups find nothing. Overrides, command handlers and the listener stay registered.
void ShutdownDataModelHandler() {
    for (uint16_t e = 0; e < gEndpointCount; ++e) {
        const EndpointBinding& b = gEndpoints[e];
        for (uint8_t ci = 0; b.type != nullptr && ci < b.type->clusterCount; ++ci) {
            const EmberAfCluster& c = b.type->cluster[ci];
            if ((c.mask & CLUSTER_MASK_SHUTDOWN_FUNCTION) && c.functions && c.functions->shutdown)
                c.functions->shutdown(b.id);
        }
    }
    gEndpointCount = 0;
    gStorage = nullptr;
}

// The list is threaded through each object's own next field, so nothing is allocated, and the
// object must stay alive until it is unregistered. Adding an object twice would link the list into
// a loop, hence the scan first.
bool RegisterAttributeAccessOverride(AttributeAccessInterface* aai) {
    for (auto* p = gAccessList; p != nullptr; p = p->next) {
        if (p == aai)
            return false;
    }
    aai->next = gAccessList;
    gAccessList = aai;
    return true;
}

void UnregisterAttributeAccessOverride(AttributeAccessInterface* aai) {
    // Walking the address of each link lets the head be removed in the same way as any other
    // entry. An object that is not listed is left alone.
    for (auto** p = &gAccessList; *p != nullptr; p = &(*p)->next) {
        if (*p == aai) {
            *p = aai->next;
            aai->next = nullptr;
            return;
        }
    }
}

// Entries are added at the front, so where several match, the one registered last wins.
AttributeAccessInterface* GetAttributeAccessOverride(EndpointId endpoint, ClusterId cluster) {
    for (auto* p = gAccessList; p != nullptr; p = p->next) {
        if (p->Matches(endpoint, cluster))
            return p;
    }
    return nullptr;
}

bool RegisterCommandHandler(CommandHandlerInterface* h) {
    for (auto* p = gCommandHandlers; p != nullptr; p = p->next) {
        if (p == h)
            return false;
    }
    h->next = gCommandHandlers;
    gCommandHandlers = h;
    return true;
}

void UnregisterCommandHandler(CommandHandlerInterface* h) {
    for (auto** p = &gCommandHandlers; *p != nullptr; p = &(*p)->next) {
        if (*p == h) {
            *p = h->next;
            h->next = nullptr;
            return;
        }
    }
}

// Like the attribute overrides, the newest matching handler is chosen; null means that none is
// registered for this cluster.
CommandHandlerInterface* GetCommandHandler(EndpointId endpoint, ClusterId cluster) {
    for (auto* p = gCommandHandlers; p != nullptr; p = p->next) {
        if (p->Matches(endpoint, cluster))
            return p;
    }
    return nullptr;
}

void SetAttributeChangeListener(AttributeChangeListener listener) {
    gChangeListener = listener;
}

Status StatusForChipError(CHIP_ERROR err) {
    if (err == CHIP_NO_ERROR)
        return Status::Success;
    const uint32_t v = err.AsInteger();
    // Codes 0x500 to 0x5FF carry an interaction status in their low byte, so an override can
    // return an exact status as an error: 0x586 becomes status 0x86. Other codes are mapped by
    // group below, with Failure for the rest.
    if ((v & 0xFFFFFF00u) == 0x500u)
        return static_cast<Status>(v & 0xFF);
    if (err == CHIP_ERROR_INVALID_ARGUMENT || err == CHIP_ERROR_INVALID_STRING_LENGTH)
        return Status::ConstraintError;
    if (err == CHIP_ERROR_WRONG_TLV_TYPE || err == CHIP_ERROR_INVALID_TLV_ELEMENT ||
        err == CHIP_ERROR_UNEXPECTED_TLV_ELEMENT || err == CHIP_ERROR_INVALID_INTEGER_VALUE ||
        err == CHIP_ERROR_END_OF_TLV || err == CHIP_ERROR_TLV_UNDERRUN ||
        err == CHIP_ERROR_INVALID_UTF8)
        return Status::InvalidDataType;
    if (err == CHIP_ERROR_NO_MEMORY)
        return Status::ResourceExhausted;
    return Status::Failure;
}

void ReportUnknownCluster(CommandHandler* handler, const ConcreteCommandPath& path) {
    ChipLogError(Zcl, "Unknown cluster 0x%04X_%04X", static_cast<unsigned>(path.cluster >> 16),
                 static_cast<unsigned>(path.cluster & 0xFFFF));
    (void)handler->AddStatus(path, Status::UnsupportedCluster);
}

// Makes sure a command does not end without an answer. An unknown command gets UnsupportedCommand,
// and one that left no response gets InvalidCommand. If a failed command already has a response,
// the failure is only logged, so no second status is added.
void FinishClusterDispatch(CommandHandler* handler, const ConcreteCommandPath& path,
                           CommandDispatch result, CHIP_ERROR tlvError) {
    if (result == CommandDispatch::kUnknownCommand) {
        ChipLogError(Zcl, "Unknown command 0x%04X_%04X for cluster 0x%04X_%04X",
                     static_cast<unsigned>(path.command >> 16),
                     static_cast<unsigned>(path.command & 0xFFFF),
                     static_cast<unsigned>(path.cluster >> 16),
                     static_cast<unsigned>(path.cluster & 0xFFFF));
        (void)handler->AddStatus(path, Status::UnsupportedCommand);
        return;
    }
    if (result == CommandDispatch::kFailed || !handler->HasResponse()) {
        ChipLogError(Zcl, "Failed to dispatch command, TLVError=%lx",
                     static_cast<unsigned long>(tlvError.AsInteger()));
        if (!handler->HasResponse())
            (void)handler->AddStatus(path, Status::InvalidCommand);
    }
}

bool CommandNeedsTimedInvoke(ClusterId cluster, CommandId command) {
    // Administrator Commissioning's window commands.
    return cluster == 0x003C && (command == 0x00 || command == 0x01 || command == 0x02);
}

bool CommandIsFabricScoped(ClusterId cluster, CommandId command) {
    if (cluster == 0x003E)
        return command == 0x07 || command == 0x09;
    if (cluster == 0x003F || cluster == 0x0004)
        return true;
    return false;
}

// Lets callers walk the cluster's own attributes and then the global lists with one index. With 5
// attributes, 0 to 4 come from the table, 5 to 7 are the globals, and 8 returns false with id
// untouched. A table that also listed one of these globals would have it reported twice.
bool AttributeAt(const EmberAfCluster& cluster, size_t i, AttributeId& id) {
    if (i < cluster.attributeCount) {
        id = cluster.attributes[i].attributeId;
        return true;
    }
    static constexpr AttributeId kGlobalLists[] = {
        Globals::kGeneratedCommandList, Globals::kAcceptedCommandList, Globals::kAttributeList};
    i -= cluster.attributeCount;
    if (i >= sizeof(kGlobalLists) / sizeof(kGlobalLists[0]))
        return false;
    id = kGlobalLists[i];
    return true;
}

// ---- encoder

namespace {

CHIP_ERROR WritePath(TLV::TLVWriter& w, const ConcreteAttributePath& path, bool nullListIndex) {
    TLV::TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_List, outer));
    ReturnErrorOnFailure(w.Put(TLV::ContextTag(2), path.endpoint));
    ReturnErrorOnFailure(w.Put(TLV::ContextTag(3), path.cluster));
    ReturnErrorOnFailure(w.Put(TLV::ContextTag(4), path.attribute));
    // A null list index tells the client to append the value to the list, instead of replacing the
    // whole attribute.
    if (nullListIndex)
        ReturnErrorOnFailure(w.PutNull(TLV::ContextTag(5)));
    return w.EndContainer(outer);
}

}  // namespace

// Nests a data structure under tag 1 of an anonymous report structure, with the version at tag 0,
// the path at tag 1 and the value, written by fn, at tag 2. A failure leaves the writer in the
// middle of a container; the rollback is up to the caller.
CHIP_ERROR AttributeValueEncoder::WriteDataIB(ItemFn fn, void* ctx, bool itemPath) {
    TLV::TLVType report, data;
    ReturnErrorOnFailure(
        mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report));
    ReturnErrorOnFailure(mWriter.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, data));
    ReturnErrorOnFailure(mWriter.Put(TLV::ContextTag(0), mVersion));
    ReturnErrorOnFailure(WritePath(mWriter, mPath, itemPath));
    ReturnErrorOnFailure(fn(ctx, mWriter, TLV::ContextTag(2)));
    ReturnErrorOnFailure(mWriter.EndContainer(data));
    return mWriter.EndContainer(report);
}

CHIP_ERROR AttributeValueEncoder::EncodeWholeImpl(ItemFn fn, void* ctx) {
    // Copying the writer saves its position, and assigning it back drops a half-written report.
    // mEncoded is set only on success, so a failed attempt does not count as an answer.
    const TLV::TLVWriter checkpoint = mWriter;
    const CHIP_ERROR err = WriteDataIB(fn, ctx, false);
    if (err != CHIP_NO_ERROR) {
        mWriter = checkpoint;
        return err;
    }
    mEncoded = true;
    return CHIP_NO_ERROR;
}

// Tries to send the list as one array and, if it does not fit, sends an empty list followed by one
// report per item. fn may run twice here and again for a later report, so it must produce the same
// items in the same order each time.
CHIP_ERROR AttributeValueEncoder::EncodeListImpl(CHIP_ERROR (*fn)(void*, ListEncoder&), void* ctx) {
    ListEncoder le(*this);
    // ItemFn is a plain function pointer, so the lambda below cannot capture; this carries its
    // state through the void pointer.
    struct Whole {
        CHIP_ERROR (*fn)(void*, ListEncoder&);
        void* ctx;
        ListEncoder* le;
        AttributeValueEncoder* self;
    } whole{fn, ctx, &le, this};
    // A nonzero mResumeItem means an earlier report already carried the empty list and the first
    // items. Sending the empty list again would make the client discard them.
    if (mResumeItem == 0) {
        const TLV::TLVWriter checkpoint = mWriter;
        mWholeList = true;
        const CHIP_ERROR err = WriteDataIB(
            [](void* c, TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
                auto* x = static_cast<Whole*>(c);
                TLV::TLVType arr;
                ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Array, arr));
                ReturnErrorOnFailure(x->fn(x->ctx, *x->le));
                return w.EndContainer(arr);
            },
            &whole, false);
        // Cleared before the result is examined, so that the fallback below does not write bare
        // items outside an array.
        mWholeList = false;
        if (err == CHIP_NO_ERROR) {
            mEncoded = true;
            return CHIP_NO_ERROR;
        }
        mWriter = checkpoint;
        // Only running out of room leads to the split into items. Any other error would come back
        // there too, so it is returned at once.
        if (err != CHIP_ERROR_BUFFER_TOO_SMALL && err != CHIP_ERROR_NO_MEMORY)
            return err;
        // Let the next report start with this attribute, so that it gets a whole report.
        if (!mReportIsEmpty)
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        // The empty list clears whatever the client held, and the items that follow are appended
        // to it.
        ItemFn emptyList = [](void*, TLV::TLVWriter& w, TLV::Tag t) -> CHIP_ERROR {
            TLV::TLVType arr;
            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Array, arr));
            return w.EndContainer(arr);
        };
        ReturnErrorOnFailure(WriteDataIB(emptyList, nullptr, false));
    }
    mItemMode = true;
    mItemIndex = 0;
    // If an item does not fit, the error leaves here with mItemIndex at the number of items done.
    // Say 4 of 10 fit: a later encoding with mResumeItem 4 skips those and starts at the fifth.
    ReturnErrorOnFailure(fn(ctx, le));
    mEncoded = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR AttributeValueEncoder::EncodeListItemImpl(ItemFn fn, void* ctx) {
    // Items in a whole array need no checkpoint of their own, because EncodeListImpl rolls back
    // the entire array on failure.
    if (mWholeList)
        return fn(ctx, mWriter, TLV::AnonymousTag());
    if (!mItemMode)
        return CHIP_ERROR_INCORRECT_STATE;
    // Skipped items still advance the index, so it keeps counting from the start of the list and
    // not from the start of this report.
    if (mItemIndex < mResumeItem) {
        ++mItemIndex;
        return CHIP_NO_ERROR;
    }
    const TLV::TLVWriter checkpoint = mWriter;
    const CHIP_ERROR err = WriteDataIB(fn, ctx, true);
    if (err != CHIP_NO_ERROR) {
        mWriter = checkpoint;
        // Both out-of-room codes become one, so callers have a single error to test for when a
        // list has to continue in another report.
        return err == CHIP_ERROR_NO_MEMORY ? CHIP_ERROR_BUFFER_TOO_SMALL : err;
    }
    ++mItemIndex;
    return CHIP_NO_ERROR;
}

// ---- single attribute read and write

namespace {

CHIP_ERROR EncodeCommandList(AttributeValueEncoder& enc, const CommandId* list) {
    return enc.EncodeList([list](auto& le) -> CHIP_ERROR {
        // The array has no count and must end with kInvalidCommandId. A null pointer is allowed
        // and gives an empty list.
        for (const CommandId* p = list; p != nullptr && *p != kInvalidCommandId; ++p)
            ReturnErrorOnFailure(le.Encode(static_cast<uint64_t>(*p)));
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR EncodeStored(const EmberAfAttributeMetadata& m, const uint8_t* p,
                        AttributeValueEncoder& enc) {
    // Turns the stored bytes back into a typed value. Strings drop their prefix, and the null
    // patterns become a real null only if the attribute is nullable; otherwise 0xFF in one byte is
    // simply 255. Arrays and structures have no stored form that can be encoded here.
    switch (m.attributeType) {
        case ZCL_BOOLEAN_ATTRIBUTE_TYPE:
            if (m.IsNullable() && p[0] == 0xFF)
                return enc.EncodeNull();
            return enc.Encode(p[0] != 0);
        case ZCL_CHAR_STRING_ATTRIBUTE_TYPE:
            return enc.Encode(CharSpan(reinterpret_cast<const char*>(p + 1), p[0]));
        case ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE:
            return enc.Encode(CharSpan(reinterpret_cast<const char*>(p + 2),
                                       static_cast<size_t>(p[0] | (p[1] << 8))));
        case ZCL_ARRAY_ATTRIBUTE_TYPE:
        case ZCL_STRUCT_ATTRIBUTE_TYPE:
            return ChipErrorForStatus(Status::UnsupportedRead);
        default: {
            const uint64_t v = LoadUnsigned(p, m.size);
            if (m.IsNullable() && v == NullValue(m.size))
                return enc.EncodeNull();
            return enc.Encode(v);
        }
    }
}

}  // namespace

CHIP_ERROR ReadSingleClusterData(const AttributeAccessContext& ctx,
                                 const ConcreteAttributePath& path,
                                 AttributeValueEncoder& encoder) {
    (void)ctx;
    const EmberAfCluster* c = emberAfFindServerCluster(path.endpoint, path.cluster);
    VerifyOrReturnError(c != nullptr, ChipErrorForStatus(Status::UnsupportedCluster));
    // The global lists are built from the cluster's metadata before any override is consulted, so
    // an override cannot replace them.
    switch (path.attribute) {
        case Globals::kAcceptedCommandList:
            return EncodeCommandList(encoder, c->acceptedCommandList);
        case Globals::kGeneratedCommandList:
            return EncodeCommandList(encoder, c->generatedCommandList);
        case Globals::kAttributeList:
            return encoder.EncodeList([c](auto& le) -> CHIP_ERROR {
                AttributeId id;
                for (size_t i = 0; AttributeAt(*c, i, id); ++i)
                    ReturnErrorOnFailure(le.Encode(static_cast<uint64_t>(id)));
                return CHIP_NO_ERROR;
            });
        default:
            break;
    }
    const EmberAfAttributeMetadata* m = nullptr;
    const uint8_t* p = AttributeStorage(path.endpoint, path.cluster, path.attribute, &m);
    // Tests the metadata and not the pointer: p is also null for an external attribute, which an
    // override may still answer.
    VerifyOrReturnError(m != nullptr, ChipErrorForStatus(Status::UnsupportedAttribute));
    if (AttributeAccessInterface* aai = GetAttributeAccessOverride(path.endpoint, path.cluster)) {
        ReturnErrorOnFailure(aai->Read(path, encoder));
        // An override that returns success without encoding anything declines the attribute, and
        // the stored value is used. An external attribute nobody encoded ends in UnsupportedRead.
        if (encoder.Encoded())
            return CHIP_NO_ERROR;
    }
    VerifyOrReturnError(p != nullptr, ChipErrorForStatus(Status::UnsupportedRead));
    return EncodeStored(*m, p, encoder);
}

Status WriteSingleClusterData(const AttributeAccessContext& ctx, const ConcreteAttributePath& path,
                              AttributeValueDecoder& decoder) {
    (void)ctx;
    const EmberAfAttributeMetadata* m =
        emberAfLocateAttributeMetadata(path.endpoint, path.cluster, path.attribute);
    if (m == nullptr)
        return Status::UnsupportedAttribute;
    // Checked ahead of the override, so an override is not asked to write an attribute whose
    // metadata marks it read-only.
    if (!m->IsWritable())
        return Status::UnsupportedWrite;
    if (AttributeAccessInterface* aai = GetAttributeAccessOverride(path.endpoint, path.cluster)) {
        const CHIP_ERROR err = aai->Write(path, decoder);
        // CHIP_ERROR_NOT_IMPLEMENTED is how an override passes the write on to the store. Any
        // other result, success included, is final.
        if (err != CHIP_ERROR_NOT_IMPLEMENTED)
            return StatusForChipError(err);
    }
    if (m->IsExternal())
        return Status::UnsupportedWrite;
    TLV::TLVReader& r = decoder.Reader();
    uint8_t buf[260] = {};
    // Null has to be caught before the typed reads below, which expect a real value. Strings are
    // refused even when nullable, as this path has no stored form for a null string.
    if (r.IsNull()) {
        if (!m->IsNullable())
            return Status::ConstraintError;
        if (IsStringType(m->attributeType))
            return Status::InvalidDataType;
        StoreUnsigned(buf, m->size,
                      m->attributeType == ZCL_BOOLEAN_ATTRIBUTE_TYPE ? 0xFF : NullValue(m->size));
    } else if (m->attributeType == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        bool v;
        if (r.Get(v) != CHIP_NO_ERROR)
            return Status::InvalidDataType;
        buf[0] = v ? 1 : 0;
    } else if (IsStringType(m->attributeType)) {
        CharSpan s;
        if (r.Get(s) != CHIP_NO_ERROR)
            return Status::InvalidDataType;
        const size_t prefix = m->attributeType == ZCL_CHAR_STRING_ATTRIBUTE_TYPE ? 1 : 2;
        // The attribute's size includes the prefix, so a short string of size 33 takes at most 32
        // bytes of text. The second test protects buf.
        if (s.size() + prefix > m->size || s.size() + prefix > sizeof(buf))
            return Status::ConstraintError;
        StoreUnsigned(buf, prefix, s.size());
        if (!s.empty())  // an empty string is a null span
            memcpy(buf + prefix, s.data(), s.size());
    } else {
        uint64_t v;
        if (r.Get(v) != CHIP_NO_ERROR)
            return Status::InvalidDataType;
        // Refuses values too wide for the attribute instead of cutting them off: 300 in one byte
        // would otherwise be stored as 44. Eight bytes can hold any uint64_t, so they need no
        // test.
        if (m->size < 8 && v > NullValue(m->size))
            return Status::ConstraintError;
        // The all-ones value means null in storage.
        if (m->IsNullable() && v == NullValue(m->size))
            return Status::ConstraintError;
        StoreUnsigned(buf, m->size, v);
    }
    // Hands over buf in stored form, so the min and max limits, saving and change notices are the
    // same as for writes from device code.
    return emberAfWriteAttribute(path.endpoint, path.cluster, path.attribute, buf,
                                 m->attributeType);
}

}  // namespace chip::app
