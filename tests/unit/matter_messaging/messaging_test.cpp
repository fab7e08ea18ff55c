/*
 * Exercises message exchanges between two nodes: acknowledgement, retransmission, timeouts,
 * duplicates and session expiry, plus the nonce layout and backoff arithmetic on their own. The
 * exchange tests send from a, then move packets with Pump or step the timers with Advance, which
 * also delivers what the timers send. Loss is set through dropRule, which Advance consults by
 * itself but Pump applies only when it is passed in. Results come from the recorders, packet
 * counts and whatever exchanges or unacknowledged entries are left.
 */
#include <gtest/gtest.h>

#include "two_nodes.h"

using namespace chip;
using namespace chip::Messaging;
using namespace chip::testing;
using namespace std::chrono_literals;

namespace {

using Messaging = TwoNodes;

TEST_F(Messaging, RequestAndPiggybackedReplyLeaveNothingPending) {
    bRec.onMessage = [](ExchangeContext* ec) {
        // Replying inside the callback gets the answer out before b acknowledges separately, so
        // the acknowledgement rides on pong instead of costing a packet.
        ASSERT_EQ(ec->SendMessage(kTestProtocol, 2, Text("pong")), CHIP_NO_ERROR);
    };
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    ASSERT_NE(ec, nullptr);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("ping"), kSendFlagExpectResponse),
              CHIP_NO_ERROR);
    Pump();
    EXPECT_EQ(bRec.messages, std::vector<std::string>{"ping"});
    EXPECT_EQ(aRec.messages, std::vector<std::string>{"pong"});
    // a acknowledges the reply on its own after the ack timeout; then both sides are idle.
    Advance(300ms);
    EXPECT_EQ(a->exchanges.GetReliableMessageMgr().EntryCount(), 0u);
    EXPECT_EQ(b->exchanges.GetReliableMessageMgr().EntryCount(), 0u);
    EXPECT_EQ(a->exchanges.ActiveExchangeCount(), 0u);
    EXPECT_EQ(b->exchanges.ActiveExchangeCount(), 0u);
    EXPECT_EQ(wire.sent.size(), 3u);  // ping, pong (carrying the ack), standalone ack
    Advance(5000ms);
    EXPECT_EQ(wire.sent.size(), 3u);
}

TEST_F(Messaging, LostMessageIsRetransmittedAndDeliveredOnce) {
    int dropped = 0;
    // The address test comes first, so the counter moves for a's packets alone: the first sees 0
    // and is dropped, the retransmission sees 1 and passes.
    dropRule = [&](const Packet& p) { return p.from == a->address && dropped++ == 0; };
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("hello")), CHIP_NO_ERROR);
    Pump(dropRule);
    EXPECT_TRUE(bRec.messages.empty());
    Advance(1000ms);
    EXPECT_EQ(bRec.messages, std::vector<std::string>{"hello"});
    EXPECT_EQ(SentBy(*a), 2u);
    EXPECT_EQ(a->exchanges.GetReliableMessageMgr().EntryCount(), 0u);
}

TEST_F(Messaging, LostAckMakesTheReceiverAckTheDuplicateWithoutRedelivery) {
    int acksDropped = 0;
    dropRule = [&](const Packet& p) { return p.from == b->address && acksDropped++ == 0; };
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("once")), CHIP_NO_ERROR);
    Pump(dropRule);
    // Leaves time for a to resend and b to acknowledge again; without an answer to the duplicate,
    // a would go on resending.
    Advance(2000ms);
    EXPECT_EQ(bRec.messages, std::vector<std::string>{"once"});
    EXPECT_EQ(SentBy(*a), 2u);  // one retransmission
    EXPECT_EQ(SentBy(*b), 2u);  // the lost standalone ack and the one for the duplicate
    EXPECT_EQ(a->exchanges.GetReliableMessageMgr().EntryCount(), 0u);
}

TEST_F(Messaging, UnansweredRequestTimesOutAfterFiveTransmissions) {
    // Retransmissions are lost too, so the sender has to give up by itself.
    dropRule = [&](const Packet& p) { return p.from == a->address; };
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("lost"), kSendFlagExpectResponse),
              CHIP_NO_ERROR);
    Pump(dropRule);
    Advance(20000ms);
    EXPECT_EQ(SentBy(*a), 5u);
    EXPECT_EQ(aRec.timeouts, 1);
    EXPECT_EQ(a->exchanges.ActiveExchangeCount(), 0u);
}

TEST_F(Messaging, ResponseTimeoutFiresWhenTheAnswerNeverComes) {
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    ec->SetResponseTimeout(1000ms);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("q"), kSendFlagExpectResponse), CHIP_NO_ERROR);
    // The request does arrive, but bRec has no onMessage, so nothing answers it. The checks then
    // bracket the limit: 900 ms is short of 1000, and 200 ms more makes 1100.
    Pump();
    bRec.messages.clear();
    Advance(900ms);
    EXPECT_EQ(aRec.timeouts, 0);
    Advance(200ms);
    EXPECT_EQ(aRec.timeouts, 1);
    EXPECT_EQ(a->exchanges.ActiveExchangeCount(), 0u);
}

TEST_F(Messaging, TamperedReplayedAndMisaddressedMessagesChangeNothing) {
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("first"), kSendFlagNoAutoRequestAck),
              CHIP_NO_ERROR);
    ASSERT_EQ(wire.inFlight.size(), 1u);
    const Packet original = wire.inFlight.front();
    wire.inFlight.clear();

    // Every single flipped bit, in the header or the ciphertext, makes the message fail.
    for (size_t i = 0; i < original.bytes.size(); i += 3) {
        Packet p = original;
        // Flips one bit in every third byte (0, 3, 6 and so on), each time on a fresh copy, so a
        // rejection comes from that single change.
        p.bytes[i] ^= 0x10;
        b->transport.Receive(p);
    }
    EXPECT_TRUE(bRec.messages.empty());
    EXPECT_EQ(b->exchanges.ActiveExchangeCount(), 0u);

    // The intact packet has to follow the damaged copies: had one of them been recorded as
    // received, this would count as a duplicate and not be delivered.
    b->transport.Receive(original);
    b->transport.Receive(original);  // replay: a duplicate, not delivered twice
    EXPECT_EQ(bRec.messages, std::vector<std::string>{"first"});

    Packet truncated = original;
    truncated.bytes.resize(10);
    b->transport.Receive(truncated);
    EXPECT_EQ(bRec.messages.size(), 1u);
}

TEST_F(Messaging, UnsolicitedMessageWithoutHandlerIsStillAcknowledged) {
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    // The fixture registers b's handler for kTestProtocol, so 0x7777 finds none. Without an
    // acknowledgement a would keep retransmitting a message nobody takes.
    ASSERT_EQ(ec->SendMessage(0x7777, 1, Text("nobody")), CHIP_NO_ERROR);
    Pump();
    EXPECT_TRUE(bRec.messages.empty());
    EXPECT_EQ(SentBy(*b), 1u);  // the standalone ack
    EXPECT_EQ(a->exchanges.GetReliableMessageMgr().EntryCount(), 0u);
    EXPECT_EQ(b->exchanges.ActiveExchangeCount(), 0u);
}

TEST_F(Messaging, ExpiringASessionReleasesItsExchanges) {
    ExchangeContext* ec = a->exchanges.NewContext(sa, &aRec);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("x"), kSendFlagExpectResponse), CHIP_NO_ERROR);
    // Nothing has been pumped and the clock has not moved: the timeout is reported inside this
    // call, and the exchange and its retransmission entry go with it.
    a->sessions.ExpireSession(sa);
    EXPECT_EQ(aRec.timeouts, 1);
    EXPECT_EQ(a->exchanges.ActiveExchangeCount(), 0u);
    EXPECT_EQ(a->exchanges.GetReliableMessageMgr().EntryCount(), 0u);
}

TEST_F(Messaging, UnsecuredMessagesReachTheResponderAndRepliesFindTheInitiator) {
    // The initiator names itself with an ephemeral node id; the responder answers to it.
    UnauthenticatedSession* ua =
        a->sessions.FindOrCreateUnauthenticatedSession(b->address, 0xABCDEF, false);
    bRec.onMessage = [](ExchangeContext* ec) {
        // The test sets up no unsecured session on b; the incoming message brings one about, and
        // replying on the same exchange takes the answer back to a.
        EXPECT_FALSE(ec->GetSession()->IsSecure());
        ASSERT_EQ(ec->SendMessage(kTestProtocol, 2, Text("r")), CHIP_NO_ERROR);
    };
    ExchangeContext* ec = a->exchanges.NewContext(ua, &aRec);
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, Text("u"), kSendFlagExpectResponse), CHIP_NO_ERROR);
    Pump();
    EXPECT_EQ(bRec.messages, std::vector<std::string>{"u"});
    EXPECT_EQ(aRec.messages, std::vector<std::string>{"r"});
}

TEST(MessageNonce, IsFlagsCounterAndSenderLittleEndian) {
    uint8_t nonce[13];
    // One flags byte, four counter bytes and eight sender bytes make 13. With the lowest byte
    // first, 0x04030201 becomes 01 02 03 04 and the sender id becomes 05 up to 0C.
    BuildMessageNonce(0x01, 0x04030201, 0x0C0B0A0908070605, nonce);
    const uint8_t expected[13] = {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                  0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    EXPECT_EQ(0, memcmp(nonce, expected, 13));
}

TEST(MrpBackoff, GrowsByOnePointSixAfterTheSecondTransmission) {
    const System::Clock::Timeout base(300);
    // The 300 ms base gains 10 % to give 330. Transmissions 1 and 2 share that, then each step
    // multiplies by 1.6: 528, then 844.8, which is cut to 844.
    EXPECT_EQ(ReliableMessageMgr::GetBackoff(base, 1, false).count(), 330u);
    EXPECT_EQ(ReliableMessageMgr::GetBackoff(base, 2, false).count(), 330u);
    EXPECT_EQ(ReliableMessageMgr::GetBackoff(base, 3, false).count(), 528u);
    EXPECT_EQ(ReliableMessageMgr::GetBackoff(base, 4, false).count(), 844u);
    // Jitter draws random numbers, and this test has no fixture to install a source.
    Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
    for (int i = 0; i < 20; ++i) {
        const auto t = ReliableMessageMgr::GetBackoff(base, 1, true).count();
        EXPECT_GE(t, 330u);
        // 330 times 1.25 is 412.5, cut to 412.
        EXPECT_LE(t, 412u);  // at most 25 % jitter
    }
}

}  // namespace
