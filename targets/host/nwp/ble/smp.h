// The security manager's responder side for one connection: LE Secure Connections with the
// Just Works method (P-256 key exchange, confirm, random and DH key checks), the LTK request
// during pairing answered here, and the key distribution after encryption (our identity
// out, the central's identity in). Legacy pairing is refused. The owner answers the central's
// Pairing Request (respond), sends the PDUs this hands it and tells it when the link is
// encrypted. Not thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "smp_crypto.h"

namespace vesk_nwp::ble {

namespace smp {
enum Code : uint8_t {
    kPairingRequest = 0x01,
    kPairingResponse = 0x02,
    kPairingConfirm = 0x03,
    kPairingRandom = 0x04,
    kPairingFailed = 0x05,
    kEncryptionInformation = 0x06,
    kCentralIdentification = 0x07,
    kIdentityInformation = 0x08,
    kIdentityAddressInformation = 0x09,
    kSigningInformation = 0x0A,
    kSecurityRequest = 0x0B,
    kPairingPublicKey = 0x0C,
    kPairingDhKeyCheck = 0x0D,
    kKeypressNotification = 0x0E,
};
enum Reason : uint8_t {
    kConfirmValueFailed = 0x04,
    kPairingNotSupported = 0x05,
    kEncryptionKeySize = 0x06,
    kCommandNotSupported = 0x07,
    kUnspecifiedReason = 0x08,
    kInvalidParameters = 0x0A,
    kDhKeyCheckFailed = 0x0B,
    kAuthenticationRequirements = 0x03,
};
// AuthReq bits.
inline constexpr uint8_t kAuthBonding = 0x01;
inline constexpr uint8_t kAuthMitm = 0x04;
inline constexpr uint8_t kAuthSc = 0x08;
// Key distribution bits.
inline constexpr uint8_t kKeyEnc = 0x01;
inline constexpr uint8_t kKeyId = 0x02;
inline constexpr uint8_t kIoNoInputNoOutput = 0x03;
}  // namespace smp

struct BleAddress {
    uint8_t type = 0;       // 0 public, 1 random
    uint8_t bytes[6] = {};  // least significant octet first, as HCI carries it
    bool operator==(const BleAddress& o) const;
};

struct SmpKeys {
    Key128 ltk{};          // least significant octet first, as the LTK request reply carries it
    bool bonding = false;  // both sides asked for bonding
    bool peer_irk_present = false;
    Key128 peer_irk{};         // least significant octet first
    BleAddress peer_identity;  // the central's identity address, or its connection address
};

class SmpResponder {
  public:
    using Send = std::function<void(const std::vector<uint8_t>& pdu)>;
    using Random = std::function<void(uint8_t* out, size_t length)>;

    // local and peer: the connection's addresses; identity: our identity address and IRK
    // (least significant octet first) distributed when the central asks for them.
    SmpResponder(Send send, Random random, const BleAddress& local, const BleAddress& peer,
                 const BleAddress& identity, const Key128& local_irk);

    // One PDU from the central. A Pairing Request waits for respond().
    void handle(const uint8_t* pdu, size_t length);
    // The owner's answer to the waiting Pairing Request: our IO capability and whether we ask
    // for protection against a man in the middle (with no input and output, Just Works all
    // the same). False when no request waits.
    bool respond(uint8_t io_capability, bool mitm);
    // The central asked for pairing and waits for respond().
    bool request_waiting() const { return mState == State::kRequestReceived; }
    // The key of a pairing in progress, for the central's LTK request (EDIV 0, Rand 0).
    std::optional<Key128> pairing_ltk() const;
    // The link is now encrypted with pairing_ltk(): the keys are exchanged.
    void on_encrypted();

    bool complete() const { return mState == State::kComplete; }
    bool failed() const { return mState == State::kFailed; }
    uint8_t failure_reason() const { return mFailure; }
    const SmpKeys& keys() const { return mKeys; }
    // The central's Pairing Request (code first, 7 octets), once one came.
    const uint8_t* request() const { return mRequest; }

  private:
    enum class State : uint8_t {
        kIdle,
        kRequestReceived,
        kWaitPublicKey,
        kWaitRandom,
        kWaitDhKeyCheck,
        kWaitEncryption,
        kWaitKeys,
        kComplete,
        kFailed,
    };
    void fail(uint8_t reason);
    void on_public_key(const uint8_t* pdu);
    void on_random(const uint8_t* pdu);
    void on_dhkey_check(const uint8_t* pdu);
    void maybe_complete();
    Address56 address56(const BleAddress& a) const;

    Send mSend;
    Random mRandom;
    BleAddress mLocal, mPeer, mIdentity;
    Key128 mLocalIrk;
    State mState = State::kIdle;
    uint8_t mFailure = 0;
    uint8_t mRequest[7] = {};  // the central's Pairing Request
    uint8_t mResponse[7] = {};
    uint8_t mPeerKeysExpected = 0;  // key distribution bits the central will send
    uint8_t mPeerKeysReceived = 0;
    Coord256 mLocalX{}, mLocalY{}, mPeerX{}, mPeerY{};  // most significant octet first
    Coord256 mDhKey{};
    Key128 mLocalNonce{}, mPeerNonce{}, mMacKey{}, mLtk{};
    SmpKeys mKeys;
};

}  // namespace vesk_nwp::ble
