// Two message-layer nodes joined by a wire that tests can drop from and replay on, with a
// hand-driven clock and timer layer.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip/crypto/crypto.h"
#include "chip/messaging/exchange.h"
#include "chip/platform/posix/random_posix.h"

namespace chip::testing {

using namespace chip::Messaging;
using namespace std::chrono_literals;

constexpr uint16_t kTestProtocol = 0xFFF0;

struct Packet {
    Transport::PeerAddress from, to;
    std::vector<uint8_t> bytes;
};

// A lossless wire between two nodes that a test can inspect, drop from and replay.
struct Wire {
    std::deque<Packet> inFlight;
    std::vector<Packet> sent;  // everything ever sent
};

class FakeTransport : public Transport::Base {
  public:
    FakeTransport(Wire& wire, Transport::PeerAddress self) : mWire(wire), mSelf(self) {}
    CHIP_ERROR SendMessage(const Transport::PeerAddress& to,
                           System::PacketBufferHandle&& msg) override {
        // Copies the bytes, so the packet does not depend on the message buffer. Success is
        // returned even if the packet is dropped later, so the sender learns of a loss through the
        // missing acknowledgement.
        Packet p{mSelf, to, std::vector<uint8_t>(msg->Start(), msg->Start() + msg->DataLength())};
        // Copied here before the move below; the other order would record an emptied packet.
        mWire.sent.push_back(p);
        mWire.inFlight.push_back(std::move(p));
        return CHIP_NO_ERROR;
    }
    // Builds a new buffer from the stored bytes each time, so the same packet can be received
    // again as a replay.
    void Receive(const Packet& p) {
        HandleMessageReceived(
            p.from, System::PacketBufferHandle::NewWithData(p.bytes.data(), p.bytes.size()));
    }
    Transport::PeerAddress mSelfAddr() const { return mSelf; }

  private:
    Wire& mWire;
    Transport::PeerAddress mSelf;
};

struct Node {
    Node(Wire& wire, uint16_t port, System::Layer* layer)
        : address(Transport::PeerAddress::UDP(Inet::IPAddress::Loopback(), port)),
          transport(wire, address) {
        // Sessions come up before the exchanges that use them, and the destructor goes in reverse.
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_EQ(sessions.Init(&transport), CHIP_NO_ERROR);
        EXPECT_EQ(exchanges.Init(&sessions, layer), CHIP_NO_ERROR);
    }
    ~Node() {
        exchanges.Shutdown();
        sessions.Shutdown();
    }
    // Declared ahead of transport, whose initialiser reads it.
    Transport::PeerAddress address;
    FakeTransport transport;
    SessionManager sessions;
    ExchangeManager exchanges;
};

// Records what reaches it; optionally answers from inside the callback.
struct Recorder : ExchangeDelegate, UnsolicitedMessageHandler {
    std::vector<std::string> messages;
    int timeouts = 0;
    std::function<void(ExchangeContext*)> onMessage;

    CHIP_ERROR OnMessageReceived(ExchangeContext* ec, const PayloadHeader&,
                                 System::PacketBufferHandle&& payload) override {
        // The length is given explicitly, as Text sends no terminating zero.
        messages.emplace_back(reinterpret_cast<const char*>(payload->Start()),
                              payload->DataLength());
        if (onMessage)
            onMessage(ec);
        return CHIP_NO_ERROR;
    }
    void OnResponseTimeout(ExchangeContext*) override { ++timeouts; }
    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader&, Session*,
                                            ExchangeDelegate*& d) override {
        // The recorder becomes the delegate of the new exchange, so the message itself then
        // reaches OnMessageReceived.
        d = this;
        return CHIP_NO_ERROR;
    }
};

inline System::PacketBufferHandle Text(const std::string& s) {
    return System::PacketBufferHandle::NewWithData(s.data(), s.size());
}

class TwoNodes : public ::testing::Test {
  protected:
    void SetUp() override {
        Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
        // The clock and layer must be ready before the nodes, which receive the layer's address.
        System::Clock::Internal::SetSystemClock(&clock);
        ASSERT_EQ(layer.Init(), CHIP_NO_ERROR);
        a = std::make_unique<Node>(wire, 5540, &layer);
        b = std::make_unique<Node>(wire, 5541, &layer);
        SessionKeys keys;
        for (int i = 0; i < 16; ++i) {
            // The two directions get different keys, 00 to 0F and 80 to 8F, so mixing them up
            // would break decryption.
            keys.i2r[i] = static_cast<uint8_t>(i);
            keys.r2i[i] = static_cast<uint8_t>(0x80 + i);
            keys.attestationChallenge[i] = 0;
        }
        // Both calls describe one session from opposite ends: the paired numbers are swapped, the
        // flag is inverted and the keys are the same, so each node can read what the other sends.
        sa = a->sessions.CreateSecureSession(SecureSession::Type::kCASE, true, 1, 2, 0x1111, 0x2222,
                                             1, keys, b->address, {});
        sb = b->sessions.CreateSecureSession(SecureSession::Type::kCASE, false, 2, 1, 0x2222,
                                             0x1111, 1, keys, a->address, {});
        ASSERT_NE(sa, nullptr);
        ASSERT_NE(sb, nullptr);
        ASSERT_EQ(b->exchanges.RegisterUnsolicitedMessageHandlerForProtocol(kTestProtocol, &bRec),
                  CHIP_NO_ERROR);
    }
    void TearDown() override {
        // The nodes go first because their exchange managers were given the layer.
        a.reset();
        b.reset();
        layer.Shutdown();
    }

    // Delivers every packet in flight (and those they cause), dropping where told.
    void Pump(std::function<bool(const Packet&)> drop = nullptr) {
        while (!wire.inFlight.empty()) {
            // Copied and removed before delivery, because Receive may append replies to this same
            // queue.
            Packet p = wire.inFlight.front();
            wire.inFlight.pop_front();
            if (drop && drop(p))
                continue;
            (p.to == a->address ? a : b)->transport.Receive(p);
        }
    }
    void Advance(System::Clock::Milliseconds64 d) {
        // In small steps, so that timers fire in order and their output is delivered.
        for (auto t = System::Clock::Milliseconds64(0); t < d; t += 10ms) {
            // Time moves before the timers run. A duration that is not a multiple of 10 ms is
            // rounded up: 25 ms takes three steps, so 30 ms pass.
            clock.Advance(10ms);
            layer.HandleExpiredTimers();
            Pump(dropRule);
        }
    }
    // Counts from the record of sent packets, so dropped ones and retransmissions are included.
    size_t SentBy(const Node& n) const {
        size_t c = 0;
        for (const auto& p : wire.sent)
            c += p.from == n.address ? 1 : 0;
        return c;
    }

    // Clock, layer and wire are declared before the nodes that depend on them, so they are
    // destroyed later.
    System::Clock::MockClock clock;
    System::LayerImplTimerList layer;
    Wire wire;
    std::unique_ptr<Node> a, b;
    SecureSession *sa = nullptr, *sb = nullptr;
    Recorder aRec, bRec;
    // Left empty, it drops nothing, since Pump tests it before calling.
    std::function<bool(const Packet&)> dropRule;
};

}  // namespace chip::testing
