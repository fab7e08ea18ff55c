// Descriptor: the endpoints' device types, server and client clusters and parts.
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

// Answers reads of the Descriptor cluster by walking the endpoint tables at the moment of the
// read, so no state is kept here and nothing has to be refreshed when the tables change. Read
// picks the attribute by number and streams its list through the encoder, one element at a time.
// The server and client lists share one helper that differs only in the mask bit it looks for.
constexpr uint16_t kDescriptorRevision = 2;

// The endpoint's cluster ids whose mask has one of the given bits (server or client list).
CHIP_ERROR EncodeClusterIds(AttributeValueEncoder& enc, EndpointId endpoint, uint8_t mask) {
    return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
        const EmberAfEndpointType* type = emberAfFindEndpointType(endpoint);
        // The null test sits in the loop condition, so an endpoint without a type yields an empty
        // list instead of an error. Ids come out in table order, and an entry whose mask has both
        // the server and the client bit appears in both lists.
        for (uint8_t i = 0; type != nullptr && i < type->clusterCount; ++i) {
            if (type->cluster[i].mask & mask)
                ReturnErrorOnFailure(le.Encode(static_cast<uint64_t>(type->cluster[i].clusterId)));
        }
        return CHIP_NO_ERROR;
    });
}

class DescriptorAttrAccess : public AttributeAccessInterface {
  public:
    // Registers with kInvalidEndpointId instead of one endpoint number; Read therefore takes the
    // endpoint from the path and must not assume the root.
    DescriptorAttrAccess() : AttributeAccessInterface(kInvalidEndpointId, Ids::kDescriptor) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& enc) override {
        switch (path.attribute) {
            case 0x0000:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    for (const auto& dt : emberAfDeviceTypeListFromEndpoint(path.endpoint)) {
                        ReturnErrorOnFailure(le.EncodeItem([&](TLV::TLVWriter& w,
                                                               TLV::Tag t) -> CHIP_ERROR {
                            TLV::TLVType st;
                            ReturnErrorOnFailure(w.StartContainer(t, TLV::kTLVType_Structure, st));
                            ReturnErrorOnFailure(w.Put(ContextTag(0), dt.deviceId));
                            ReturnErrorOnFailure(
                                w.Put(ContextTag(1), static_cast<uint16_t>(dt.deviceVersion)));
                            return w.EndContainer(st);
                        }));
                    }
                    return CHIP_NO_ERROR;
                });
            case 0x0001:
                return EncodeClusterIds(enc, path.endpoint, CLUSTER_MASK_SERVER);
            case 0x0002:
                return EncodeClusterIds(enc, path.endpoint, CLUSTER_MASK_CLIENT);
            case 0x0003:
                return enc.EncodeList([&](auto& le) -> CHIP_ERROR {
                    // The root lists every other endpoint; others list their children.
                    for (uint16_t i = 0; i < emberAfEndpointCount(); ++i) {
                        const EndpointId e = emberAfEndpointFromIndex(i);
                        if (e == path.endpoint)
                            continue;
                        // The parent lookup takes the table index i, not the endpoint id e. With
                        // endpoints 0, 1 and 2, where 1 is the parent of 2, the root lists 1 and
                        // 2, endpoint 1 lists 2, and endpoint 2 gets an empty list: below the
                        // root, just direct children count.
                        const bool child = path.endpoint == 0
                                               ? true
                                               : emberAfParentEndpointFromIndex(i) == path.endpoint;
                        if (child)
                            ReturnErrorOnFailure(le.Encode(static_cast<uint64_t>(e)));
                    }
                    return CHIP_NO_ERROR;
                });
            case Globals::kFeatureMap:
                return enc.Encode(uint64_t{0});
            case Globals::kClusterRevision:
                return enc.Encode(uint64_t{kDescriptorRevision});
            // An attribute without a case is not an error: success is returned with nothing
            // encoded.
            default:
                return CHIP_NO_ERROR;
        }
    }
};

}  // namespace

namespace Internal {

// The object is built on the first call and lives until the program ends, so the reference stays
// valid for the registration.
AttributeAccessInterface& DescriptorAccess() {
    static DescriptorAttrAccess access;
    return access;
}

}  // namespace Internal

}  // namespace chip::app::Clusters
