// PASE: session establishment from the setup passcode (PBKDFParamRequest/Response, then
// SPAKE2+ in Pake1..3) over an unsecured exchange. The device is the responder (verifier);
// the initiator side serves host tools and tests. Stack thread only.
#pragma once

#include <cstdint>

#include "chip/crypto/crypto.h"
#include "chip/messaging/exchange.h"
#include "chip/secure_channel/status_report.h"
#include "chip/tlv/tlv.h"

namespace chip {

class SessionEstablishmentDelegate {
  public:
    virtual ~SessionEstablishmentDelegate() = default;
    virtual void OnSessionEstablishmentStarted() {}
    virtual void OnSessionEstablishmentError(CHIP_ERROR error) { (void)error; }
    virtual void OnSessionEstablished(SecureSession* session) = 0;
};

// What the device stores instead of the passcode: w0 and L = w1 * G.
struct Spake2pVerifier {
    uint8_t w0[Crypto::kP256_FE_Length] = {};
    uint8_t L[Crypto::kP256_Point_Length] = {};

    CHIP_ERROR Generate(uint32_t passcode, ByteSpan salt, uint32_t iterations);
    // w0 || L, 97 bytes.
    CHIP_ERROR Serialize(MutableByteSpan& out) const;
    CHIP_ERROR Deserialize(ByteSpan in);
};

// Session parameters (MRP intervals) as carried in the handshakes, context tag `tag`.
CHIP_ERROR EncodeSessionParameters(TLV::TLVWriter& writer, TLV::Tag tag,
                                   const ReliableMessageProtocolConfig& config);
// Reads the structure the reader is on; absent fields keep their defaults.
CHIP_ERROR DecodeSessionParameters(TLV::TLVReader& reader, ReliableMessageProtocolConfig& config);

// Session keys from a handshake secret: HKDF(secret, salt, info) into I2R || R2I || challenge.
CHIP_ERROR DeriveSessionKeys(ByteSpan secret, ByteSpan salt, const char* info, SessionKeys& keys);

class PASESession : public Messaging::ExchangeDelegate,
                    public Messaging::UnsolicitedMessageHandler {
  public:
    static constexpr uint32_t kMinIterations = 1000;
    static constexpr uint32_t kMaxIterations = 100000;
    static constexpr System::Clock::Timeout kStepTimeout{30000};

    ~PASESession() override { Clear(); }

    // Listens for PBKDFParamRequest until Clear. One handshake at a time; after a failed one it
    // listens again.
    CHIP_ERROR WaitForPairing(Messaging::ExchangeManager& mgr, const Spake2pVerifier& verifier,
                              uint32_t iterations, ByteSpan salt,
                              const ReliableMessageProtocolConfig& localConfig,
                              SessionEstablishmentDelegate* delegate);
    // Starts a handshake with a device as initiator.
    CHIP_ERROR Pair(Messaging::ExchangeManager& mgr, const Transport::PeerAddress& peer,
                    uint32_t passcode, const ReliableMessageProtocolConfig& localConfig,
                    SessionEstablishmentDelegate* delegate);
    // Stops listening and forgets any handshake in progress.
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
        kWaitingForRequest,  // responder
        kWaitingForPake1,
        kWaitingForPake3,
        kWaitingForResponse,  // initiator
        kWaitingForPake2,
        kWaitingForStatus,
    };

    CHIP_ERROR HandleRequest(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandlePake1(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandlePake3(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandleResponse(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandlePake2(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR HandleStatus(Messaging::ExchangeContext* ec, System::PacketBufferHandle&& msg);
    CHIP_ERROR SendStatus(Messaging::ExchangeContext* ec, SecureChannel::GeneralStatusCode code,
                          uint16_t protocolCode);
    CHIP_ERROR FinishSession(bool initiator);
    void Fail(CHIP_ERROR err);
    void ResetHandshake();

    Messaging::ExchangeManager* mMgr = nullptr;
    SessionEstablishmentDelegate* mDelegate = nullptr;
    Messaging::ExchangeContext* mExchange = nullptr;
    Session* mUnsecuredSession = nullptr;
    State mState = State::kIdle;
    bool mListening = false;
    ReliableMessageProtocolConfig mLocalConfig;
    ReliableMessageProtocolConfig mPeerConfig;
    Spake2pVerifier mVerifier;
    uint32_t mPasscode = 0;
    uint32_t mIterations = 0;
    uint8_t mSalt[Crypto::kSpake2p_Max_PBKDF_Salt_Length] = {};
    size_t mSaltLen = 0;
    uint16_t mLocalSessionId = 0;
    uint16_t mPeerSessionId = 0;
    uint8_t mInitiatorRandom[32] = {};
    Crypto::Hash_SHA256_stream mTranscript;
    Crypto::Spake2p_P256_SHA256_HKDF_HMAC mSpake;
};

}  // namespace chip
