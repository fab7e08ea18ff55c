/*
 * Carries messages between the transport and the delegate, and keeps the tables of secure and
 * unauthenticated session slots. Outgoing, PrepareMessage takes a counter, prepends both headers
 * and encrypts on secure sessions; SendPreparedMessage then sends a copy. Incoming,
 * HandleMessageReceived decodes the clear header and passes the message to HandleUnsecured or
 * HandleSecure, which find the session, check the counter and hand the payload to the delegate.
 * Init must run first, as it sets the transport, the unsecured counter and the first session id.
 * Slots are reused, so a session pointer is good only until OnSessionReleased reports it.
 */
#include "chip/transport/session_manager.h"

#include <cstring>

#include "chip/crypto/crypto.h"
#include "chip/support/bytes.h"

namespace chip {

namespace {

// Initial counter values are random in [1, 2^28], leaving room before the counter runs out.
uint32_t RandomInitialCounter() {
    uint32_t v = 0;
    if (!Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&v), sizeof(v)).IsSuccess())
        v = 1;
    // The mask leaves 0 to 0x0FFFFFFF and the added one moves that to 1 to 0x10000000, so zero
    // never comes out.
    return (v & 0x0FFFFFFF) + 1;
}

System::Clock::Timestamp Now() {
    return System::Clock::SystemClock().GetMonotonicTimestamp();
}

}  // namespace

void BuildMessageNonce(uint8_t securityFlags, uint32_t counter, NodeId sender,
                       uint8_t (&nonce)[13]) {
    // One flag byte, four counter bytes and eight node id bytes fill the 13. Both ends must build
    // identical bytes: the sender passes its own node id, and the receiver passes the peer's.
    nonce[0] = securityFlags;
    Encoding::LittleEndian::Put32(nonce + 1, counter);
    Encoding::LittleEndian::Put64(nonce + 5, sender);
}

CHIP_ERROR SessionManager::Init(Transport::Base* transport) {
    VerifyOrReturnError(transport != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mTransport = transport;
    mTransport->SetDelegate(this);
    mUnsecuredCounter.Init(RandomInitialCounter());
    uint16_t start = 0;
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&start), sizeof(start));
    // Id 0 marks unsecured messages, so numbering of secure sessions starts at 1 or above.
    mNextSessionId = start == 0 ? 1 : start;
    return CHIP_NO_ERROR;
}

void SessionManager::Shutdown() {
    // Sessions are expired before the transport is let go, so the delegate hears of each release
    // first. Once mTransport is null, SendPreparedMessage returns an incorrect-state error.
    for (auto& s : mSecure) {
        if (s.mInUse)
            ExpireSession(&s);
    }
    for (auto& s : mUnauthenticated) {
        if (s.mInUse)
            ExpireSession(&s);
    }
    if (mTransport != nullptr)
        mTransport->SetDelegate(nullptr);
    mTransport = nullptr;
}

CHIP_ERROR SessionManager::PrepareMessage(Session* session, PayloadHeader& payloadHeader,
                                          System::PacketBufferHandle&& payload,
                                          EncryptedPacket& out) {
    VerifyOrReturnError(session != nullptr && !payload.IsNull(), CHIP_ERROR_INVALID_ARGUMENT);
    PacketHeader header;
    uint32_t counter = 0;
    SecureSession* secure = nullptr;
    if (session->IsSecure()) {
        secure = static_cast<SecureSession*>(session);
        header.sessionId = secure->mPeerSessionId;
        // The counter is used up here even if a later check fails. The gap does no harm, since the
        // receiving side accepts any counter ahead of its maximum, whereas reusing a value under
        // the same key would repeat a nonce.
        ReturnErrorOnFailure(secure->mLocalCounter.Next(counter, false));
    } else {
        auto* u = static_cast<UnauthenticatedSession*>(session);
        ReturnErrorOnFailure(mUnsecuredCounter.Next(counter, true));
        // The initiator names itself with its ephemeral id; the responder answers to it.
        if (u->mPeerIsInitiator) {
            header.destinationNodeId = u->mEphemeralInitiatorNodeId;
        } else {
            header.sourceNodeId = u->mEphemeralInitiatorNodeId;
        }
    }
    header.messageCounter = counter;

    const size_t payloadHeaderLen = payloadHeader.EncodedSize();
    const size_t headerLen = header.EncodedSize();
    const size_t micLen = secure != nullptr ? kMicLength : 0;
    // With a limit of 1232 bytes, a secure message has an 8-byte packet header, a 6-byte payload
    // header without optional fields and a 16-byte tag, which leaves 1202 bytes for the payload.
    // An acknowledgement counter takes 4 more.
    VerifyOrReturnError(
        headerLen + payloadHeaderLen + payload->DataLength() + micLen <= kMaxMessageSize,
        CHIP_ERROR_MESSAGE_TOO_LONG);
    // The tag is written behind the data, so the buffer needs room at its tail as well as headroom
    // for the headers.
    VerifyOrReturnError(payload->AvailableDataLength() >= micLen, CHIP_ERROR_BUFFER_TOO_SMALL);

    // Headers go on from the inside out: the payload header first, then the packet header in front
    // of it. From here on the buffer is altered, so after a failure the caller still holds it but
    // cannot prepare it again as if untouched.
    VerifyOrReturnError(payload->Prepend(payloadHeaderLen), CHIP_ERROR_BUFFER_TOO_SMALL);
    size_t n = 0;
    ReturnErrorOnFailure(
        payloadHeader.Encode(MutableByteSpan(payload->Start(), payloadHeaderLen), n));
    VerifyOrReturnError(payload->Prepend(headerLen), CHIP_ERROR_BUFFER_TOO_SMALL);
    ReturnErrorOnFailure(header.Encode(MutableByteSpan(payload->Start(), headerLen), n));

    if (secure != nullptr) {
        uint8_t nonce[13];
        BuildMessageNonce(header.SecurityFlags(), counter, secure->mLocalNodeId, nonce);
        uint8_t* start = payload->Start();
        // The packet header stays readable and is only authenticated. Encryption covers the
        // payload header and payload in place, and the tag lands directly behind them.
        uint8_t* body = start + headerLen;
        const size_t bodyLen = payload->DataLength() - headerLen;
        // Each direction has its own key: the session's initiator encrypts with i2r and its
        // responder with r2i. HandleSecure picks the opposite one for decryption.
        const uint8_t* key = secure->mIsInitiator ? secure->mKeys.i2r : secure->mKeys.r2i;
        ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(body, bodyLen, start, headerLen, key, nonce,
                                                     sizeof(nonce), body, body + bodyLen,
                                                     kMicLength));
        // The tag already lies in the tail; only now does it become part of the message.
        payload->SetDataLength(payload->DataLength() + kMicLength);
    }
    out.buffer = std::move(payload);
    out.messageCounter = counter;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SessionManager::SendPreparedMessage(Session* session, const EncryptedPacket& packet) {
    VerifyOrReturnError(session != nullptr && !packet.buffer.IsNull() && mTransport != nullptr,
                        CHIP_ERROR_INCORRECT_STATE);
    // The transport receives a clone, so the prepared packet stays intact and can be sent again
    // with the same counter and the same encrypted bytes.
    System::PacketBufferHandle copy = packet.buffer.CloneData();
    VerifyOrReturnError(!copy.IsNull(), CHIP_ERROR_NO_MEMORY);
    return mTransport->SendMessage(session->GetPeerAddress(), std::move(copy));
}

// A session matches only if address, ephemeral id and role all agree, so the same id in the
// opposite role gets its own slot. The search runs through the whole table before it takes a free
// slot, because a match may sit behind one.
UnauthenticatedSession* SessionManager::FindOrCreateUnauthenticatedSession(
    const Transport::PeerAddress& peer, NodeId ephemeralInitiatorNodeId, bool peerIsInitiator) {
    UnauthenticatedSession* freeSlot = nullptr;
    UnauthenticatedSession* oldest = nullptr;
    for (auto& s : mUnauthenticated) {
        if (!s.mInUse) {
            if (freeSlot == nullptr)
                freeSlot = &s;
            continue;
        }
        if (s.mEphemeralInitiatorNodeId == ephemeralInitiatorNodeId &&
            s.mPeerIsInitiator == peerIsInitiator && s.mPeerAddress == peer) {
            return &s;
        }
        if (oldest == nullptr || s.mLastPeerActivity < oldest->mLastPeerActivity)
            oldest = &s;
    }
    if (freeSlot == nullptr) {
        // Every slot taken: the least recently heard-from peer gives way.
        ExpireSession(oldest);
        freeSlot = oldest;
    }
    freeSlot->mInUse = true;
    freeSlot->mPeerAddress = peer;
    freeSlot->mEphemeralInitiatorNodeId = ephemeralInitiatorNodeId;
    freeSlot->mPeerIsInitiator = peerIsInitiator;
    // The slot may have served another peer. Without the reset, the old maximum and window would
    // judge the new peer's first counter.
    freeSlot->mPeerCounter.Reset();
    freeSlot->mRemoteMRPConfig = ReliableMessageProtocolConfig();
    freeSlot->mLastPeerActivity = Now();
    return freeSlot;
}

// Finds an id but does not reserve it; only CreateSecureSession makes it taken. The loop tries
// each of the 65535 nonzero ids once, and stepping past 0xFFFF leads to 1, not 0. If all are in
// use it returns NO_MEMORY and leaves id unchanged.
CHIP_ERROR SessionManager::AllocateLocalSessionId(uint16_t& id) {
    for (size_t attempt = 0; attempt < 0xFFFF; ++attempt) {
        const uint16_t candidate = mNextSessionId;
        mNextSessionId = static_cast<uint16_t>(mNextSessionId + 1);
        if (mNextSessionId == 0)
            mNextSessionId = 1;
        if (candidate != 0 && FindSecureSessionByLocalId(candidate) == nullptr) {
            id = candidate;
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

SecureSession* SessionManager::CreateSecureSession(
    SecureSession::Type type, bool isInitiator, uint16_t localSessionId, uint16_t peerSessionId,
    NodeId localNodeId, NodeId peerNodeId, FabricIndex fabric, const SessionKeys& keys,
    const Transport::PeerAddress& peer, const ReliableMessageProtocolConfig& peerConfig) {
    // The id is checked again because another session may have claimed it since it was allocated.
    // Incoming messages are matched by this id alone, so two live sessions must not share it. Null
    // is also returned when no slot is free; no existing session is evicted here.
    if (localSessionId == 0 || FindSecureSessionByLocalId(localSessionId) != nullptr) {
        return nullptr;
    }
    for (auto& s : mSecure) {
        if (s.mInUse)
            continue;
        s.mInUse = true;
        s.mType = type;
        s.mIsInitiator = isInitiator;
        s.mLocalSessionId = localSessionId;
        s.mPeerSessionId = peerSessionId;
        s.mLocalNodeId = localNodeId;
        s.mPeerNodeId = peerNodeId;
        s.mFabricIndex = fabric;
        s.mKeys = keys;
        s.mPeerAddress = peer;
        s.mRemoteMRPConfig = peerConfig;
        s.mLastPeerActivity = Now();
        s.mLocalCounter.Init(RandomInitialCounter());
        s.mPeerCounter.Reset();
        // Clears values left by the slot's previous session, which would otherwise carry over to
        // this peer.
        for (auto& c : s.mCats)
            c = 0;
        return &s;
    }
    return nullptr;
}

SecureSession* SessionManager::FindSecureSessionByLocalId(uint16_t id) {
    for (auto& s : mSecure) {
        // Expired slots keep their old id, so the in-use test is what hides them.
        if (s.mInUse && s.mLocalSessionId == id)
            return &s;
    }
    return nullptr;
}

void SessionManager::ExpireSession(Session* session) {
    if (session == nullptr)
        return;
    // The delegate is told while the session is still marked in use and its keys are present, so
    // it can look at the session and drop its pointers before the slot can be given to another
    // peer.
    if (mDelegate != nullptr)
        mDelegate->OnSessionReleased(session);
    if (session->IsSecure()) {
        auto* s = static_cast<SecureSession*>(session);
        Crypto::ClearSecretData(&s->mKeys, sizeof(s->mKeys));
        s->mInUse = false;
    } else {
        static_cast<UnauthenticatedSession*>(session)->mInUse = false;
    }
}

// Touches secure sessions only. Expiring one merely frees its slot in place, so the loop can carry
// on over the table.
void SessionManager::ExpireAllSessionsForFabric(FabricIndex fabric) {
    for (auto& s : mSecure) {
        if (s.mInUse && s.mFabricIndex == fabric)
            ExpireSession(&s);
    }
}

void SessionManager::ExpireAllPASESessions() {
    for (auto& s : mSecure) {
        if (s.mInUse && s.mType == SecureSession::Type::kPASE)
            ExpireSession(&s);
    }
}

size_t SessionManager::CountSecureSessions() const {
    size_t n = 0;
    for (const auto& s : mSecure)
        n += s.mInUse ? 1 : 0;
    return n;
}

void SessionManager::HandleMessageReceived(const Transport::PeerAddress& source,
                                           System::PacketBufferHandle&& msg) {
    // Messages that fail a check here or in the two handlers are dropped silently; neither the
    // transport nor the delegate is told.
    if (msg.IsNull() || msg->DataLength() > kMaxMessageSize)
        return;
    PacketHeader header;
    size_t headerLen = 0;
    if (!header.Decode(msg->Data(), headerLen).IsSuccess())
        return;
    // Privacy-obfuscated and group messages are not served by this device.
    if (header.privacy || header.sessionType != SessionType::kUnicast)
        return;
    if (header.IsUnsecured()) {
        HandleUnsecured(source, header, headerLen, std::move(msg));
    } else {
        HandleSecure(source, header, headerLen, std::move(msg));
    }
}

void SessionManager::HandleUnsecured(const Transport::PeerAddress& source,
                                     const PacketHeader& header, size_t headerLen,
                                     System::PacketBufferHandle&& msg) {
    // A peer that started the exchange names itself; a reply to our own exchange names us.
    const bool fromInitiator = header.sourceNodeId.has_value();
    // Exactly one of the two ids must be present. Equal answers mean both or neither, and then the
    // role of the sender cannot be told.
    if (fromInitiator == header.destinationNodeId.has_value())
        return;
    const NodeId ephemeral = fromInitiator ? *header.sourceNodeId : *header.destinationNodeId;
    // Parse before touching the session table, so that garbage cannot evict a live session.
    PayloadHeader payloadHeader;
    size_t payloadHeaderLen = 0;
    if (!payloadHeader.Decode(msg->Data().SubSpan(headerLen), payloadHeaderLen).IsSuccess()) {
        return;
    }
    UnauthenticatedSession* session = nullptr;
    if (fromInitiator) {
        session = FindOrCreateUnauthenticatedSession(source, ephemeral, true);
    } else {
        // A reply only belongs to an exchange we started.
        for (auto& s : mUnauthenticated) {
            if (s.mInUse && !s.mPeerIsInitiator && s.mEphemeralInitiatorNodeId == ephemeral &&
                s.mPeerAddress == source) {
                session = &s;
            }
        }
    }
    if (session == nullptr)
        return;

    // Must come before Commit, which would make this counter the maximum and so turn every new
    // message into a duplicate.
    const bool duplicate = !session->mPeerCounter.Verify(header.messageCounter).IsSuccess();
    msg->ConsumeHead(headerLen);
    if (!duplicate)
        session->mPeerCounter.Commit(header.messageCounter);
    // Duplicates count as activity too. This time decides which session
    // FindOrCreateUnauthenticatedSession evicts when the table is full.
    session->mLastPeerActivity = Now();
    msg->ConsumeHead(payloadHeaderLen);
    if (mDelegate != nullptr) {
        // A duplicate is still delivered with its flag set, so the delegate must test the flag
        // before acting on the payload.
        mDelegate->OnMessageReceived(header, payloadHeader, session, duplicate, std::move(msg));
    }
}

void SessionManager::HandleSecure(const Transport::PeerAddress& source, const PacketHeader& header,
                                  size_t headerLen, System::PacketBufferHandle&& msg) {
    SecureSession* session = FindSecureSessionByLocalId(header.sessionId);
    if (session == nullptr)
        return;
    // Keeps the unsigned subtraction for bodyLen from wrapping. With an 8-byte header at least 24
    // bytes are needed, and a 40-byte message gives a body of 16.
    if (msg->DataLength() < headerLen + kMicLength)
        return;
    // Only reads the window. The result is held until decryption has succeeded, and duplicates are
    // decrypted as well, since the delegate receives them with the flag.
    const bool duplicate = !session->mPeerCounter.Verify(header.messageCounter).IsSuccess();

    uint8_t nonce[13];
    BuildMessageNonce(header.SecurityFlags(), header.messageCounter, session->mPeerNodeId, nonce);
    uint8_t* start = msg->Start();
    uint8_t* body = start + headerLen;
    const size_t bodyLen = msg->DataLength() - headerLen - kMicLength;
    const uint8_t* key = session->mIsInitiator ? session->mKeys.r2i : session->mKeys.i2r;
    // Nothing about the session changes until the message has proved itself.
    if (!Crypto::AES_CCM_decrypt(body, bodyLen, start, headerLen, body + bodyLen, kMicLength, key,
                                 nonce, sizeof(nonce), body)
             .IsSuccess()) {
        return;
    }
    // The tag comes off the tail and the packet header off the front, which leaves the decrypted
    // payload header at the start for Decode.
    msg->SetDataLength(msg->DataLength() - kMicLength);
    msg->ConsumeHead(headerLen);
    PayloadHeader payloadHeader;
    size_t payloadHeaderLen = 0;
    // A malformed payload header ends here, before the counter, the activity time or the address
    // is updated.
    if (!payloadHeader.Decode(msg->Data(), payloadHeaderLen).IsSuccess())
        return;
    if (!duplicate)
        session->mPeerCounter.Commit(header.messageCounter);
    session->mLastPeerActivity = Now();
    // The peer may have moved (a new address after a network change).
    session->mPeerAddress = source;
    msg->ConsumeHead(payloadHeaderLen);
    if (mDelegate != nullptr) {
        mDelegate->OnMessageReceived(header, payloadHeader, session, duplicate, std::move(msg));
    }
}

}  // namespace chip
