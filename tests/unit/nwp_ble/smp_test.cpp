// The responder through whole pairings, with a central written here from the toolbox and
// mbedTLS: what the central computes must match what the responder sends.
#include "smp.h"

#include <gtest/gtest.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>

#include <algorithm>
#include <random>

namespace vesk_nwp::ble {
namespace {

using namespace smp;
using Bytes = std::vector<uint8_t>;

// Pairing PDUs carry values least significant octet first, while f4, f5 and f6 take them most
// significant first, so values cross over here. It reads N bytes from p without a check: the PDU
// must be long enough beyond the offset passed in.
template <size_t N>
std::array<uint8_t, N> Reversed(const uint8_t* p) {
    std::array<uint8_t, N> out;
    std::reverse_copy(p, p + N, out.begin());
    return out;
}

// Appends to what is already there, so a PDU starts with its code and its fields follow in the
// order of the calls.
template <size_t N>
void PutReversed(Bytes& out, const std::array<uint8_t, N>& v) {
    out.insert(out.end(), v.rbegin(), v.rend());
}

// The central and the responder both draw from this one generator. With the fixed seed, keys and
// nonces repeat from run to run as long as the same tests run in the same order.
std::mt19937 gRandom(1234);
void Fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(gRandom());
}
// The shape mbedTLS wants for a random source; returning 0 reports success.
int FillRng(void*, unsigned char* out, size_t n) {
    Fill(out, n);
    return 0;
}

// Puts the type octet first, then the address from its most significant octet down: type 1 with 11
// 22 33 44 55 C6 becomes 01 C6 55 44 33 22 11.
Address56 A56(const BleAddress& a) {
    Address56 out;
    out[0] = a.type;
    for (int i = 0; i < 6; ++i)
        out[1 + i] = a.bytes[5 - i];
    return out;
}

// The central's side of one pairing.
struct Central {
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    Coord256 x{}, y{};
    Key128 nonce{}, macKey{}, ltk{};
    Central() {
        mbedtls_ecp_group_init(&group);
        mbedtls_mpi_init(&d);
        mbedtls_ecp_point_init(&q);
        mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function, which a
        // constructor does not allow.
        EXPECT_EQ(mbedtls_ecp_gen_keypair(&group, &d, &q, FillRng, nullptr), 0);
        // mbedTLS writes big-endian and pads with leading zeros to 32 bytes, so x and y are
        // already in the order that f4 takes.
        mbedtls_mpi_write_binary(&q.X, x.data(), 32);
        mbedtls_mpi_write_binary(&q.Y, y.data(), 32);
        Fill(nonce.data(), 16);
    }
    // A Central must not be copied: the mbedTLS members own heap memory through pointers, and the
    // destructors of both copies would free it.
    ~Central() {
        mbedtls_ecp_group_free(&group);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_point_free(&q);
    }
    // One code octet, then X and Y of 32 octets each: 65 in all, the same layout that is read back
    // from the responder's key.
    Bytes PublicKey() const {
        Bytes pdu = {kPairingPublicKey};
        PutReversed(pdu, x);
        PutReversed(pdu, y);
        return pdu;
    }
    // Multiplies the responder's public point by the private d and returns the X coordinate of the
    // result, most significant octet first as f5 takes it.
    Coord256 Shared(const Coord256& px, const Coord256& py) {
        mbedtls_ecp_point p;
        mbedtls_mpi z;
        mbedtls_ecp_point_init(&p);
        mbedtls_mpi_init(&z);
        mbedtls_mpi_read_binary(&p.X, px.data(), 32);
        mbedtls_mpi_read_binary(&p.Y, py.data(), 32);
        // Z = 1 marks X and Y as plain affine coordinates; the point is not usable with the zero
        // that init leaves there.
        mbedtls_mpi_lset(&p.Z, 1);
        EXPECT_EQ(mbedtls_ecdh_compute_shared(&group, &z, &p, &d, FillRng, nullptr), 0);
        Coord256 out{};
        mbedtls_mpi_write_binary(&z, out.data(), 32);
        mbedtls_ecp_point_free(&p);
        mbedtls_mpi_free(&z);
        return out;
    }
};

class SmpTest : public ::testing::Test {
  protected:
    SmpTest() {
        local.type = 1;
        // Stored least significant octet first. The last one, 0xC6, begins with the bits 11, which
        // mark a static random address; 0x46 in the peer's begins with 01, which marks a
        // resolvable one.
        const uint8_t l[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
        std::copy(l, l + 6, local.bytes);
        peer.type = 1;
        const uint8_t p[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x46};  // a resolvable private one
        std::copy(p, p + 6, peer.bytes);
        identity = local;
        localIrk.fill(0x3C);
        // The callback appends to sent while handle() or respond() is running, so a test can take
        // the answers as soon as either returns.
        responder =
            std::make_unique<SmpResponder>([this](const Bytes& pdu) { sent.push_back(pdu); }, Fill,
                                           local, peer, identity, localIrk);
    }
    void Send(const Bytes& pdu) { responder->handle(pdu.data(), pdu.size()); }
    // Hands out the oldest PDU not yet taken, so tests must take them in the order sent. With none
    // left it records a failure and returns an empty one.
    Bytes Take() {
        EXPECT_FALSE(sent.empty());
        if (sent.empty())
            return {};
        Bytes front = sent.front();
        sent.erase(sent.begin());
        return front;
    }
    // Runs a pairing up to the responder's DH key check; true when every value checked out.
    void PairUpToEncryption(const Bytes& request) {
        // The request is only held at first: the Pairing Response comes out of respond(), once the
        // application has decided.
        Send(request);
        // A failed ASSERT leaves only this function, not the test that called it, so one fault
        // here can bring further failures after it.
        ASSERT_TRUE(responder->request_waiting());
        ASSERT_TRUE(responder->respond(kIoNoInputNoOutput, true));
        const Bytes response = Take();
        ASSERT_EQ(response.size(), 7u);
        ASSERT_EQ(response[0], kPairingResponse);
        Send(central.PublicKey());
        const Bytes key = Take();
        ASSERT_EQ(key.size(), 65u);
        // After the code octet, X takes octets 1 to 32 and Y takes 33 to 64.
        const Coord256 px = Reversed<32>(key.data() + 1), py = Reversed<32>(key.data() + 33);
        // The confirm value follows the responder's key without another PDU from the central. It
        // has to be out before the central's nonce is sent.
        const Bytes confirm = Take();
        ASSERT_EQ(confirm[0], kPairingConfirm);
        Bytes random = {kPairingRandom};
        PutReversed(random, central.nonce);
        Send(random);
        const Bytes theirRandom = Take();
        ASSERT_EQ(theirRandom[0], kPairingRandom);
        const Key128 nb = Reversed<16>(theirRandom.data() + 1);
        // The responder committed to its nonce before it saw ours.
        EXPECT_EQ(Reversed<16>(confirm.data() + 1), f4(px, central.x, nb, 0));
        // Both sides must give the central's nonce and address first, or their keys differ. The
        // names are the responder's: peer is the central and local is the responder.
        const F5Keys keys = f5(central.Shared(px, py), central.nonce, nb, A56(peer), A56(local));
        central.macKey = keys.mac_key;
        central.ltk = keys.ltk;
        // f6 takes the authentication requirements, the OOB flag and the IO capability in that
        // order, the reverse of octets 1 to 3 in the PDU. A request starting with code, 3, 0, auth
        // gives {auth, 0, 3}.
        const std::array<uint8_t, 3> ioA = {request[3], request[2], request[1]};
        const std::array<uint8_t, 3> ioB = {response[3], response[2], response[1]};
        Bytes check = {kPairingDhKeyCheck};
        PutReversed(check,
                    f6(keys.mac_key, central.nonce, nb, Key128{}, ioA, A56(peer), A56(local)));
        Send(check);
        const Bytes theirCheck = Take();
        ASSERT_EQ(theirCheck[0], kPairingDhKeyCheck);
        // The same function with the roles exchanged: the responder's nonce, capabilities and
        // address now come first.
        EXPECT_EQ(Reversed<16>(theirCheck.data() + 1),
                  f6(keys.mac_key, nb, central.nonce, Key128{}, ioB, A56(local), A56(peer)));
        ASSERT_TRUE(responder->pairing_ltk().has_value());
        // The LTK can be read before on_encrypted(), since encryption has to start with it. It is
        // held least significant octet first, the reverse of what f5 returns.
        EXPECT_EQ(*responder->pairing_ltk(), Reversed<16>(keys.ltk.data()));
    }

    BleAddress local, peer, identity;
    Key128 localIrk{};
    // The responder's callback writes here through this. Members are destroyed in reverse order,
    // so declaring it before the responder lets it outlive the callback.
    std::vector<Bytes> sent;
    std::unique_ptr<SmpResponder> responder;
    Central central;
};

constexpr uint8_t kScBondMitm = kAuthSc | kAuthBonding | kAuthMitm;

TEST_F(SmpTest, JustWorksPairingAgreesOnTheLtkAndExchangesIdentities) {
    // After the code come IO capability, OOB flag, authentication requirements, largest key size,
    // and the keys the central and the responder would distribute. kKeyEnc leads to no PDU from
    // the central below, as the LTK is derived on both sides.
    PairUpToEncryption({kPairingRequest, kIoNoInputNoOutput, 0, kScBondMitm, 16, kKeyId | kKeyEnc,
                        kKeyId | kKeyEnc});
    responder->on_encrypted();
    // Ours first: the IRK and the identity address.
    EXPECT_EQ(Take(), (Bytes{kIdentityInformation, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C,
                             0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C}));
    EXPECT_EQ(Take(), (Bytes{kIdentityAddressInformation, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0xC6}));
    // Having sent its own keys is not enough: the responder still waits for the IRK and identity
    // address that the central agreed to send.
    EXPECT_FALSE(responder->complete());
    Bytes irk = {kIdentityInformation};
    for (int i = 0; i < 16; ++i)
        irk.push_back(static_cast<uint8_t>(i + 1));
    Send(irk);
    Send({kIdentityAddressInformation, 0, 1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(responder->complete());
    const SmpKeys& keys = responder->keys();
    EXPECT_TRUE(keys.bonding);
    EXPECT_TRUE(keys.peer_irk_present);
    // The peer's IRK and address are kept in the order received: the first IRK octet is 1 and the
    // last address octet is 6.
    EXPECT_EQ(keys.peer_irk[0], 1);
    EXPECT_EQ(keys.peer_identity.type, 0);
    EXPECT_EQ(keys.peer_identity.bytes[5], 6);
    EXPECT_EQ(keys.ltk, Reversed<16>(central.ltk.data()));
}

TEST_F(SmpTest, WithoutAnIdentityKeyTheConnectionAddressStandsForThePeer) {
    PairUpToEncryption({kPairingRequest, 0x04, 0, kAuthSc | kAuthBonding, 16, 0, 0});
    // Both key fields of the request were 0, so there is nothing to wait for and the pairing
    // completes within this call.
    responder->on_encrypted();
    EXPECT_TRUE(sent.empty());  // nothing to distribute
    ASSERT_TRUE(responder->complete());
    EXPECT_TRUE(responder->keys().peer_identity == peer);
    EXPECT_FALSE(responder->keys().peer_irk_present);
}

TEST_F(SmpTest, WithoutBondingNoKeysAreAskedForOrGivenAndNoneAreReportedForKeeping) {
    // The key fields ask for everything, but the authentication octet lacks kAuthBonding, and that
    // alone holds back the identity.
    PairUpToEncryption(
        {kPairingRequest, kIoNoInputNoOutput, 0, kAuthSc, 16, kKeyId | kKeyEnc, kKeyId | kKeyEnc});
    responder->on_encrypted();
    EXPECT_TRUE(sent.empty()) << "no identity goes out";
    ASSERT_TRUE(responder->complete());
    EXPECT_FALSE(responder->keys().bonding);
}

TEST_F(SmpTest, RequestsThatCannotBeMetAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        Bytes request;
        uint8_t reason;
    };
    // Each request has a single fault: the first lacks kAuthSc, and the second has it but offers a
    // 7-octet key.
    const Case cases[] = {
        {"legacy pairing",
         {kPairingRequest, 3, 0, kAuthBonding, 16, 2, 2},
         kAuthenticationRequirements},
        {"short key", {kPairingRequest, 3, 0, kScBondMitm, 7, 2, 2}, kEncryptionKeySize},
    };
    for (const Case& c : cases) {
        SmpResponder r([this](const Bytes& pdu) { sent.push_back(pdu); }, Fill, local, peer,
                       identity, localIrk);
        sent.clear();
        r.handle(c.request.data(), c.request.size());
        // respond() returns true even when what it sends is a refusal, so its result does not tell
        // whether the pairing goes on.
        ASSERT_TRUE(r.respond(kIoNoInputNoOutput, true)) << c.what;
        EXPECT_EQ(sent, std::vector<Bytes>{(Bytes{kPairingFailed, c.reason})}) << c.what;
        EXPECT_TRUE(r.failed());
    }
}

TEST_F(SmpTest, AWrongDhKeyCheckFailsThePairingAndGivesNoKey) {
    Send({kPairingRequest, 3, 0, kScBondMitm, 16, 2, 2});
    responder->respond(kIoNoInputNoOutput, true);
    Send(central.PublicKey());
    sent.clear();
    Bytes random = {kPairingRandom};
    PutReversed(random, central.nonce);
    Send(random);
    sent.clear();
    // A code and 16 octets is the right length, so the refusal comes from the value and not from
    // the size.
    Bytes check(17, 0x77);
    check[0] = kPairingDhKeyCheck;
    Send(check);
    EXPECT_EQ(Take(), (Bytes{kPairingFailed, kDhKeyCheckFailed}));
    EXPECT_FALSE(responder->pairing_ltk().has_value());
}

TEST_F(SmpTest, MalformedAndOutOfOrderPdusEndThePairing) {
    struct Case {
        const char* what;
        std::vector<Bytes> pdus;
        uint8_t reason;
    };
    // Full length, so that the size passes and the point itself is refused. Likewise Bytes(17,
    // kPairingRandom) below is 17 copies of the code: a well-formed PDU at the wrong time.
    Bytes offCurve(65, 0x01);
    offCurve[0] = kPairingPublicKey;
    const Case cases[] = {
        {"a public key off the curve",
         {{kPairingRequest, 3, 0, kScBondMitm, 16, 2, 2}, offCurve},
         kDhKeyCheckFailed},
        {"random before the public keys",
         {{kPairingRequest, 3, 0, kScBondMitm, 16, 2, 2}, Bytes(17, kPairingRandom)},
         kUnspecifiedReason},
        {"a short request", {{kPairingRequest, 3, 0}}, kInvalidParameters},
        {"an unknown code", {{0x42, 1}}, kCommandNotSupported},
        {"a security request (for centrals only)", {{kSecurityRequest, 1}}, kCommandNotSupported},
    };
    for (const Case& c : cases) {
        SmpResponder r([this](const Bytes& pdu) { sent.push_back(pdu); }, Fill, local, peer,
                       identity, localIrk);
        for (const Bytes& pdu : c.pdus) {
            r.handle(pdu.data(), pdu.size());
            // A waiting request has to be answered before the next PDU, or the later PDUs would
            // not reach the state that the case is about.
            if (r.request_waiting())
                r.respond(kIoNoInputNoOutput, true);
        }
        ASSERT_FALSE(sent.empty()) << c.what;
        // Only the last PDU counts: where the request was good, a Pairing Response went out before
        // the failure.
        EXPECT_EQ(sent.back(), (Bytes{kPairingFailed, c.reason})) << c.what;
        EXPECT_TRUE(r.failed()) << c.what;
        sent.clear();
    }
}

TEST_F(SmpTest, AfterAFailureOnlyANewRequestStartsOverAndItCanPair) {
    Send({0x42, 1});
    EXPECT_EQ(Take(), (Bytes{kPairingFailed, kCommandNotSupported}));
    Send(central.PublicKey());  // part of no pairing: ignored
    EXPECT_TRUE(sent.empty());
    // Uses the same responder that has just failed, so this shows that a new request clears the
    // state left behind.
    PairUpToEncryption({kPairingRequest, 0x04, 0, kAuthSc | kAuthBonding, 16, 0, 0});
    responder->on_encrypted();
    EXPECT_TRUE(responder->complete());
}

}  // namespace
}  // namespace vesk_nwp::ble
