/*
 * Checks how a secure session ends when one node tells the other to close it. The fixture puts a
 * close handler on node a and lets b send status reports over the shared session; pumping the wire
 * and advancing the clock then delivers each report and its acknowledgement. The tests save the
 * local session id beforehand and look it up afterwards, so the session pointer is not
 * dereferenced once the session may be gone.
 */
#include "chip/secure_channel/close_session.h"
#include "chip/secure_channel/status_report.h"
#include "two_nodes.h"

namespace chip::testing {
namespace {

class CloseSessionTest : public TwoNodes {
  protected:
    void SetUp() override {
        TwoNodes::SetUp();
        ASSERT_EQ(handlerA.Init(&a->exchanges), CHIP_NO_ERROR);
    }
    void TearDown() override {
        // The handler was initialised on a's exchange manager, which the base teardown destroys,
        // so it has to go first.
        handlerA.Shutdown();
        TwoNodes::TearDown();
    }
    // A StatusReport from b to a over b's session.
    void SendReport(SecureChannel::GeneralStatusCode general, uint16_t code) {
        SecureChannel::StatusReport report;
        report.generalCode = general;
        report.protocolId = Protocols::kSecureChannel;
        report.protocolCode = code;
        ExchangeContext* ec = b->exchanges.NewContext(sb, &bRec);
        ASSERT_NE(ec, nullptr);
        ASSERT_EQ(ec->SendMessage(Protocols::kSecureChannel, 0x40, report.Encode()), CHIP_NO_ERROR);
        ec->Close();
    }
    SecureChannel::CloseSessionHandler handlerA;
};

TEST_F(CloseSessionTest, ThePeersCloseSessionEndsTheSessionOnceItIsAcknowledged) {
    const uint16_t id = sa->GetLocalSessionId();
    SendReport(SecureChannel::GeneralStatusCode::kSuccess,
               SecureChannel::kProtocolCodeCloseSession);
    Pump();
    Advance(300ms);
    EXPECT_EQ(a->sessions.FindSecureSessionByLocalId(id), nullptr);
}

TEST_F(CloseSessionTest, OtherStatusReportsLeaveTheSession) {
    const uint16_t id = sa->GetLocalSessionId();
    SendReport(SecureChannel::GeneralStatusCode::kBusy, SecureChannel::kProtocolCodeBusy);
    // The close code alone is not enough: paired with kFailure it must leave the session in place.
    SendReport(SecureChannel::GeneralStatusCode::kFailure,
               SecureChannel::kProtocolCodeCloseSession);
    Pump();
    Advance(300ms);
    EXPECT_EQ(a->sessions.FindSecureSessionByLocalId(id), sa);
}

TEST_F(CloseSessionTest, SendCloseSessionTellsThePeerWithoutWaitingForAnAnswer) {
    SecureChannel::CloseSessionHandler handlerB;
    ASSERT_EQ(handlerB.Init(&b->exchanges), CHIP_NO_ERROR);
    const uint16_t id = sb->GetLocalSessionId();
    ASSERT_EQ(SecureChannel::SendCloseSession(a->exchanges, *sa), CHIP_NO_ERROR);
    // This baseline comes before five seconds of timer steps, so a later retransmission by a would
    // raise the count.
    const size_t sent = SentBy(*a);
    Pump();
    Advance(5s);
    EXPECT_EQ(b->sessions.FindSecureSessionByLocalId(id), nullptr);
    EXPECT_EQ(SentBy(*a), sent);  // sent once: no retransmission is waiting
    EXPECT_EQ(a->exchanges.ActiveExchangeCount(), 0u);
    handlerB.Shutdown();
}

}  // namespace
}  // namespace chip::testing
