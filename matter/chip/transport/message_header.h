// Message header (clear text, authenticated) and exchange header (encrypted on secure sessions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "chip/core/error.h"
#include "chip/core/span.h"

namespace chip {

using NodeId = uint64_t;
using GroupId = uint16_t;
using FabricIndex = uint8_t;
using VendorId = uint16_t;

inline constexpr NodeId kUndefinedNodeId = 0;
inline constexpr FabricIndex kUndefinedFabricIndex = 0;
inline constexpr FabricIndex kMinValidFabricIndex = 1;
inline constexpr FabricIndex kMaxValidFabricIndex = 0xFE;

namespace Protocols {
inline constexpr uint16_t kSecureChannel = 0x0000;
inline constexpr uint16_t kInteractionModel = 0x0001;
inline constexpr uint16_t kBdx = 0x0002;
inline constexpr uint16_t kUserDirectedCommissioning = 0x0003;
}  // namespace Protocols

inline constexpr uint8_t kMessageVersion = 0;
inline constexpr size_t kMaxPacketHeaderSize = 1 + 2 + 1 + 4 + 8 + 8;
inline constexpr size_t kMicLength = 16;
// Largest UDP payload a Matter message may use (IPv6 minimum MTU less IP and UDP headers).
inline constexpr size_t kMaxMessageSize = 1280 - 40 - 8;

enum class SessionType : uint8_t { kUnicast = 0, kGroup = 1 };

struct PacketHeader {
    uint16_t sessionId = 0;
    SessionType sessionType = SessionType::kUnicast;
    bool privacy = false;
    bool controlMessage = false;
    uint32_t messageCounter = 0;
    std::optional<NodeId> sourceNodeId;
    std::optional<NodeId> destinationNodeId;
    std::optional<GroupId> destinationGroupId;

    // An unsecured message is unicast on session 0.
    bool IsUnsecured() const { return sessionId == 0 && sessionType == SessionType::kUnicast; }
    uint8_t SecurityFlags() const;

    size_t EncodedSize() const;
    // Writes the header at the start of buf; `encodedLen` receives its length.
    CHIP_ERROR Encode(MutableByteSpan buf, size_t& encodedLen) const;
    // Parses the header at the start of data (message extensions skipped); rejects other
    // versions, a reserved destination size and a group session without a group destination.
    CHIP_ERROR Decode(ByteSpan data, size_t& decodedLen);
};

struct PayloadHeader {
    bool initiator = false;
    bool needsAck = false;
    uint8_t messageType = 0;
    uint16_t exchangeId = 0;
    std::optional<VendorId> vendorId;
    uint16_t protocolId = 0;
    std::optional<uint32_t> ackMessageCounter;

    bool HasMessageType(uint16_t protocol, uint8_t type) const {
        return protocolId == protocol && messageType == type && !vendorId.has_value();
    }
    size_t EncodedSize() const;
    CHIP_ERROR Encode(MutableByteSpan buf, size_t& encodedLen) const;
    // Secured extensions are skipped.
    CHIP_ERROR Decode(ByteSpan data, size_t& decodedLen);
};

}  // namespace chip
