/*
 * Runs the passcode handshake between two test nodes, with the device waiting on node b and the
 * commissioner pairing from node a, and checks what each side's delegate was told. The fixture
 * derives a verifier from the passcode and puts the device into its waiting state; a test then
 * starts the commissioner, pumps packets and moves time on so that timers can run. Both handshakes
 * and their recorded outcomes live in the fixture, so a test with two attempts sees the results
 * add up. The last test uses no nodes and checks the byte layout of a serialized verifier.
 */
#include <gtest/gtest.h>

#include "chip/secure_channel/pase.h"
#include "two_nodes.h"

using namespace chip;
using namespace chip::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kPasscode = 20202021;
constexpr uint32_t kIterations = 1000;

// Keeps errors as a list and starts as a count, so a test can tell one report from two and from
// none. Nothing resets between attempts: errors of a first pairing are still there after a second.
struct Outcome : SessionEstablishmentDelegate {
    SecureSession* session = nullptr;
    int started = 0;
    std::vector<CHIP_ERROR> errors;
    void OnSessionEstablishmentStarted() override { ++started; }
    void OnSessionEstablishmentError(CHIP_ERROR e) override { errors.push_back(e); }
    void OnSessionEstablished(SecureSession* s) override { session = s; }
};

class Pase : public TwoNodes {
  protected:
    void SetUp() override {
        TwoNodes::SetUp();
        ASSERT_EQ(verifier.Generate(kPasscode, ByteSpan(salt), kIterations), CHIP_NO_ERROR);
        ASSERT_EQ(device.WaitForPairing(b->exchanges, verifier, kIterations, ByteSpan(salt), {},
                                        &deviceOutcome),
                  CHIP_NO_ERROR);
        // Counted once the device is waiting, so a session that waiting itself may hold is part of
        // the baseline. Later checks compare with this number, not with zero.
        sessionsBefore = b->sessions.CountSecureSessions();
    }
    void TearDown() override {
        device.Clear();
        commissioner.Clear();
        TwoNodes::TearDown();
    }
    size_t sessionsBefore = 0;
    // Makes one attempt against a device that must already be listening. A failing ASSERT here
    // returns from the helper only, so the caller carries on and has to check the outcomes itself.
    void RunPairing(uint32_t passcode) {
        ASSERT_EQ(commissioner.Pair(a->exchanges, b->address, passcode, {}, &commissionerOutcome),
                  CHIP_NO_ERROR);
        Pump();
        Advance(1000ms);
    }

    uint8_t salt[16] = {'S', 'P', 'A', 'K', 'E', '2', 'P', ' ',
                        'K', 'e', 'y', ' ', 'S', 'a', 'l', 't'};
    Spake2pVerifier verifier;
    PASESession device, commissioner;
    Outcome deviceOutcome, commissionerOutcome;
};

TEST_F(Pase, EstablishesMatchingSessionsThatCarryMessagesBothWays) {
    RunPairing(kPasscode);
    ASSERT_NE(deviceOutcome.session, nullptr);
    ASSERT_NE(commissionerOutcome.session, nullptr);
    EXPECT_EQ(deviceOutcome.started, 1);
    EXPECT_EQ(deviceOutcome.session->GetSecureSessionType(), SecureSession::Type::kPASE);
    EXPECT_EQ(deviceOutcome.session->GetPeerSessionId(),
              commissionerOutcome.session->GetLocalSessionId());
    EXPECT_EQ(0, memcmp(deviceOutcome.session->GetAttestationChallenge(),
                        commissionerOutcome.session->GetAttestationChallenge(), 16));

    bRec.onMessage = [](ExchangeContext* ec) {
        EXPECT_TRUE(ec->GetSession()->IsSecure());
        ASSERT_EQ(
            ec->SendMessage(kTestProtocol, 2, System::PacketBufferHandle::NewWithData("ok", 2)),
            CHIP_NO_ERROR);
    };
    ExchangeContext* ec = a->exchanges.NewContext(commissionerOutcome.session, &aRec);
    // Expecting a response keeps this exchange open after the send; without the flag "ok" would
    // find no exchange to arrive on.
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, System::PacketBufferHandle::NewWithData("hi", 2),
                              kSendFlagExpectResponse),
              CHIP_NO_ERROR);
    Pump();
    EXPECT_EQ(bRec.messages, std::vector<std::string>{"hi"});
    EXPECT_EQ(aRec.messages, std::vector<std::string>{"ok"});
    Advance(1000ms);
    EXPECT_EQ(a->exchanges.ActiveExchangeCount(), 0u);
    EXPECT_EQ(b->exchanges.ActiveExchangeCount(), 0u);
}

TEST_F(Pase, WrongPasscodeFailsBothSidesAndTheDeviceListensAgain) {
    RunPairing(kPasscode + 1);
    EXPECT_EQ(deviceOutcome.session, nullptr);
    EXPECT_EQ(commissionerOutcome.session, nullptr);
    // The commissioner sees the device's confirmation fail first and reports it.
    ASSERT_EQ(commissionerOutcome.errors.size(), 1u);
    EXPECT_EQ(commissionerOutcome.errors[0], CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    EXPECT_EQ(deviceOutcome.errors.size(), 1u);
    EXPECT_EQ(b->sessions.CountSecureSessions(), sessionsBefore);

    // There is no new WaitForPairing before this attempt, so the device must have gone back to
    // listening by itself. The error lists still hold the first attempt's entries.
    RunPairing(kPasscode);
    EXPECT_NE(deviceOutcome.session, nullptr);
    EXPECT_NE(commissionerOutcome.session, nullptr);
}

TEST_F(Pase, MalformedRequestIsAnsweredWithFailureAndChangesNothing) {
    UnauthenticatedSession* ua =
        a->sessions.FindOrCreateUnauthenticatedSession(b->address, 0x1234, false);
    struct Case {
        const char* name;
        std::vector<uint8_t> tlv;
    } cases[] = {
        {"not TLV", {0xFF, 0x00}},
        {"empty structure", {0x15, 0x18}},
        {"random too short", {0x15, 0x30, 0x01, 0x02, 0xAA, 0xBB, 0x18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire.sent.clear();
        ExchangeContext* ec = a->exchanges.NewContext(ua, &aRec);
        ASSERT_EQ(
            ec->SendMessage(Protocols::kSecureChannel,
                            static_cast<uint8_t>(SecureChannel::MsgType::PBKDFParamRequest),
                            System::PacketBufferHandle::NewWithData(c.tlv.data(), c.tlv.size()),
                            kSendFlagExpectResponse),
            CHIP_NO_ERROR);
        Pump();
        Advance(500ms);
        // The device answered with a StatusReport (besides acks) and made no session.
        ASSERT_EQ(aRec.messages.size(), 1u);
        SecureChannel::StatusReport report;
        ASSERT_EQ(report.Decode(ByteSpan(reinterpret_cast<const uint8_t*>(aRec.messages[0].data()),
                                         aRec.messages[0].size())),
                  CHIP_NO_ERROR);
        EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kFailure);
        EXPECT_EQ(report.protocolCode, SecureChannel::kProtocolCodeInvalidParam);
        // The recorder is shared by the cases: without this the second one would find two messages
        // and fail the check for one.
        aRec.messages.clear();
        EXPECT_EQ(b->sessions.CountSecureSessions(), sessionsBefore);
        EXPECT_EQ(deviceOutcome.started, 0);
    }
    RunPairing(kPasscode);
    EXPECT_NE(deviceOutcome.session, nullptr);
}

TEST_F(Pase, AbandonedHandshakeTimesOutAndFreesTheDevice) {
    // The commissioner vanishes after its first message.
    int fromA = 0;
    // The rule counts as it filters: fromA++ > 0 is false for the first packet from a (0 > 0) and
    // true from the second on (1 > 0), so just one gets through. Packets from b are not dropped.
    dropRule = [&](const Packet& p) { return p.from == a->address && fromA++ > 0; };
    ASSERT_EQ(commissioner.Pair(a->exchanges, b->address, kPasscode, {}, &commissionerOutcome),
              CHIP_NO_ERROR);
    Pump(dropRule);
    EXPECT_EQ(deviceOutcome.started, 1);
    Advance(PASESession::kStepTimeout + 1000ms);
    ASSERT_EQ(deviceOutcome.errors.size(), 1u);
    EXPECT_EQ(deviceOutcome.errors[0], CHIP_ERROR_TIMEOUT);
    dropRule = nullptr;
    commissioner.Clear();
    RunPairing(kPasscode);
    EXPECT_NE(deviceOutcome.session, nullptr);
}

// With 32 bytes for w0 and 65 for the point L the total is 97, and L begins at offset 32.
TEST(Spake2pVerifier, SerializesAsW0ThenL) {
    Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
    Spake2pVerifier v;
    const uint8_t salt[16] = {};
    ASSERT_EQ(v.Generate(kPasscode, ByteSpan(salt), kIterations), CHIP_NO_ERROR);
    uint8_t out[97];
    MutableByteSpan span(out);
    ASSERT_EQ(v.Serialize(span), CHIP_NO_ERROR);
    EXPECT_EQ(span.size(), 97u);
    EXPECT_EQ(out[32], 0x04);  // L is an uncompressed point
    Spake2pVerifier back;
    ASSERT_EQ(back.Deserialize(span), CHIP_NO_ERROR);
    // Comparing raw memory works while the verifier holds its values directly; a member with
    // padding or a pointer would need a comparison field by field.
    EXPECT_EQ(0, memcmp(&back, &v, sizeof(v)));
    EXPECT_EQ(back.Deserialize(ByteSpan(out, 96)), CHIP_ERROR_INVALID_ARGUMENT);
}

}  // namespace
