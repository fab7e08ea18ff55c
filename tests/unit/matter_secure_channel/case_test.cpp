/*
 * Runs CASE handshakes between an initiator on node a and a responder on node b, using a small
 * fabric that the fixture issues itself. SetUp goes from root key to root certificate to group key
 * to the two members, then starts the responder listening. A test may alter the controller's
 * credentials, calls Run for one attempt and reads what the two Outcome objects recorded.
 * Malformed first messages are sent by hand, without the initiator. The last test needs no fixture
 * and checks a key derivation against known values.
 */
#include <gtest/gtest.h>

#include "cert_builder.h"
#include "chip/secure_channel/case.h"
#include "two_nodes.h"

using namespace chip;
using namespace chip::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kFabricId = 0xFAB000000000001D;
// The two ids differ, so a session that mixed up its local and peer ids would fail the checks.
constexpr NodeId kDeviceNode = 0x1111;
constexpr NodeId kControllerNode = 0x2222;

// Records what one side of the handshake reports. Errors are kept in a list so that a test can
// require exactly one report, and results stay from one Run to the next.
struct Outcome : SessionEstablishmentDelegate {
    SecureSession* session = nullptr;
    std::vector<CHIP_ERROR> errors;
    void OnSessionEstablishmentError(CHIP_ERROR e) override { errors.push_back(e); }
    void OnSessionEstablished(SecureSession* s) override { session = s; }
};

// A node's keystore reduced to signing with one known key (the handshake only signs).
struct OneKeyKeystore : Crypto::OperationalKeystore {
    Crypto::P256Keypair key;
    FabricIndex index = 1;
    bool HasPendingOpKeypair() const override { return false; }
    bool HasOpKeypairForFabric(FabricIndex i) const override { return i == index; }
    // The operations that would change keys return an error, so a handshake that came to need one
    // would fail visibly.
    CHIP_ERROR NewOpKeypairForFabric(FabricIndex, MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR ActivateOpKeypairForFabric(FabricIndex, const Crypto::P256PublicKey&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR CommitOpKeypairForFabric(FabricIndex) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    void RevertPendingKeypair() override {}
    CHIP_ERROR RemoveOpKeypairForFabric(FabricIndex) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR SignWithOpKeypair(FabricIndex i, ByteSpan msg, MutableByteSpan& out) const override {
        // The index has to match the fabricIndex that MakeMember assigns, which is 1 on both
        // sides; otherwise signing fails and so does the handshake.
        VerifyOrReturnError(i == index, CHIP_ERROR_INVALID_FABRIC_INDEX);
        ReturnErrorOnFailure(key.ECDSA_sign_msg(msg.data(), msg.size(), out.data(), out.size()));
        // A P-256 signature is two 32-byte numbers, 64 bytes in all. The caller may offer a larger
        // buffer, so the span is cut to what was written.
        out.reduce_size(64);
        return CHIP_NO_ERROR;
    }
};

// One node's membership of the fabric.
struct Member {
    OneKeyKeystore keystore;
    // Another name for the key inside this member's own keystore, so the certificate is issued for
    // the same key that signs.
    Crypto::P256Keypair& key = keystore.key;
    std::vector<uint8_t> noc;
    // Holds spans and a pointer into this same Member, so a Member must stay in place once
    // MakeMember has filled it.
    CASEFabric fabric;
};

// Offers the responder a single fabric, whatever slot is asked for. The pointer is null until
// SetUp aims it at the device's fabric, which must outlive the listening.
struct OneFabric : CASEFabricSource {
    const CASEFabric* fabric = nullptr;
    size_t CaseFabricSlotCount() const override { return 1; }
    const CASEFabric* GetCaseFabric(size_t) const override { return fabric; }
};

class Case : public TwoNodes {
  protected:
    void SetUp() override {
        TwoNodes::SetUp();
        ASSERT_EQ(rootKey.Initialize(), CHIP_NO_ERROR);
        // The root's own key is both the subject and the signer, which makes this the self-signed
        // top of the chain.
        rcac = IssueCert({}, rootKey.Pubkey(), rootKey);
        uint8_t cfid[kCompressedFabricIdLength];
        // The group key is derived from the epoch key and this compressed id, which in turn
        // depends on the root key and fabric id. All of it must come before MakeMember, which
        // copies the finished ipk.
        ASSERT_EQ(ComputeCompressedFabricId(rootKeyBytes(), kFabricId, cfid), CHIP_NO_ERROR);
        const uint8_t epochKey[16] = {0x4a, 0x71, 0xcd, 0xd7, 0xb2, 0xa3, 0xca, 0x90,
                                      0x24, 0xf9, 0x6f, 0x3c, 0x96, 0xa1, 0x9d, 0xee};
        ASSERT_EQ(DeriveOperationalIPK(ByteSpan(epochKey), cfid, ipk), CHIP_NO_ERROR);
        MakeMember(device, kDeviceNode, 0);
        // Only the controller gets a nonzero tag; the first test reads it back from the device's
        // session.
        MakeMember(controller, kControllerNode, 0xABCD0001);
        deviceFabrics.fabric = &device.fabric;
        ASSERT_EQ(responder.ListenForSessionEstablishment(b->exchanges, &deviceFabrics, {},
                                                          &deviceOutcome),
                  CHIP_NO_ERROR);
    }
    // The handshakes are cleared while the exchanges, fabrics and outcomes they were given still
    // exist, and before the base class takes the nodes down.
    void TearDown() override {
        responder.Clear();
        initiator.Clear();
        TwoNodes::TearDown();
    }
    // Views the public key as an array of fixed size without copying it. The 65 bytes are an
    // uncompressed P-256 point: one prefix byte and two 32-byte coordinates. The reference is
    // valid as long as rootKey is.
    const uint8_t (&rootKeyBytes())[65] {
        return *reinterpret_cast<const uint8_t(*)[65]>(rootKey.Pubkey().ConstBytes());
    }
    // Makes the member's key, has the root sign a node certificate for it and fills in the fabric
    // entry. The key must exist before the certificate is issued. A failed ASSERT here ends this
    // helper but not SetUp.
    void MakeMember(Member& m, NodeId node, uint32_t cat) {
        ASSERT_EQ(m.key.Initialize(), CHIP_NO_ERROR);
        CertSpec spec;
        spec.kind = CertSpec::Kind::kNode;
        spec.subjectId = node;
        spec.fabricId = kFabricId;
        spec.cat = cat;
        m.noc = IssueCert(spec, m.key.Pubkey(), rootKey);
        m.fabric.fabricIndex = 1;
        m.fabric.fabricId = kFabricId;
        m.fabric.nodeId = node;
        memcpy(m.fabric.rootPublicKey, rootKey.Pubkey().ConstBytes(), 65);
        memcpy(m.fabric.operationalIPK, ipk, sizeof(ipk));
        // The certificates are referred to, not copied, so rcac and m.noc must not be reassigned
        // without setting these spans again.
        m.fabric.rcac = ByteSpan(rcac.data(), rcac.size());
        m.fabric.noc = ByteSpan(m.noc.data(), m.noc.size());
        m.fabric.operationalKeystore = &m.keystore;
    }
    // Makes one attempt from a to b and plays it to its end. The message goes to b's address
    // whatever the target is, so a wrong target still reaches the device and is judged there.
    void Run(NodeId target) {
        ASSERT_EQ(initiator.EstablishSession(a->exchanges, &controller.fabric, b->address, target,
                                             {}, &controllerOutcome),
                  CHIP_NO_ERROR);
        Pump();
        // Moves the time on by a second after the messages are delivered, so that timers due by
        // then can run before the test looks at the outcomes.
        Advance(1000ms);
    }

    Crypto::P256Keypair rootKey;
    std::vector<uint8_t> rcac;
    uint8_t ipk[kIPKLength];
    Member device, controller;
    OneFabric deviceFabrics;
    CASESession responder, initiator;
    Outcome deviceOutcome, controllerOutcome;
};

TEST_F(Case, EstablishesSessionBoundToBothNodeIdsAndTheFabric) {
    Run(kDeviceNode);
    ASSERT_NE(deviceOutcome.session, nullptr);
    ASSERT_NE(controllerOutcome.session, nullptr);
    SecureSession* s = deviceOutcome.session;
    EXPECT_EQ(s->GetSecureSessionType(), SecureSession::Type::kCASE);
    // The device's view mirrors the controller's: its peer is 0x2222 and its local id 0x1111.
    EXPECT_EQ(s->GetPeerNodeId(), kControllerNode);
    EXPECT_EQ(s->GetLocalNodeId(), kDeviceNode);
    EXPECT_EQ(s->GetFabricIndex(), 1);
    EXPECT_EQ(s->GetCaseAuthTag(0), 0xABCD0001u);
    EXPECT_EQ(controllerOutcome.session->GetPeerNodeId(), kDeviceNode);

    // The session's nonces carry the node ids: traffic both ways proves the keys and ids agree.
    bRec.onMessage = [](ExchangeContext* ec) {
        ASSERT_EQ(
            ec->SendMessage(kTestProtocol, 2, System::PacketBufferHandle::NewWithData("b", 1)),
            CHIP_NO_ERROR);
    };
    ExchangeContext* ec = a->exchanges.NewContext(controllerOutcome.session, &aRec);
    // Expecting a response keeps the exchange open, so the device's "b" can reach aRec on it.
    ASSERT_EQ(ec->SendMessage(kTestProtocol, 1, System::PacketBufferHandle::NewWithData("a", 1),
                              kSendFlagExpectResponse),
              CHIP_NO_ERROR);
    Pump();
    EXPECT_EQ(bRec.messages, std::vector<std::string>{"a"});
    EXPECT_EQ(aRec.messages, std::vector<std::string>{"b"});
}

TEST_F(Case, UnknownDestinationIsAnsweredWithNoSharedRoot) {
    Run(0x9999);  // a node id that is not the device's
    EXPECT_EQ(deviceOutcome.session, nullptr);
    EXPECT_EQ(controllerOutcome.session, nullptr);
    ASSERT_EQ(deviceOutcome.errors.size(), 1u);
    // The initiator's first message identifies its destination by a value computed over the root
    // key, fabric id and node id. With 0x9999 in place of 0x1111 the device finds no fabric that
    // matches.
    EXPECT_EQ(deviceOutcome.errors[0], CHIP_ERROR_KEY_NOT_FOUND);
    EXPECT_EQ(controllerOutcome.errors.size(), 1u);
    // The device still answers a correct attempt.
    Run(kDeviceNode);
    // The outcome still holds the error from the first attempt, so this looks at the session
    // alone.
    EXPECT_NE(deviceOutcome.session, nullptr);
}

TEST_F(Case, InitiatorFromAnotherRootIsRejected) {
    // Same fabric id and IPK, but a certificate chain the device does not trust.
    Crypto::P256Keypair otherRoot;
    ASSERT_EQ(otherRoot.Initialize(), CHIP_NO_ERROR);
    CertSpec spec;
    spec.kind = CertSpec::Kind::kNode;
    spec.subjectId = kControllerNode;
    spec.fabricId = kFabricId;
    // The controller's root key, fabric id and group key stay as they were, so the device still
    // recognises itself as the destination. Just the signer of this certificate differs, which
    // moves the refusal to the check of the chain.
    controller.noc = IssueCert(spec, controller.key.Pubkey(), otherRoot);
    // The assignment above may have freed the old bytes, so the span has to be pointed at the new
    // ones.
    controller.fabric.noc = ByteSpan(controller.noc.data(), controller.noc.size());
    Run(kDeviceNode);
    EXPECT_EQ(deviceOutcome.session, nullptr);
    EXPECT_EQ(controllerOutcome.session, nullptr);
    EXPECT_EQ(deviceOutcome.errors.size(), 1u);
}

// Sigma1 bodies the device cannot use: answered with a failure StatusReport, no session, and
// the device still takes the next correct attempt.
TEST_F(Case, MalformedSigma1IsAnsweredWithInvalidParameterAndChangesNothing) {
    struct Body {
        const char* name;
        std::vector<uint8_t> tlv;
    } bodies[] = {
        {"not TLV", {0xFF, 0x00}},
        {"empty structure", {0x15, 0x18}},
        {"initiator random too short", {0x15, 0x30, 0x01, 0x02, 0xAA, 0xBB, 0x18}},
        {"unterminated structure", {0x15, 0x30, 0x01, 0x20}},
    };
    // A baseline instead of zero, since the count may include entries that were there before the
    // first bad message.
    const size_t sessionsBefore = b->sessions.CountSecureSessions();
    for (const auto& c : bodies) {
        SCOPED_TRACE(c.name);
        // A plain unauthenticated session lets the test send raw bytes as a Sigma1, which the
        // initiator object would not produce.
        UnauthenticatedSession* ua =
            a->sessions.FindOrCreateUnauthenticatedSession(b->address, 0x4321, false);
        ExchangeContext* ec = a->exchanges.NewContext(ua, &aRec);
        ASSERT_EQ(
            ec->SendMessage(Protocols::kSecureChannel,
                            static_cast<uint8_t>(SecureChannel::MsgType::CASE_Sigma1),
                            System::PacketBufferHandle::NewWithData(c.tlv.data(), c.tlv.size()),
                            kSendFlagExpectResponse),
            CHIP_NO_ERROR);
        Pump();
        Advance(500ms);
        ASSERT_EQ(aRec.messages.size(), 1u);
        SecureChannel::StatusReport report;
        ASSERT_EQ(report.Decode(ByteSpan(reinterpret_cast<const uint8_t*>(aRec.messages[0].data()),
                                         aRec.messages[0].size())),
                  CHIP_NO_ERROR);
        EXPECT_EQ(report.generalCode, SecureChannel::GeneralStatusCode::kFailure);
        EXPECT_EQ(report.protocolCode, SecureChannel::kProtocolCodeInvalidParam);
        // Emptied so that in the next round a single message at index 0 is the answer to that
        // round's body.
        aRec.messages.clear();
        // Checked after every body, so a session entry left behind by a failed attempt is tied to
        // the case that caused it.
        EXPECT_EQ(b->sessions.CountSecureSessions(), sessionsBefore);
        EXPECT_EQ(deviceOutcome.session, nullptr);
    }
    Run(kDeviceNode);
    EXPECT_NE(deviceOutcome.session, nullptr);
}

TEST(CaseKeys, CompressedFabricIdMatchesThePublishedExample) {
    // The example of the compressed fabric identifier derivation: root public key and fabric id
    // 0x2906C908D115D362 give 87E1B004E235A130.
    const uint8_t root[65] = {0x04, 0x4a, 0x9f, 0x42, 0xb1, 0xca, 0x48, 0x40, 0xd3, 0x72, 0x92,
                              0xbb, 0xc7, 0xf6, 0xa7, 0xe1, 0x1e, 0x22, 0x20, 0x0c, 0x97, 0x6f,
                              0xc9, 0x00, 0xdb, 0xc9, 0x8a, 0x7a, 0x38, 0x3a, 0x64, 0x1c, 0xb8,
                              0x25, 0x4a, 0x2e, 0x56, 0xd4, 0xe2, 0x95, 0xa8, 0x47, 0x94, 0x3b,
                              0x4e, 0x38, 0x97, 0xc4, 0xa7, 0x73, 0xe9, 0x30, 0x27, 0x7b, 0x4d,
                              0x9f, 0xbe, 0xde, 0x8a, 0x05, 0x26, 0x86, 0xbf, 0xac, 0xfa};
    uint8_t out[8];
    ASSERT_EQ(ComputeCompressedFabricId(root, 0x2906C908D115D362, out), CHIP_NO_ERROR);
    // The id is compared as bytes with the most significant first: 0x87E1B004E235A130 begins with
    // 0x87.
    const uint8_t expected[8] = {0x87, 0xe1, 0xb0, 0x04, 0xe2, 0x35, 0xa1, 0x30};
    EXPECT_EQ(0, memcmp(out, expected, 8));
}

}  // namespace
