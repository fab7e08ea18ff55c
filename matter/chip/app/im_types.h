// Interaction-model identifiers, status codes and the information blocks (IBs) its messages
// are built from: paths, status, data-version filters. Encoders write at the writer's position;
// decoders read the element the reader is on.
#pragma once

#include <cstdint>
#include <optional>

#include "chip/core/error.h"
#include "chip/tlv/tlv.h"
#include "chip/transport/message_header.h"

namespace chip {

using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using DataVersion = uint32_t;

inline constexpr EndpointId kInvalidEndpointId = 0xFFFF;

namespace Protocols::InteractionModel {

// The interaction-model revision carried in every message (tag 0xFF).
inline constexpr uint8_t kInteractionModelRevision = 11;
inline constexpr uint8_t kRevisionTag = 0xFF;

enum class MsgType : uint8_t {
    StatusResponse = 0x01,
    ReadRequest = 0x02,
    SubscribeRequest = 0x03,
    SubscribeResponse = 0x04,
    ReportData = 0x05,
    WriteRequest = 0x06,
    WriteResponse = 0x07,
    InvokeCommandRequest = 0x08,
    InvokeCommandResponse = 0x09,
    TimedRequest = 0x0A,
};

enum class Status : uint8_t {
    Success = 0x00,
    Failure = 0x01,
    InvalidSubscription = 0x7D,
    UnsupportedAccess = 0x7E,
    UnsupportedEndpoint = 0x7F,
    InvalidAction = 0x80,
    UnsupportedCommand = 0x81,
    InvalidCommand = 0x85,
    UnsupportedAttribute = 0x86,
    ConstraintError = 0x87,
    UnsupportedWrite = 0x88,
    ResourceExhausted = 0x89,
    NotFound = 0x8B,
    UnreportableAttribute = 0x8C,
    InvalidDataType = 0x8D,
    UnsupportedRead = 0x8F,
    DataVersionMismatch = 0x92,
    Timeout = 0x94,
    Busy = 0x9C,
    UnsupportedCluster = 0xC3,
    NoUpstreamSubscription = 0xC5,
    NeedsTimedInteraction = 0xC6,
    UnsupportedEvent = 0xC7,
    PathsExhausted = 0xC8,
    TimedRequestMismatch = 0xC9,
    FailsafeRequired = 0xCA,
};

}  // namespace Protocols::InteractionModel

namespace app {

using Protocols::InteractionModel::Status;

struct ConcreteClusterPath {
    EndpointId endpoint = 0;
    ClusterId cluster = 0;
    bool operator==(const ConcreteClusterPath&) const = default;
};

struct ConcreteAttributePath {
    EndpointId endpoint = 0;
    ClusterId cluster = 0;
    AttributeId attribute = 0;
    bool operator==(const ConcreteAttributePath&) const = default;
};

struct ConcreteCommandPath {
    EndpointId endpoint = 0;
    ClusterId cluster = 0;
    CommandId command = 0;
    bool operator==(const ConcreteCommandPath&) const = default;
};

// A requested attribute path; absent parts are wildcards.
struct AttributePathParams {
    std::optional<NodeId> node;
    std::optional<EndpointId> endpoint;
    std::optional<ClusterId> cluster;
    std::optional<AttributeId> attribute;
    // Present (possibly null) only on writes that append to or change one list item.
    bool hasListIndex = false;
    std::optional<uint16_t> listIndex;

    bool IsWildcard() const { return !endpoint || !cluster || !attribute; }
    bool Matches(const ConcreteAttributePath& p) const {
        return (!endpoint || *endpoint == p.endpoint) && (!cluster || *cluster == p.cluster) &&
               (!attribute || *attribute == p.attribute);
    }
};

struct DataVersionFilter {
    ConcreteClusterPath path;
    DataVersion version = 0;
};

// AttributePathIB: a list of context-tagged parts (0 tag compression, 1 node, 2 endpoint,
// 3 cluster, 4 attribute, 5 list index). Unknown tags and wrong types are INVALID_ACTION
// material for the caller: returned as errors.
CHIP_ERROR DecodeAttributePathIB(TLV::TLVReader& reader, AttributePathParams& path);
CHIP_ERROR EncodeAttributePathIB(TLV::TLVWriter& writer, TLV::Tag tag,
                                 const ConcreteAttributePath& path);
// CommandPathIB (0 endpoint, 1 cluster, 2 command): all three are required here.
CHIP_ERROR DecodeCommandPathIB(TLV::TLVReader& reader, ConcreteCommandPath& path);
CHIP_ERROR EncodeCommandPathIB(TLV::TLVWriter& writer, TLV::Tag tag,
                               const ConcreteCommandPath& path);
// StatusIB (0 status, 1 cluster status).
CHIP_ERROR EncodeStatusIB(TLV::TLVWriter& writer, TLV::Tag tag, Status status,
                          std::optional<uint8_t> clusterStatus = std::nullopt);
CHIP_ERROR DecodeStatusIB(TLV::TLVReader& reader, Status& status,
                          std::optional<uint8_t>& clusterStatus);
// DataVersionFilterIB (0 ClusterPathIB {1 endpoint, 2 cluster}, 1 data version).
CHIP_ERROR DecodeDataVersionFilterIB(TLV::TLVReader& reader, DataVersionFilter& filter);

// Closes a message structure with the interaction-model revision.
CHIP_ERROR EncodeRevisionAndEnd(TLV::TLVWriter& writer, TLV::TLVType outer);

}  // namespace app
}  // namespace chip
