/*
 * Runs the responder side of LE Secure Connections pairing as a state machine driven by the
 * central's PDUs. handle filters each PDU by length and state, respond answers a waiting request,
 * and the on_ steps then move from public keys to nonces to DH key checks. Once the owner reports
 * encryption, identities are exchanged and maybe_complete publishes the keys. Protocol values are
 * held most significant octet first and reversed at the PDU boundary. Steps send before they
 * advance mState, so Send must not feed an answer back into handle before it returns.
 */
#include "smp.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>

#include <algorithm>
#include <cstring>

namespace vesk_nwp::ble {

using namespace smp;

namespace {

// Reads exactly N octets from p without a bound of its own; handle's exact length check is what
// guarantees they are there.
template <size_t N>
std::array<uint8_t, N> reversed(const uint8_t* p) {
    std::array<uint8_t, N> out;
    std::reverse_copy(p, p + N, out.begin());
    return out;
}

// A PDU of its code and size octets, filled in place: GCC 12 misreads the growth of a vector
// that starts with one element (and fails the release build on it).
std::vector<uint8_t> pdu_of(uint8_t code, size_t size) {
    std::vector<uint8_t> out(1 + size);
    out[0] = code;
    return out;
}

// The caller sizes out beforehand: at + N must not pass its end. In the 65-octet public key PDU,
// at 1 fills octets 1 to 32 and at 33 fills 33 to 64.
template <size_t N>
void put_reversed(std::vector<uint8_t>& out, size_t at, const std::array<uint8_t, N>& v) {
    std::reverse_copy(v.begin(), v.end(), out.begin() + static_cast<long>(at));
}

// Adapts Random to mbedTLS's callback: context is the Random object itself, which must outlive the
// call. The 0 tells mbedTLS that the buffer was filled.
int call_random(void* context, unsigned char* out, size_t length) {
    (*static_cast<SmpResponder::Random*>(context))(out, length);
    return 0;
}

// P-256 with mbedTLS: our key pair and the shared x coordinate, all big-endian.
class P256 {
  public:
    P256() {
        mbedtls_ecp_group_init(&mGroup);
        mbedtls_mpi_init(&mD);
        mbedtls_ecp_point_init(&mQ);
        mbedtls_ecp_group_load(&mGroup, MBEDTLS_ECP_DP_SECP256R1);
    }
    ~P256() {
        mbedtls_ecp_group_free(&mGroup);
        mbedtls_mpi_free(&mD);
        mbedtls_ecp_point_free(&mQ);
    }
    P256(const P256&) = delete;
    P256& operator=(const P256&) = delete;

    // The private scalar stays in mD, so shared must be called on the same object after this
    // succeeds. The coordinates are padded with leading zeros to 32 octets.
    bool generate(SmpResponder::Random& random, Coord256& x, Coord256& y) {
        return mbedtls_ecp_gen_keypair(&mGroup, &mD, &mQ, call_random, &random) == 0 &&
               mbedtls_mpi_write_binary(&mQ.X, x.data(), 32) == 0 &&
               mbedtls_mpi_write_binary(&mQ.Y, y.data(), 32) == 0;
    }
    // The peer's point must lie on the curve; the shared secret's x coordinate.
    bool shared(SmpResponder::Random& random, const Coord256& px, const Coord256& py,
                Coord256& out) {
        mbedtls_ecp_point peer;
        mbedtls_mpi z;
        mbedtls_ecp_point_init(&peer);
        mbedtls_mpi_init(&z);
        // The chain stops at the first failing step, yet the frees below still run. Z = 1 makes
        // the two coordinates an affine point, and the curve check comes before our private scalar
        // multiplies it.
        const bool ok =
            mbedtls_mpi_read_binary(&peer.X, px.data(), 32) == 0 &&
            mbedtls_mpi_read_binary(&peer.Y, py.data(), 32) == 0 &&
            mbedtls_mpi_lset(&peer.Z, 1) == 0 && mbedtls_ecp_check_pubkey(&mGroup, &peer) == 0 &&
            mbedtls_ecdh_compute_shared(&mGroup, &z, &peer, &mD, call_random, &random) == 0 &&
            mbedtls_mpi_write_binary(&z, out.data(), 32) == 0;
        mbedtls_ecp_point_free(&peer);
        mbedtls_mpi_free(&z);
        return ok;
    }

  private:
    mbedtls_ecp_group mGroup;
    mbedtls_mpi mD;
    mbedtls_ecp_point mQ;
};

// The expected length of each PDU the central may send.
size_t expected_length(uint8_t code) {
    // Lengths include the code octet: 17 is the code and a 16-octet value, 65 the code and two
    // 32-octet coordinates.
    switch (code) {
        case kPairingRequest:
            return 7;
        case kPairingConfirm:
        case kPairingRandom:
        case kPairingDhKeyCheck:
        case kIdentityInformation:
        case kEncryptionInformation:
        case kSigningInformation:
            return 17;
        case kPairingFailed:
            return 2;
        case kCentralIdentification:
            return 11;
        case kIdentityAddressInformation:
            return 8;
        case kPairingPublicKey:
            return 65;
        case kKeypressNotification:
            return 2;
        // 0 can stand for "not accepted here" because a real PDU has at least its code octet. A
        // Pairing Response ends up here too, as only the responder sends it.
        default:
            return 0;
    }
}

}  // namespace

bool BleAddress::operator==(const BleAddress& o) const {
    // The type counts: the same six octets as a public and as a random address are two different
    // addresses.
    return type == o.type && memcmp(bytes, o.bytes, 6) == 0;
}

SmpResponder::SmpResponder(Send send, Random random, const BleAddress& local,
                           const BleAddress& peer, const BleAddress& identity,
                           const Key128& local_irk)
    : mSend(std::move(send)),
      mRandom(std::move(random)),
      mLocal(local),
      mPeer(peer),
      mIdentity(identity),
      mLocalIrk(local_irk) {}

// Puts the type first and turns the address around for f5 and f6: type 1 with bytes 66 55 44 33 22
// 11 becomes 01 11 22 33 44 55 66.
Address56 SmpResponder::address56(const BleAddress& a) const {
    Address56 out;
    out[0] = a.type;
    for (int i = 0; i < 6; ++i)
        out[1 + i] = a.bytes[5 - i];
    return out;
}

// Ends a pairing from our side and tells the central. mFailure is not cleared when a new pairing
// starts, so it means something only while failed() holds.
void SmpResponder::fail(uint8_t reason) {
    mSend({kPairingFailed, reason});
    mState = State::kFailed;
    mFailure = reason;
}

void SmpResponder::handle(const uint8_t* pdu, size_t length) {
    if (length == 0)
        return;
    const uint8_t code = pdu[0];
    // After a failure only a new Pairing Request starts over (the link itself stays usable).
    if (mState == State::kFailed && code != kPairingRequest)
        return;
    const size_t want = expected_length(code);
    if (want == 0 || code == kSecurityRequest) {
        fail(kCommandNotSupported);
        return;
    }
    // The exact match lets the cases below read fixed offsets without further checks.
    if (length != want) {
        fail(kInvalidParameters);
        return;
    }
    switch (code) {
        case kPairingRequest:
            // A request is welcome at rest, after a completed pairing or after a failure; one that
            // arrives in the middle of a pairing fails that pairing.
            if (mState != State::kIdle && mState != State::kComplete && mState != State::kFailed) {
                fail(kUnspecifiedReason);
                return;
            }
            // The request is kept octet for octet, since respond reads its fields and the DH key
            // check authenticates octets 1 to 3.
            memcpy(mRequest, pdu, 7);
            mState = State::kRequestReceived;
            return;
        // The central gave up: its reason is recorded and no PDU is sent back.
        case kPairingFailed:
            mState = State::kFailed;
            mFailure = pdu[1];
            return;
        case kPairingPublicKey:
            if (mState != State::kWaitPublicKey)
                return fail(kUnspecifiedReason);
            on_public_key(pdu);
            return;
        case kPairingRandom:
            if (mState != State::kWaitRandom)
                return fail(kUnspecifiedReason);
            on_random(pdu);
            return;
        case kPairingDhKeyCheck:
            if (mState != State::kWaitDhKeyCheck)
                return fail(kUnspecifiedReason);
            on_dhkey_check(pdu);
            return;
        case kIdentityInformation:
            if (mState != State::kWaitKeys || (mPeerKeysExpected & kKeyId) == 0)
                return fail(kUnspecifiedReason);
            memcpy(mKeys.peer_irk.data(), pdu + 1, 16);
            mKeys.peer_irk_present = std::any_of(mKeys.peer_irk.begin(), mKeys.peer_irk.end(),
                                                 [](uint8_t b) { return b != 0; });
            return;
        case kIdentityAddressInformation:
            if (mState != State::kWaitKeys || (mPeerKeysExpected & kKeyId) == 0)
                return fail(kUnspecifiedReason);
            mKeys.peer_identity.type = pdu[1] & 0x01;
            memcpy(mKeys.peer_identity.bytes, pdu + 2, 6);
            // The bit is set by the address and not by the IRK, so the IRK has to come first. Once
            // the address completes the pairing, a later IRK meets kComplete and fails it.
            mPeerKeysReceived |= kKeyId;
            maybe_complete();
            return;
        default:
            // Keys Secure Connections does not use (a legacy LTK, signing keys) and keypress
            // notifications are taken and ignored.
            return;
    }
}

// True means that the request was used up, which includes the refusals below; the owner learns of
// those through failed().
bool SmpResponder::respond(uint8_t io_capability, bool mitm) {
    if (mState != State::kRequestReceived)
        return false;
    const uint8_t auth = mRequest[3];
    if ((auth & kAuthSc) == 0) {
        fail(kAuthenticationRequirements);  // legacy pairing is not offered
        return true;
    }
    // The LTK is used at its full 16 octets and never shortened, so a central that allows less is
    // refused.
    if (mRequest[4] < 16) {
        fail(kEncryptionKeySize);
        return true;
    }
    const uint8_t bonding = auth & kAuthBonding;
    // Identities are exchanged for a bond only; without one there is nothing to keep them for.
    const uint8_t distribution = bonding != 0 ? kKeyId : 0;
    // Each field is limited to what both sides want. A request with AuthReq 0x0D and mitm false
    // gives 0x01 | 0x08 = 0x09; a distribution octet of 0x03 gives 0x02 with bonding and 0
    // without.
    const uint8_t response[7] = {kPairingResponse,
                                 io_capability,
                                 0x00,  // no OOB data
                                 static_cast<uint8_t>(bonding | kAuthSc | (mitm ? kAuthMitm : 0)),
                                 16,
                                 static_cast<uint8_t>(mRequest[5] & distribution),
                                 static_cast<uint8_t>(mRequest[6] & distribution)};
    // Kept because our DH key check covers octets 1 to 3 and on_encrypted reads octet 6 to see
    // what we owe the central.
    memcpy(mResponse, response, 7);
    // Starts from empty keys so that nothing of an earlier pairing on this link carries over.
    mKeys = SmpKeys();
    mKeys.bonding = bonding != 0;
    mPeerKeysExpected = response[5];
    mPeerKeysReceived = 0;
    mSend(std::vector<uint8_t>(response, response + 7));
    mState = State::kWaitPublicKey;
    return true;
}

// Makes a fresh key pair for each pairing and computes the DH key before sending anything, so a
// bad point is answered by Pairing Failed alone. The private scalar goes with the local P256; only
// mDhKey is kept.
void SmpResponder::on_public_key(const uint8_t* pdu) {
    mPeerX = reversed<32>(pdu + 1);
    mPeerY = reversed<32>(pdu + 33);
    P256 p256;
    if (!p256.generate(mRandom, mLocalX, mLocalY)) {
        fail(kUnspecifiedReason);
        return;
    }
    if (!p256.shared(mRandom, mPeerX, mPeerY, mDhKey)) {
        fail(kDhKeyCheckFailed);  // not a point of the curve
        return;
    }
    std::vector<uint8_t> key = pdu_of(kPairingPublicKey, 64);
    put_reversed(key, 1, mLocalX);
    put_reversed(key, 33, mLocalY);
    mSend(key);
    // Just Works: the responder commits to its nonce at once.
    mRandom(mLocalNonce.data(), mLocalNonce.size());
    // Our x coordinate goes first, then the central's. The central recomputes this value once
    // on_random reveals the nonce, so mLocalNonce must not change in between.
    std::vector<uint8_t> confirm = pdu_of(kPairingConfirm, 16);
    put_reversed(confirm, 1, f4(mLocalX, mPeerX, mLocalNonce, 0));
    mSend(confirm);
    mState = State::kWaitRandom;
}

// Our nonce is revealed only after the central's has arrived, which the kWaitRandom state ensures.
void SmpResponder::on_random(const uint8_t* pdu) {
    mPeerNonce = reversed<16>(pdu + 1);
    std::vector<uint8_t> random = pdu_of(kPairingRandom, 16);
    put_reversed(random, 1, mLocalNonce);
    mSend(random);
    // The central's nonce and address come first on both sides; swapping either pair would give a
    // different MacKey and LTK.
    const F5Keys keys = f5(mDhKey, mPeerNonce, mLocalNonce, address56(mPeer), address56(mLocal));
    mMacKey = keys.mac_key;
    mLtk = keys.ltk;
    mState = State::kWaitDhKeyCheck;
}

void SmpResponder::on_dhkey_check(const uint8_t* pdu) {
    const Key128 zero{};
    // AuthReq, OOB flag and IO capability, most significant first: a request starting 01 03 00 0D
    // gives 0D 00 03.
    const std::array<uint8_t, 3> io_a = {mRequest[3], mRequest[2], mRequest[1]};
    const std::array<uint8_t, 3> io_b = {mResponse[3], mResponse[2], mResponse[1]};
    // The value the central must have computed, with its nonce, capabilities and address leading.
    // Ours below swaps the roles and is sent only after this one matches.
    const Key128 ea =
        f6(mMacKey, mPeerNonce, mLocalNonce, zero, io_a, address56(mPeer), address56(mLocal));
    if (reversed<16>(pdu + 1) != ea) {
        fail(kDhKeyCheckFailed);
        return;
    }
    std::vector<uint8_t> check = pdu_of(kPairingDhKeyCheck, 16);
    put_reversed(
        check, 1,
        f6(mMacKey, mLocalNonce, mPeerNonce, zero, io_b, address56(mLocal), address56(mPeer)));
    mSend(check);
    mState = State::kWaitEncryption;
}

// mLtk exists from on_random on but is withheld until the central's DH key check has passed.
std::optional<Key128> SmpResponder::pairing_ltk() const {
    if (mState != State::kWaitEncryption && mState != State::kWaitKeys &&
        mState != State::kComplete)
        return std::nullopt;
    return reversed<16>(mLtk.data());
}

// Acts only right after a pairing's key checks, so encryption reported in any other state starts
// no key distribution.
void SmpResponder::on_encrypted() {
    if (mState != State::kWaitEncryption)
        return;
    if (mResponse[6] & kKeyId) {
        std::vector<uint8_t> irk = pdu_of(kIdentityInformation, 16);
        // Copied as it stands: the IRK is already least significant octet first, unlike the values
        // that put_reversed handles.
        std::copy(mLocalIrk.begin(), mLocalIrk.end(), irk.begin() + 1);
        mSend(irk);
        std::vector<uint8_t> address = pdu_of(kIdentityAddressInformation, 7);
        address[1] = mIdentity.type;
        std::copy(mIdentity.bytes, mIdentity.bytes + 6, address.begin() + 2);
        mSend(address);
    }
    // The state must change before the call, as maybe_complete does nothing outside kWaitKeys.
    // Without bonding no keys are expected and the pairing completes at once.
    mState = State::kWaitKeys;
    maybe_complete();
}

// Called after our keys are sent and again when the central's identity address arrives. Expected
// 0x02 with received 0 waits; expected 0 passes immediately.
void SmpResponder::maybe_complete() {
    if (mState != State::kWaitKeys || (mPeerKeysReceived & mPeerKeysExpected) != mPeerKeysExpected)
        return;
    mKeys.ltk = reversed<16>(mLtk.data());
    if ((mPeerKeysReceived & kKeyId) == 0)
        mKeys.peer_identity = mPeer;  // no identity came: the connection address stands for it
    mState = State::kComplete;
}

}  // namespace vesk_nwp::ble
