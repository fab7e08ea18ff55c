// Arbitrary datagrams through the session layer as the UDP transport hands them over: message
// header, unsecured and secured paths, AES-CCM decryption with the session's key, counters and
// duplicate detection, exchange header. An input is a sequence of chunks; each one goes in as
// it came or, so that the fuzzer reaches past the integrity check, sealed with the key of the
// one secure session (its own bytes as header and plaintext). Checked against the bytes:
// both headers survive a round trip through their encoders, a tampered sealed message is never
// delivered, and a counter delivered as new on the secure session is never new again.

#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "chip/crypto/crypto.h"
#include "chip/system/clock.h"
#include "chip/transport/session_manager.h"
#include "fuzz_expect.h"

using namespace chip;

namespace {

constexpr uint16_t kLocalSessionId = 1;
constexpr NodeId kPeerNodeId = 0x1122334455667788ULL;
constexpr uint8_t kI2R[16] = {0x5e, 0xde, 0xd2, 0x44, 0xe5, 0x53, 0x2b, 0x3c,
                              0xdc, 0x23, 0x40, 0x9d, 0xba, 0xd0, 0x52, 0xd2};

// Reproducible runs: the counters a session starts from come from here.
int CountingRandom(uint8_t* buf, size_t len) {
    static uint8_t next = 0;
    for (size_t i = 0; i < len; ++i)
        buf[i] = next++;
    return 0;
}

}  // namespace

// The platform's entropy hook for mbedTLS (the chip's generator on target): never called on
// this path, but the crypto layer's random source links it.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* output, size_t len, size_t* olen) {
    CountingRandom(output, len);
    *olen = len;
    return 0;
}

namespace {

class NullTransport : public Transport::Base {
  public:
    CHIP_ERROR SendMessage(const Transport::PeerAddress&, System::PacketBufferHandle&&) override {
        return CHIP_NO_ERROR;
    }
};

struct Delivery {
    bool secure = false;
    bool duplicate = false;
    uint32_t counter = 0;
    size_t payloadLength = 0;
};

class Recorder : public SessionMessageDelegate {
  public:
    void OnMessageReceived(const PacketHeader& packetHeader, const PayloadHeader& payloadHeader,
                           Session* session, bool isDuplicate,
                           System::PacketBufferHandle&& payload) override {
        (void)payloadHeader;
        EXPECT(session != nullptr && !payload.IsNull());
        deliveries.push_back(
            {session->IsSecure(), isDuplicate, packetHeader.messageCounter, payload->DataLength()});
    }
    void OnSessionReleased(Session*) override {}
    std::vector<Delivery> deliveries;
};

void CheckPacketHeaderRoundTrip(ByteSpan data) {
    PacketHeader h;
    size_t len = 0;
    if (h.Decode(data, len) != CHIP_NO_ERROR)
        return;
    EXPECT(len <= data.size() && len <= kMaxPacketHeaderSize + data.size());
    uint8_t buf[kMaxPacketHeaderSize];
    size_t written = 0;
    // A group session without a group destination was refused above; what was accepted encodes.
    if (h.Encode(MutableByteSpan(buf), written) != CHIP_NO_ERROR)
        return;
    EXPECT(written == h.EncodedSize());
    PacketHeader again;
    size_t againLen = 0;
    EXPECT(again.Decode(ByteSpan(buf, written), againLen) == CHIP_NO_ERROR);
    EXPECT(againLen == written);
    EXPECT(again.sessionId == h.sessionId && again.sessionType == h.sessionType &&
           again.privacy == h.privacy && again.controlMessage == h.controlMessage &&
           again.messageCounter == h.messageCounter && again.sourceNodeId == h.sourceNodeId &&
           again.destinationNodeId == h.destinationNodeId &&
           again.destinationGroupId == h.destinationGroupId);
}

void CheckPayloadHeaderRoundTrip(ByteSpan data) {
    PayloadHeader h;
    size_t len = 0;
    if (h.Decode(data, len) != CHIP_NO_ERROR)
        return;
    EXPECT(len <= data.size());
    uint8_t buf[32];
    size_t written = 0;
    EXPECT(h.Encode(MutableByteSpan(buf), written) == CHIP_NO_ERROR);
    EXPECT(written == h.EncodedSize() && written <= len);
    PayloadHeader again;
    size_t againLen = 0;
    EXPECT(again.Decode(ByteSpan(buf, written), againLen) == CHIP_NO_ERROR);
    EXPECT(againLen == written);
    EXPECT(again.initiator == h.initiator && again.needsAck == h.needsAck &&
           again.messageType == h.messageType && again.exchangeId == h.exchangeId &&
           again.vendorId == h.vendorId && again.protocolId == h.protocolId &&
           again.ackMessageCounter == h.ackMessageCounter);
}

// Header bytes as given (session id set to the secure session's), then the rest encrypted and
// authenticated as the peer would. Empty when the bytes do not start with a header.
std::vector<uint8_t> Seal(const uint8_t* data, size_t size) {
    std::vector<uint8_t> msg(data, data + size);
    if (size < 3)
        return {};
    msg[1] = kLocalSessionId & 0xFF;
    msg[2] = kLocalSessionId >> 8;
    PacketHeader h;
    size_t headerLen = 0;
    if (h.Decode(ByteSpan(msg.data(), msg.size()), headerLen) != CHIP_NO_ERROR)
        return {};
    uint8_t nonce[13];
    BuildMessageNonce(h.SecurityFlags(), h.messageCounter, kPeerNodeId, nonce);
    const size_t bodyLen = msg.size() - headerLen;
    msg.resize(msg.size() + kMicLength);
    uint8_t* body = msg.data() + headerLen;
    EXPECT(Crypto::AES_CCM_encrypt(body, bodyLen, msg.data(), headerLen, kI2R, nonce, sizeof(nonce),
                                   body, body + bodyLen, kMicLength) == CHIP_NO_ERROR);
    return msg;
}

struct Fixture {
    Fixture() {
        Crypto::SetRandomSource(CountingRandom);
        System::Clock::Internal::SetSystemClock(&clock);
    }
    System::Clock::MockClock clock;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    fixture.clock.Advance(System::Clock::Milliseconds64(1));

    NullTransport transport;
    Recorder recorder;
    static SessionManager sessions;  // large: kept out of the fuzzer's stack
    EXPECT(sessions.Init(&transport) == CHIP_NO_ERROR);
    sessions.SetMessageDelegate(&recorder);
    SessionKeys keys = {};
    memcpy(keys.i2r, kI2R, sizeof(kI2R));
    memset(keys.r2i, 0xA5, sizeof(keys.r2i));
    const Transport::PeerAddress peer = Transport::PeerAddress::UDP(Inet::IPAddress(), 5540);
    SecureSession* session =
        sessions.CreateSecureSession(SecureSession::Type::kCASE, false, kLocalSessionId, 7, 0x99,
                                     kPeerNodeId, 1, keys, peer, {});
    EXPECT(session != nullptr);

    std::set<uint32_t> fresh;  // counters delivered as new on the secure session
    // Chunks: a length byte, a mode byte (bit 0: seal), then the bytes.
    while (size >= 2) {
        const size_t len = data[0] < size - 2 ? data[0] : size - 2;
        const bool seal = (data[1] & 1) != 0;
        const uint8_t* chunk = data + 2;
        data += 2 + len;
        size -= 2 + len;

        CheckPacketHeaderRoundTrip(ByteSpan(chunk, len));
        std::vector<uint8_t> msg(chunk, chunk + len);
        if (seal) {
            msg = Seal(chunk, len);
            if (msg.empty())
                continue;
            PacketHeader h;
            size_t headerLen = 0;
            EXPECT(h.Decode(ByteSpan(msg.data(), msg.size()), headerLen) == CHIP_NO_ERROR);
            CheckPayloadHeaderRoundTrip(ByteSpan(chunk + headerLen, len - headerLen));
            // A flipped tag bit: dropped without a trace.
            std::vector<uint8_t> tampered = msg;
            tampered.back() ^= 0x01;
            const size_t before = recorder.deliveries.size();
            sessions.HandleMessageReceived(
                peer, System::PacketBufferHandle::NewWithData(tampered.data(), tampered.size()));
            EXPECT(recorder.deliveries.size() == before);
        } else {
            CheckPayloadHeaderRoundTrip(ByteSpan(chunk, len));
        }
        const size_t before = recorder.deliveries.size();
        System::PacketBufferHandle buffer =
            System::PacketBufferHandle::NewWithData(msg.data(), msg.size());
        if (buffer.IsNull())
            continue;  // larger than a block: never reaches the session layer
        sessions.HandleMessageReceived(peer, std::move(buffer));
        EXPECT(recorder.deliveries.size() <= before + 1);
        if (recorder.deliveries.size() == before)
            continue;
        const Delivery& d = recorder.deliveries.back();
        EXPECT(d.payloadLength < msg.size());
        if (d.secure) {
            EXPECT(seal);  // nothing unsealed passes the integrity check
            if (!d.duplicate)
                EXPECT(fresh.insert(d.counter).second);
            else
                EXPECT(!fresh.empty());  // a session that heard nothing yet takes any counter
        }
    }
    sessions.Shutdown();
    return 0;
}
