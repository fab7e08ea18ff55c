/*
 * Checks the transport layer's two message headers against hand-written wire bytes and by round
 * trip. Decoding is judged by its result, the decoded fields and the count of bytes used, since
 * the payload begins at that count. Malformed input has to be refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "chip/transport/message_header.h"

using namespace chip;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PacketHeader, EncodesFieldsLittleEndianInWireOrder) {
    PacketHeader h;
    h.sessionId = 0x1234;
    h.messageCounter = 0x0A0B0C0D;
    h.sourceNodeId = 0x0102030405060708;
    h.destinationNodeId = 0x1112131415161718;
    uint8_t buf[kMaxPacketHeaderSize];
    size_t len = 0;
    ASSERT_EQ(h.Encode(MutableByteSpan(buf), len), CHIP_NO_ERROR);
    // The flags byte 0x05 is 0x04 for a source node id plus 0x01 for an 8-byte destination. The
    // sizes add up to 1 + 2 + 1 + 4 + 8 + 8 = 24 bytes, with the security flags as the single 0x00
    // after the session id.
    const Bytes expected = {0x05, 0x34, 0x12, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x08, 0x07, 0x06, 0x05,
                            0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(Bytes(buf, buf + len), expected);
    EXPECT_EQ(len, h.EncodedSize());
}

TEST(PacketHeader, RoundTripsEveryOptionalFieldCombination) {
    for (int mask = 0; mask < 8; ++mask) {
        PacketHeader h;
        h.sessionId = static_cast<uint16_t>(mask * 77);
        h.messageCounter = 0xFFFFFFF0u + static_cast<uint32_t>(mask);
        h.controlMessage = mask & 1;
        if (mask & 1)
            h.sourceNodeId = 0xDEADBEEF00000000u + static_cast<uint64_t>(mask);
        if (mask & 2)
            h.destinationNodeId = 42;
        // The group id takes the place of the destination node id, so masks 6 and 7 drop the node
        // id that bit 2 has just set.
        if (mask & 4) {
            h.destinationNodeId.reset();
            h.destinationGroupId = 0x0102;
            h.sessionType = SessionType::kGroup;
        }
        uint8_t buf[kMaxPacketHeaderSize + 3];
        size_t len = 0;
        ASSERT_EQ(h.Encode(MutableByteSpan(buf), len), CHIP_NO_ERROR);
        buf[len] = 0xEE;  // payload byte that must not be consumed
        PacketHeader d;
        size_t used = 0;
        ASSERT_EQ(d.Decode(ByteSpan(buf, len + 1), used), CHIP_NO_ERROR) << mask;
        EXPECT_EQ(used, len);
        EXPECT_EQ(d.sessionId, h.sessionId);
        EXPECT_EQ(d.messageCounter, h.messageCounter);
        EXPECT_EQ(d.sourceNodeId, h.sourceNodeId);
        EXPECT_EQ(d.destinationNodeId, h.destinationNodeId);
        EXPECT_EQ(d.destinationGroupId, h.destinationGroupId);
        EXPECT_EQ(d.sessionType, h.sessionType);
        EXPECT_EQ(d.controlMessage, h.controlMessage);
    }
}

TEST(PacketHeader, SkipsMessageExtensions) {
    // 0x20 in byte 3 announces an extension after the 8 fixed bytes: 02 00 is its length, AA BB
    // its content and 99 is payload, so 8 + 2 + 2 = 12 bytes are used.
    const Bytes in = {0x00, 0x00, 0x00, 0x20, 1, 0, 0, 0, 0x02, 0x00, 0xAA, 0xBB, 0x99};
    PacketHeader h;
    size_t used = 0;
    ASSERT_EQ(h.Decode(ByteSpan(in.data(), in.size()), used), CHIP_NO_ERROR);
    EXPECT_EQ(used, 12u);
}

TEST(PacketHeader, RejectsMalformedHeaders) {
    // The first row has 7 of the 8 fixed bytes, and the last claims 9 extension bytes where 1 is
    // left. The loop asks for a failure, not for a particular error code.
    struct Case {
        const char* name;
        Bytes in;
    } cases[] = {
        {"too short", {0x00, 0x00, 0x00, 0x00, 1, 0, 0}},
        {"version 1", {0x10, 0x00, 0x00, 0x00, 1, 0, 0, 0}},
        {"reserved destination size", {0x03, 0x00, 0x00, 0x00, 1, 0, 0, 0, 1, 2}},
        {"reserved session type", {0x00, 0x00, 0x00, 0x02, 1, 0, 0, 0}},
        {"group session without group id", {0x00, 0x01, 0x00, 0x01, 1, 0, 0, 0}},
        {"source node id cut", {0x04, 0x00, 0x00, 0x00, 1, 0, 0, 0, 1, 2, 3}},
        {"extension longer than message", {0x00, 0x00, 0x00, 0x20, 1, 0, 0, 0, 0x09, 0x00, 1}},
    };
    for (const auto& c : cases) {
        PacketHeader h;
        size_t used = 0;
        EXPECT_NE(h.Decode(ByteSpan(c.in.data(), c.in.size()), used), CHIP_NO_ERROR) << c.name;
    }
}

TEST(PayloadHeader, RoundTripsAndSkipsSecuredExtensions) {
    PayloadHeader h;
    h.initiator = true;
    h.needsAck = true;
    h.messageType = 0x20;
    h.exchangeId = 0xBEEF;
    h.protocolId = Protocols::kSecureChannel;
    h.ackMessageCounter = 0x11223344;
    uint8_t buf[16];
    size_t len = 0;
    ASSERT_EQ(h.Encode(MutableByteSpan(buf), len), CHIP_NO_ERROR);
    const Bytes expected = {0x07, 0x20, 0xEF, 0xBE, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11};
    ASSERT_EQ(Bytes(buf, buf + len), expected);

    PayloadHeader d;
    size_t used = 0;
    ASSERT_EQ(d.Decode(ByteSpan(buf, len), used), CHIP_NO_ERROR);
    EXPECT_TRUE(d.initiator && d.needsAck);
    EXPECT_EQ(d.ackMessageCounter, h.ackMessageCounter);
    EXPECT_TRUE(d.HasMessageType(Protocols::kSecureChannel, 0x20));

    // Vendor-specific protocol with a secured extension of two bytes.
    const Bytes vendor = {0x18, 0x01, 0x02, 0x00, 0xF1, 0xFF, 0x05, 0x00, 0x02, 0x00, 9, 9, 0x77};
    // The vendor id FFF1 stands before protocol 0005 on the wire. Fixed part 4, vendor 2, protocol
    // 2, extension length 2 and content 2 make the 12 bytes used.
    ASSERT_EQ(d.Decode(ByteSpan(vendor.data(), vendor.size()), used), CHIP_NO_ERROR);
    EXPECT_EQ(used, 12u);
    EXPECT_EQ(d.vendorId, VendorId{0xFFF1});
    // Opcode and protocol number both match, but the message carries a vendor id, so it must not
    // pass for the standard protocol of that number.
    EXPECT_FALSE(d.HasMessageType(0x0005, 0x01));

    // Flags 0x07 promise a 4-byte ack counter at offset 6, and a length of 8 cuts it in half.
    EXPECT_EQ(d.Decode(ByteSpan(buf, 8), used), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
}

}  // namespace
