// Sessions and the path of a message between the UDP transport and the exchange layer:
// headers, encryption (AES-CCM-128, 13-byte nonce from security flags, counter and sender
// node id), counters and duplicate detection. Runs on the stack's thread only.
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/inet/ip_address.h"
#include "chip/system/clock.h"
#include "chip/system/packet_buffer.h"
#include "chip/transport/message_counter.h"
#include "chip/transport/message_header.h"

namespace chip {

// Retransmission timing a peer asks for (its session parameters).
struct ReliableMessageProtocolConfig {
    System::Clock::Milliseconds32 idleRetransTimeout{500};
    System::Clock::Milliseconds32 activeRetransTimeout{300};
    System::Clock::Milliseconds16 activeThresholdTime{4000};
};

namespace Transport {

class RawTransportDelegate {
  public:
    virtual ~RawTransportDelegate() = default;
    virtual void HandleMessageReceived(const PeerAddress& source,
                                       System::PacketBufferHandle&& msg) = 0;
};

// A datagram transport (UDP). Delivers received datagrams on the stack's thread.
class Base {
  public:
    virtual ~Base() = default;
    virtual CHIP_ERROR SendMessage(const PeerAddress& to, System::PacketBufferHandle&& msg) = 0;
    void SetDelegate(RawTransportDelegate* delegate) { mDelegate = delegate; }

  protected:
    void HandleMessageReceived(const PeerAddress& source, System::PacketBufferHandle&& msg) {
        if (mDelegate != nullptr)
            mDelegate->HandleMessageReceived(source, std::move(msg));
    }
    RawTransportDelegate* mDelegate = nullptr;
};

}  // namespace Transport

class Session {
  public:
    enum class Kind : uint8_t { kUnauthenticated, kSecure };
    virtual ~Session() = default;

    Kind GetKind() const { return mKind; }
    bool IsSecure() const { return mKind == Kind::kSecure; }
    const Transport::PeerAddress& GetPeerAddress() const { return mPeerAddress; }
    void SetPeerAddress(const Transport::PeerAddress& a) { mPeerAddress = a; }
    const ReliableMessageProtocolConfig& GetRemoteMRPConfig() const { return mRemoteMRPConfig; }
    void SetRemoteMRPConfig(const ReliableMessageProtocolConfig& c) { mRemoteMRPConfig = c; }
    // When we last heard from the peer: picks the active or idle retransmission interval.
    System::Clock::Timestamp GetLastPeerActivity() const { return mLastPeerActivity; }
    void MarkPeerActive(System::Clock::Timestamp now) { mLastPeerActivity = now; }
    bool IsPeerActive(System::Clock::Timestamp now) const {
        return now - mLastPeerActivity < mRemoteMRPConfig.activeThresholdTime;
    }

  protected:
    explicit Session(Kind kind) : mKind(kind) {}
    Kind mKind;
    Transport::PeerAddress mPeerAddress;
    ReliableMessageProtocolConfig mRemoteMRPConfig;
    System::Clock::Timestamp mLastPeerActivity{0};
};

// The session of an unsecured exchange with one peer (PASE and CASE set-up).
class UnauthenticatedSession : public Session {
  public:
    UnauthenticatedSession() : Session(Kind::kUnauthenticated) {}
    NodeId GetEphemeralInitiatorNodeId() const { return mEphemeralInitiatorNodeId; }
    // Whether the peer started the exchange (it then carries the ephemeral node id).
    bool PeerIsInitiator() const { return mPeerIsInitiator; }
    PeerMessageCounter& PeerCounter() { return mPeerCounter; }

  private:
    friend class SessionManager;
    bool mInUse = false;
    bool mPeerIsInitiator = true;
    NodeId mEphemeralInitiatorNodeId = kUndefinedNodeId;
    PeerMessageCounter mPeerCounter{PeerMessageCounter::Mode::kUnsecured};
};

struct SessionKeys {
    uint8_t i2r[16];  // initiator to responder
    uint8_t r2i[16];  // responder to initiator
    uint8_t attestationChallenge[16];
};

class SecureSession : public Session {
  public:
    enum class Type : uint8_t { kPASE = 1, kCASE = 2 };
    SecureSession() : Session(Kind::kSecure) {}

    Type GetSecureSessionType() const { return mType; }
    uint16_t GetLocalSessionId() const { return mLocalSessionId; }
    uint16_t GetPeerSessionId() const { return mPeerSessionId; }
    NodeId GetLocalNodeId() const { return mLocalNodeId; }
    NodeId GetPeerNodeId() const { return mPeerNodeId; }
    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    void SetFabricIndex(FabricIndex f) { mFabricIndex = f; }
    const uint8_t* GetAttestationChallenge() const { return mKeys.attestationChallenge; }
    // Opaque slot for the authentication state a CASE session carries (its CATs, ...).
    uint32_t GetCaseAuthTag(size_t i) const { return i < 3 ? mCats[i] : 0; }
    void SetCaseAuthTags(const uint32_t (&cats)[3]) {
        for (int i = 0; i < 3; ++i)
            mCats[i] = cats[i];
    }

  private:
    friend class SessionManager;
    bool mInUse = false;
    Type mType = Type::kPASE;
    bool mIsInitiator = false;  // we started the handshake: we send with the I2R key
    uint16_t mLocalSessionId = 0;
    uint16_t mPeerSessionId = 0;
    NodeId mLocalNodeId = kUndefinedNodeId;
    NodeId mPeerNodeId = kUndefinedNodeId;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    uint32_t mCats[3] = {};
    SessionKeys mKeys = {};
    LocalMessageCounter mLocalCounter;
    PeerMessageCounter mPeerCounter{PeerMessageCounter::Mode::kEncrypted};
};

// Receives every message that passed the session layer.
class SessionMessageDelegate {
  public:
    virtual ~SessionMessageDelegate() = default;
    // isDuplicate: already received (delivered only so that it can be acknowledged again).
    virtual void OnMessageReceived(const PacketHeader& packetHeader,
                                   const PayloadHeader& payloadHeader, Session* session,
                                   bool isDuplicate, System::PacketBufferHandle&& payload) = 0;
    // The session is going away: drop every reference to it.
    virtual void OnSessionReleased(Session* session) = 0;
};

// A message ready to go out, kept as is for retransmission (same counter, same bytes).
struct EncryptedPacket {
    System::PacketBufferHandle buffer;
    uint32_t messageCounter = 0;
};

class SessionManager : public Transport::RawTransportDelegate {
  public:
    static constexpr size_t kMaxSecureSessions = 16;
    static constexpr size_t kMaxUnauthenticatedSessions = 4;

    CHIP_ERROR Init(Transport::Base* transport);
    void Shutdown();
    void SetMessageDelegate(SessionMessageDelegate* delegate) { mDelegate = delegate; }

    // Adds both headers (and the encryption) in front of the payload.
    CHIP_ERROR PrepareMessage(Session* session, PayloadHeader& payloadHeader,
                              System::PacketBufferHandle&& payload, EncryptedPacket& out);
    // Sends a copy; the prepared message stays for retransmission.
    CHIP_ERROR SendPreparedMessage(Session* session, const EncryptedPacket& packet);

    // The session an unsecured initiator reaches us on, made on first contact.
    UnauthenticatedSession* FindOrCreateUnauthenticatedSession(const Transport::PeerAddress& peer,
                                                               NodeId ephemeralInitiatorNodeId,
                                                               bool peerIsInitiator);
    // A session id that no live session uses (never 0).
    CHIP_ERROR AllocateLocalSessionId(uint16_t& id);
    // Installs an established session. Keys are copied.
    SecureSession* CreateSecureSession(SecureSession::Type type, bool isInitiator,
                                       uint16_t localSessionId, uint16_t peerSessionId,
                                       NodeId localNodeId, NodeId peerNodeId, FabricIndex fabric,
                                       const SessionKeys& keys, const Transport::PeerAddress& peer,
                                       const ReliableMessageProtocolConfig& peerConfig);
    SecureSession* FindSecureSessionByLocalId(uint16_t id);
    // Tells the delegate, then frees the session.
    void ExpireSession(Session* session);
    void ExpireAllSessionsForFabric(FabricIndex fabric);
    void ExpireAllPASESessions();
    size_t CountSecureSessions() const;

    template <typename F>
    void ForEachSecureSession(F&& f) {
        for (auto& s : mSecure) {
            if (s.mInUse)
                f(s);
        }
    }

    void HandleMessageReceived(const Transport::PeerAddress& source,
                               System::PacketBufferHandle&& msg) override;

  private:
    void HandleUnsecured(const Transport::PeerAddress& source, const PacketHeader& header,
                         size_t headerLen, System::PacketBufferHandle&& msg);
    void HandleSecure(const Transport::PeerAddress& source, const PacketHeader& header,
                      size_t headerLen, System::PacketBufferHandle&& msg);

    Transport::Base* mTransport = nullptr;
    SessionMessageDelegate* mDelegate = nullptr;
    SecureSession mSecure[kMaxSecureSessions];
    UnauthenticatedSession mUnauthenticated[kMaxUnauthenticatedSessions];
    LocalMessageCounter mUnsecuredCounter;
    uint16_t mNextSessionId = 1;
};

// The 13-byte AES-CCM nonce: security flags, message counter, sender's node id.
void BuildMessageNonce(uint8_t securityFlags, uint32_t counter, NodeId sender,
                       uint8_t (&nonce)[13]);

}  // namespace chip
