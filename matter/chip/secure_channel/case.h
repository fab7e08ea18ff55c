// CASE: certificate-authenticated session establishment (Sigma1, Sigma2, Sigma3) between two
// nodes of a fabric. The device is the responder; the initiator side serves host tools and
// tests. Session resumption is not offered (Sigma1 resumption fields are ignored). Stack
// thread only.
#pragma once

#include <cstdint>

#include "chip/credentials/chip_cert.h"
#include "chip/crypto/crypto.h"
#include "chip/crypto/operational_keystore.h"
#include "chip/messaging/exchange.h"
#include "chip/secure_channel/pase.h"

namespace chip {

inline constexpr size_t kIPKLength = 16;
inline constexpr size_t kCompressedFabricIdLength = 8;

// What CASE needs to know of one fabric of ours.
struct CASEFabric {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    Credentials::FabricId fabricId = 0;
    NodeId nodeId = 0;
    uint8_t rootPublicKey[Crypto::kP256_PublicKey_Length] = {};
    uint8_t operationalIPK[kIPKLength] = {};  // derived from the epoch key, see below
    ByteSpan rcac, icac, noc;                 // TLV certificates (icac may be empty)
    // Signs for fabricIndex; the private key stays inside it.
    const Crypto::OperationalKeystore* operationalKeystore = nullptr;
};

class CASEFabricSource {
  public:
    virtual ~CASEFabricSource() = default;
    virtual size_t CaseFabricSlotCount() const = 0;
    virtual const CASEFabric* GetCaseFabric(size_t i) const = 0;
};

// The fabric's short id: HKDF over the root public key (without its 0x04), salt the fabric id.
CHIP_ERROR ComputeCompressedFabricId(const uint8_t (&rootPublicKey)[65],
                                     Credentials::FabricId fabricId,
                                     uint8_t (&out)[kCompressedFabricIdLength]);
// The operational IPK from the epoch key given with the NOC ("GroupKey v1.0").
CHIP_ERROR DeriveOperationalIPK(ByteSpan epochKey,
                                const uint8_t (&compressedFabricId)[kCompressedFabricIdLength],
                                uint8_t (&ipk)[kIPKLength]);
// HMAC(IPK, initiator random || root public key || fabric id || node id).
CHIP_ERROR ComputeDestinationId(const uint8_t (&ipk)[kIPKLength], ByteSpan initiatorRandom,
                                const uint8_t (&rootPublicKey)[65], Credentials::FabricId fabricId,
                                NodeId nodeId, uint8_t (&out)[Crypto::kSHA256_Hash_Length]);

class CASESession : public Messaging::ExchangeDelegate,
                    public Messaging::UnsolicitedMessageHandler {
  public:
    static constexpr System::Clock::Timeout kStepTimeout{30000};

    ~CASESession() override { Clear(); }

    // Answers Sigma1 for any of the source's fabrics until Clear.
    CHIP_ERROR ListenForSessionEstablishment(Messaging::ExchangeManager& mgr,
                                             const CASEFabricSource* fabrics,
                                             const ReliableMessageProtocolConfig& localConfig,
                                             SessionEstablishmentDelegate* delegate);
    // Starts a handshake with peerNodeId of our fabric at the given address.
    CHIP_ERROR EstablishSession(Messaging::ExchangeManager& mgr, const CASEFabric* fabric,
                                const Transport::PeerAddress& peer, NodeId peerNodeId,
                                const ReliableMessageProtocolConfig& localConfig,
                                SessionEstablishmentDelegate* delegate);
    void Clear();

    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, Session* session,
                                            Messaging::ExchangeDelegate*& newDelegate) override;
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header,
                                 System::PacketBufferHandle&& payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override;

  private:
    enum class State : uint8_t {
        kIdle,
        kWaitingForSigma1,
        kWaitingForSigma3,
        kWaitingForSigma2,
        kWaitingForStatus,
    };

    CHIP_ERROR HandleSigma1(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandleSigma2(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandleSigma3(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandleStatus(System::PacketBufferHandle&& msg);
    CHIP_ERROR DeriveKey(const char* info, ByteSpan extraSalt, uint8_t (&key)[16]);
    CHIP_ERROR FinishSession(bool initiator);
    CHIP_ERROR SendStatus(Messaging::ExchangeContext* ec, SecureChannel::GeneralStatusCode code,
                          uint16_t protocolCode);
    void Fail(CHIP_ERROR err);
    void ResetHandshake();

    Messaging::ExchangeManager* mMgr = nullptr;
    const CASEFabricSource* mFabrics = nullptr;
    const CASEFabric* mFabric = nullptr;
    SessionEstablishmentDelegate* mDelegate = nullptr;
    Messaging::ExchangeContext* mExchange = nullptr;
    Session* mUnsecuredSession = nullptr;
    State mState = State::kIdle;
    bool mListening = false;
    ReliableMessageProtocolConfig mLocalConfig;
    ReliableMessageProtocolConfig mPeerConfig;
    uint16_t mLocalSessionId = 0;
    uint16_t mPeerSessionId = 0;
    NodeId mPeerNodeId = 0;
    uint32_t mPeerCats[Credentials::kMaxSubjectCATs] = {};
    Crypto::P256Keypair mEphemeralKey;
    uint8_t mPeerEphemeralKey[Crypto::kP256_PublicKey_Length] = {};
    uint8_t mSharedSecret[Crypto::kP256_ECDH_Secret_Length] = {};
    Crypto::Hash_SHA256_stream mTranscript;  // Sigma1 || Sigma2 || Sigma3 as sent
};

}  // namespace chip
