/*
 * Turns the two message headers into little-endian bytes and back. Encode builds a flags byte from
 * the optional fields that are set and writes the fields in wire order; Decode uses those flags to
 * know which optional fields follow. EncodedSize must agree with Encode, since PrepareMessage
 * reserves exactly that much space beforehand. Reader and writer errors are tested after a run of
 * chained calls, not at each one. A failed Decode can leave the object partly overwritten, so its
 * fields are usable only on success.
 */
#include "chip/transport/message_header.h"

#include "chip/support/bytes.h"

namespace chip {

namespace {

constexpr uint8_t kFlagSourcePresent = 0x04;
constexpr uint8_t kDsizMask = 0x03;
constexpr uint8_t kDsizNode = 0x01;
constexpr uint8_t kDsizGroup = 0x02;

constexpr uint8_t kSecPrivacy = 0x80;
constexpr uint8_t kSecControl = 0x40;
constexpr uint8_t kSecExtensions = 0x20;
constexpr uint8_t kSecSessionTypeMask = 0x03;

constexpr uint8_t kExInitiator = 0x01;
constexpr uint8_t kExAck = 0x02;
constexpr uint8_t kExReliable = 0x04;
constexpr uint8_t kExSecuredExtensions = 0x08;
constexpr uint8_t kExVendor = 0x10;

}  // namespace

// The session manager also puts this byte in the nonce, so a change here alters both the wire
// format and the encryption.
uint8_t PacketHeader::SecurityFlags() const {
    return static_cast<uint8_t>((privacy ? kSecPrivacy : 0) | (controlMessage ? kSecControl : 0) |
                                static_cast<uint8_t>(sessionType));
}

size_t PacketHeader::EncodedSize() const {
    // The fixed 8 bytes are flags, session id, security flags and counter; a source node id alone
    // brings the size to 16.
    return 8 + (sourceNodeId ? 8 : 0) + (destinationNodeId ? 8 : 0) + (destinationGroupId ? 2 : 0);
}

CHIP_ERROR PacketHeader::Encode(MutableByteSpan buf, size_t& encodedLen) const {
    // The destination size bits hold a single choice; setting both would give 3, which Decode
    // rejects.
    VerifyOrReturnError(!(destinationNodeId && destinationGroupId), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t flags = static_cast<uint8_t>(kMessageVersion << 4);
    if (sourceNodeId)
        flags |= kFlagSourcePresent;
    if (destinationNodeId)
        flags |= kDsizNode;
    if (destinationGroupId)
        flags |= kDsizGroup;
    Encoding::LittleEndian::BufferWriter w(buf);
    w.Put8(flags).Put16(sessionId).Put8(SecurityFlags()).Put32(messageCounter);
    if (sourceNodeId)
        w.Put64(*sourceNodeId);
    if (destinationNodeId)
        w.Put64(*destinationNodeId);
    if (destinationGroupId)
        w.Put16(*destinationGroupId);
    VerifyOrReturnError(w.Fit(), CHIP_ERROR_BUFFER_TOO_SMALL);
    encodedLen = w.Needed();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PacketHeader::Decode(ByteSpan data, size_t& decodedLen) {
    Encoding::LittleEndian::Reader r(data);
    uint8_t flags = 0, sec = 0;
    r.Read8(&flags).Read16(&sessionId).Read8(&sec).Read32(&messageCounter);
    VerifyOrReturnError(r.IsSuccess(), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    VerifyOrReturnError((flags >> 4) == kMessageVersion, CHIP_ERROR_INVALID_MESSAGE_TYPE);
    // Values 2 and 3 have no SessionType member and are turned away before the cast.
    VerifyOrReturnError((sec & kSecSessionTypeMask) <= 1, CHIP_ERROR_INVALID_MESSAGE_TYPE);
    sessionType = static_cast<SessionType>(sec & kSecSessionTypeMask);
    privacy = (sec & kSecPrivacy) != 0;
    controlMessage = (sec & kSecControl) != 0;
    // Clears ids left by an earlier Decode into the same object, as only those present are
    // assigned below.
    sourceNodeId.reset();
    destinationNodeId.reset();
    destinationGroupId.reset();
    if (flags & kFlagSourcePresent) {
        uint64_t id = 0;
        r.Read64(&id);
        sourceNodeId = id;
    }
    switch (flags & kDsizMask) {
        case 0:
            break;
        case kDsizNode: {
            uint64_t id = 0;
            r.Read64(&id);
            destinationNodeId = id;
            break;
        }
        case kDsizGroup: {
            uint16_t id = 0;
            r.Read16(&id);
            destinationGroupId = id;
            break;
        }
        default:
            return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    }
    if (sec & kSecExtensions) {
        uint16_t len = 0;
        // Skip takes the length that Read16 has just stored; C++17 evaluates the left call before
        // the argument, so the new value is used.
        r.Read16(&len).Skip(len);
    }
    VerifyOrReturnError(r.IsSuccess(), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    VerifyOrReturnError(sessionType != SessionType::kGroup || destinationGroupId.has_value(),
                        CHIP_ERROR_INVALID_MESSAGE_TYPE);
    // Skipped extension bytes count too, so the caller finds the payload right after this length.
    decodedLen = r.OctetsRead();
    return CHIP_NO_ERROR;
}

size_t PayloadHeader::EncodedSize() const {
    // Flags, message type, exchange id and protocol id make up the fixed 6 bytes; with both
    // optional fields the header takes 12.
    return 6 + (vendorId ? 2 : 0) + (ackMessageCounter ? 4 : 0);
}

CHIP_ERROR PayloadHeader::Encode(MutableByteSpan buf, size_t& encodedLen) const {
    uint8_t flags = 0;
    if (initiator)
        flags |= kExInitiator;
    if (ackMessageCounter)
        flags |= kExAck;
    if (needsAck)
        flags |= kExReliable;
    if (vendorId)
        flags |= kExVendor;
    Encoding::LittleEndian::BufferWriter w(buf);
    w.Put8(flags).Put8(messageType).Put16(exchangeId);
    // The vendor id sits between the exchange id and the protocol id, and Decode reads it in that
    // same place.
    if (vendorId)
        w.Put16(*vendorId);
    w.Put16(protocolId);
    if (ackMessageCounter)
        w.Put32(*ackMessageCounter);
    VerifyOrReturnError(w.Fit(), CHIP_ERROR_BUFFER_TOO_SMALL);
    encodedLen = w.Needed();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PayloadHeader::Decode(ByteSpan data, size_t& decodedLen) {
    Encoding::LittleEndian::Reader r(data);
    uint8_t flags = 0;
    r.Read8(&flags).Read8(&messageType).Read16(&exchangeId);
    vendorId.reset();
    ackMessageCounter.reset();
    if (flags & kExVendor) {
        uint16_t v = 0;
        r.Read16(&v);
        vendorId = v;
    }
    r.Read16(&protocolId);
    if (flags & kExAck) {
        uint32_t c = 0;
        r.Read32(&c);
        ackMessageCounter = c;
    }
    if (flags & kExSecuredExtensions) {
        uint16_t len = 0;
        r.Read16(&len).Skip(len);
    }
    VerifyOrReturnError(r.IsSuccess(), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    initiator = (flags & kExInitiator) != 0;
    needsAck = (flags & kExReliable) != 0;
    decodedLen = r.OctetsRead();
    return CHIP_NO_ERROR;
}

}  // namespace chip
