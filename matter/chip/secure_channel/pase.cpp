/*
 * Runs both ends of the PASE handshake as a state machine over a single exchange. WaitForPairing
 * or Pair sets the role, then OnMessageReceived picks a handler by mState. The responder goes
 * through HandleRequest, HandlePake1 and HandlePake3; the initiator goes from Pair through
 * HandleResponse, HandlePake2 and HandleStatus. Both roles feed the same bytes to mTranscript,
 * whose hash seeds mSpake, and both end in FinishSession, which derives the keys and creates the
 * secure session. A handler's error leads to Fail, which resets the handshake before telling the
 * delegate.
 */
#include "chip/secure_channel/pase.h"

#include <cstring>

namespace chip {

using namespace chip::TLV;
using Messaging::ExchangeContext;
using SecureChannel::GeneralStatusCode;
using SecureChannel::MsgType;

namespace {

// Both roles hash this text ahead of the two PBKDF messages, without its terminating NUL: 26 of
// the array's 27 bytes. A change on one side alone makes the context hashes differ, and key
// confirmation then fails.
constexpr char kPaseContextPrefix[] = "CHIP PAKE V1 Commissioning";
constexpr char kSessionKeysInfo[] = "SessionKeys";

constexpr uint8_t Op(MsgType t) {
    return static_cast<uint8_t>(t);
}

// A payload buffer with a TLV writer over its free space.
struct TlvMessage {
    // The 600 bytes bound every message built here, and the writer is held to the buffer's free
    // space.
    System::PacketBufferHandle buf = System::PacketBufferHandle::New(600);
    TLVWriter writer;
    TlvMessage() {
        if (!buf.IsNull())
            writer.Init(buf->Start(), buf->AvailableDataLength());
    }
    // Must run before buf is hashed or sent, because the data length is set only here. It also
    // turns a failed allocation into CHIP_ERROR_NO_MEMORY.
    CHIP_ERROR Finish() {
        VerifyOrReturnError(!buf.IsNull(), CHIP_ERROR_NO_MEMORY);
        ReturnErrorOnFailure(writer.Finalize());
        buf->SetDataLength(writer.GetLengthWritten());
        return CHIP_NO_ERROR;
    }
};

// N is deduced from the destination array, so the length check follows the declaration: a 31-byte
// value for a 32-byte random is refused and out stays untouched. Shorter values are not padded,
// nor longer ones cut.
template <size_t N>
CHIP_ERROR GetFixedBytes(TLVReader& r, uint8_t (&out)[N]) {
    ByteSpan v;
    ReturnErrorOnFailure(r.Get(v));
    VerifyOrReturnError(v.size() == N, CHIP_ERROR_INVALID_PASE_PARAMETER);
    memcpy(out, v.data(), N);
    return CHIP_NO_ERROR;
}

}  // namespace

// ComputeW0W1 stretches the passcode into two scalars. w0 is kept as it is, while w1 is used only
// to compute L and is then wiped, whether or not the steps succeeded. The same salt and iteration
// count must later be given to WaitForPairing, since the initiator recomputes w0 and w1 from them.
CHIP_ERROR Spake2pVerifier::Generate(uint32_t passcode, ByteSpan salt, uint32_t iterations) {
    uint8_t w1[Crypto::kP256_FE_Length];
    CHIP_ERROR err =
        Crypto::Spake2p_P256_SHA256_HKDF_HMAC::ComputeW0W1(passcode, salt, iterations, w0, w1);
    if (err.IsSuccess())
        err = Crypto::Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(w1, L);
    Crypto::ClearSecretData(w1, sizeof(w1));
    return err;
}

// The buffer may be larger than needed; out is shrunk to what was written, so a 128-byte span
// comes back as 97 bytes. A smaller one is refused before anything is copied.
CHIP_ERROR Spake2pVerifier::Serialize(MutableByteSpan& out) const {
    VerifyOrReturnError(out.size() >= sizeof(w0) + sizeof(L), CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(out.data(), w0, sizeof(w0));
    memcpy(out.data() + sizeof(w0), L, sizeof(L));
    out.reduce_size(sizeof(w0) + sizeof(L));
    return CHIP_NO_ERROR;
}

// The size must match exactly, unlike in Serialize: 96 or 98 bytes are refused. The first 32 bytes
// become w0 and the other 65 become L.
CHIP_ERROR Spake2pVerifier::Deserialize(ByteSpan in) {
    VerifyOrReturnError(in.size() == sizeof(w0) + sizeof(L), CHIP_ERROR_INVALID_ARGUMENT);
    memcpy(w0, in.data(), sizeof(w0));
    memcpy(L, in.data() + sizeof(w0), sizeof(L));
    return CHIP_NO_ERROR;
}

// The caller picks the tag because the structure is nested in a larger message; the handshake here
// uses context tag 5. The inner tags 1 to 3 must stay in step with the switch in
// DecodeSessionParameters.
CHIP_ERROR EncodeSessionParameters(TLVWriter& writer, Tag tag,
                                   const ReliableMessageProtocolConfig& config) {
    TLVType outer;
    ReturnErrorOnFailure(writer.StartContainer(tag, kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), config.idleRetransTimeout.count()));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), config.activeRetransTimeout.count()));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), config.activeThresholdTime.count()));
    return writer.EndContainer(outer);
}

CHIP_ERROR DecodeSessionParameters(TLVReader& reader, ReliableMessageProtocolConfig& config) {
    VerifyOrReturnError(reader.GetType() == kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    // Next returns an error at the end of the structure as well, so the loop ends either way and
    // the check after it separates a normal end from a malformed element. Unknown tags are
    // skipped, which lets a peer send extra fields.
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (!reader.GetTag().IsContext())
            continue;
        switch (reader.GetTag().Number()) {
            case 1: {
                uint32_t v;
                ReturnErrorOnFailure(reader.Get(v));
                config.idleRetransTimeout = System::Clock::Milliseconds32(v);
                break;
            }
            case 2: {
                uint32_t v;
                ReturnErrorOnFailure(reader.Get(v));
                config.activeRetransTimeout = System::Clock::Milliseconds32(v);
                break;
            }
            case 3: {
                // The threshold is read as 16 bits, unlike the two intervals above, to match the
                // width of its config field.
                uint16_t v;
                ReturnErrorOnFailure(reader.Get(v));
                config.activeThresholdTime = System::Clock::Milliseconds16(v);
                break;
            }
            default:
                break;  // data model and Matter revisions: not needed here
        }
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

// One HKDF output is cut into three 16-byte parts: bytes 0 to 15 are i2r, 16 to 31 are r2i and 32
// to 47 are the attestation challenge. Both peers must use the same order, or one side's sending
// key will not be the other's receiving key. info has to be NUL-terminated because its length
// comes from strlen.
CHIP_ERROR DeriveSessionKeys(ByteSpan secret, ByteSpan salt, const char* info, SessionKeys& keys) {
    uint8_t out[48];
    ReturnErrorOnFailure(Crypto::HKDF_SHA256(secret.data(), secret.size(), salt.data(), salt.size(),
                                             reinterpret_cast<const uint8_t*>(info), strlen(info),
                                             out, sizeof(out)));
    memcpy(keys.i2r, out, 16);
    memcpy(keys.r2i, out + 16, 16);
    memcpy(keys.attestationChallenge, out + 32, 16);
    Crypto::ClearSecretData(out, sizeof(out));
    return CHIP_NO_ERROR;
}

// ---- lifecycle ----------------------------------------------------------------------------

CHIP_ERROR PASESession::WaitForPairing(Messaging::ExchangeManager& mgr,
                                       const Spake2pVerifier& verifier, uint32_t iterations,
                                       ByteSpan salt,
                                       const ReliableMessageProtocolConfig& localConfig,
                                       SessionEstablishmentDelegate* delegate) {
    // Arguments are checked before Clear, so a bad call leaves an earlier listening session as it
    // was. The salt's upper bound also keeps the copy into mSalt within the array.
    VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(iterations >= kMinIterations && iterations <= kMaxIterations,
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(salt.size() >= Crypto::kSpake2p_Min_PBKDF_Salt_Length &&
                            salt.size() <= Crypto::kSpake2p_Max_PBKDF_Salt_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // Has to come before mMgr is replaced, since Clear unregisters from the manager that was used
    // earlier. It also wipes mVerifier, so the new verifier is copied in afterwards.
    Clear();
    mMgr = &mgr;
    mDelegate = delegate;
    mVerifier = verifier;
    mIterations = iterations;
    memcpy(mSalt, salt.data(), salt.size());
    mSaltLen = salt.size();
    mLocalConfig = localConfig;
    ReturnErrorOnFailure(mgr.RegisterUnsolicitedMessageHandlerForType(
        Protocols::kSecureChannel, Op(MsgType::PBKDFParamRequest), this));
    // Set only once registration has succeeded, because Clear takes this flag as proof that there
    // is a handler to unregister.
    mListening = true;
    mState = State::kWaitingForRequest;
    return CHIP_NO_ERROR;
}

void PASESession::Clear() {
    if (mMgr != nullptr && mListening) {
        mMgr->UnregisterUnsolicitedMessageHandlerForType(Protocols::kSecureChannel,
                                                         Op(MsgType::PBKDFParamRequest));
    }
    // Cleared before ResetHandshake, which would otherwise put the state back to
    // kWaitingForRequest.
    mListening = false;
    ResetHandshake();
    mState = State::kIdle;
    Crypto::ClearSecretData(&mVerifier, sizeof(mVerifier));
    mPasscode = 0;
}

// Drops what belongs to one handshake but keeps the listening registration, verifier, salt and
// iteration count. That lets a responder accept a new PBKDFParamRequest after a failure, while an
// initiator, which is not listening, ends up idle.
void PASESession::ResetHandshake() {
    if (mExchange != nullptr) {
        // The member is emptied and the delegate detached before Close, so closing the exchange
        // does not call back into this object about a handshake that is already being dropped.
        ExchangeContext* ec = mExchange;
        mExchange = nullptr;
        ec->SetDelegate(nullptr);
        ec->Close();
    }
    mSpake.Clear();
    mTranscript.Clear();
    mUnsecuredSession = nullptr;
    mState = mListening ? State::kWaitingForRequest : State::kIdle;
}

// The delegate is told last, when the state is already reset, so its callback sees an object ready
// for the next attempt.
void PASESession::Fail(CHIP_ERROR err) {
    ResetHandshake();
    if (mDelegate != nullptr)
        mDelegate->OnSessionEstablishmentError(err);
}

// Sent without kSendFlagExpectResponse, as a status report is the last message of the handshake in
// either outcome.
CHIP_ERROR PASESession::SendStatus(ExchangeContext* ec, GeneralStatusCode code,
                                   uint16_t protocolCode) {
    SecureChannel::StatusReport report;
    report.generalCode = code;
    report.protocolId = Protocols::kSecureChannel;
    report.protocolCode = protocolCode;
    System::PacketBufferHandle buf = report.Encode();
    VerifyOrReturnError(!buf.IsNull(), CHIP_ERROR_NO_MEMORY);
    return ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::StatusReport), std::move(buf));
}

// ---- exchange callbacks -------------------------------------------------------------------

CHIP_ERROR PASESession::OnUnsolicitedMessageReceived(const PayloadHeader&, Session* session,
                                                     Messaging::ExchangeDelegate*& newDelegate) {
    // One handshake at a time, and only on an unsecured session.
    VerifyOrReturnError(mState == State::kWaitingForRequest && !session->IsSecure(),
                        CHIP_ERROR_INCORRECT_STATE);
    // Accepting here does not yet claim the exchange; OnMessageReceived binds mExchange when the
    // request itself is delivered.
    newDelegate = this;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::OnMessageReceived(ExchangeContext* ec, const PayloadHeader& header,
                                          System::PacketBufferHandle&& payload) {
    // Messages of another protocol, or with a vendor id, are ignored without ending the handshake.
    if (header.protocolId != Protocols::kSecureChannel || header.vendorId)
        return CHIP_NO_ERROR;
    const auto type = static_cast<MsgType>(header.messageType);
    // The first request binds the handshake to its exchange. From then on a message on a different
    // exchange is refused without disturbing the one in progress.
    if (mExchange == nullptr && mState == State::kWaitingForRequest &&
        type == MsgType::PBKDFParamRequest) {
        mExchange = ec;
    }
    if (ec != mExchange)
        return CHIP_ERROR_INCORRECT_STATE;

    // This default stands whenever the type does not fit the state. A PASE_Pake3 arriving in
    // kWaitingForPake1, for example, matches no handler call, keeps this error and ends the
    // handshake below.
    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    // Outside kWaitingForStatus a report ends the handshake whatever code it carries, even
    // Success, and no report is sent back.
    if (type == MsgType::StatusReport && mState != State::kWaitingForStatus) {
        // The peer gave up.
        err = CHIP_ERROR_INVALID_PASE_PARAMETER;
        Fail(err);
        return err;
    }
    switch (mState) {
        case State::kWaitingForRequest:
            if (type == MsgType::PBKDFParamRequest)
                err = HandleRequest(ec, std::move(payload));
            break;
        case State::kWaitingForPake1:
            if (type == MsgType::PASE_Pake1)
                err = HandlePake1(ec, std::move(payload));
            break;
        case State::kWaitingForPake3:
            if (type == MsgType::PASE_Pake3)
                err = HandlePake3(ec, std::move(payload));
            break;
        case State::kWaitingForResponse:
            if (type == MsgType::PBKDFParamResponse)
                err = HandleResponse(ec, std::move(payload));
            break;
        case State::kWaitingForPake2:
            if (type == MsgType::PASE_Pake2)
                err = HandlePake2(ec, std::move(payload));
            break;
        case State::kWaitingForStatus:
            if (type == MsgType::StatusReport)
                err = HandleStatus(ec, std::move(payload));
            break;
        case State::kIdle:
            break;
    }
    // The report has to go out before Fail, which closes the exchange it travels on. The result of
    // sending it is ignored, as the handshake is ending anyway and the delegate should get the
    // original error.
    if (!err.IsSuccess()) {
        // Tell the peer, unless it is the one who reported the failure.
        if (mExchange != nullptr && type != MsgType::StatusReport) {
            SendStatus(ec, GeneralStatusCode::kFailure, SecureChannel::kProtocolCodeInvalidParam);
        }
        Fail(err);
    }
    return err;
}

void PASESession::OnResponseTimeout(ExchangeContext* ec) {
    if (ec != mExchange)
        return;
    // Forgotten before Fail so that ResetHandshake does not close the exchange a second time.
    mExchange = nullptr;  // the exchange closes itself
    Fail(CHIP_ERROR_TIMEOUT);
}

// mExchange is a borrowed pointer; dropping it here keeps later calls from using an exchange that
// has gone.
void PASESession::OnExchangeClosing(ExchangeContext* ec) {
    if (ec == mExchange)
        mExchange = nullptr;
}

// ---- responder ----------------------------------------------------------------------------

CHIP_ERROR PASESession::HandleRequest(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    // The transcript takes the prefix and then the raw request bytes, before parsing. Hashing the
    // bytes as received, not a re-encoding, is what makes the result equal to the initiator's,
    // which hashed its own output buffer.
    ReturnErrorOnFailure(mTranscript.Begin());
    ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(
        reinterpret_cast<const uint8_t*>(kPaseContextPrefix), sizeof(kPaseContextPrefix) - 1)));
    ReturnErrorOnFailure(mTranscript.AddData(msg->Data()));

    TLVReader r;
    r.Init(msg->Data());
    TLVType outer;
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(GetFixedBytes(r, mInitiatorRandom));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.Get(mPeerSessionId));
    ReturnErrorOnFailure(r.Next(ContextTag(3)));
    uint16_t passcodeId = 0;
    ReturnErrorOnFailure(r.Get(passcodeId));
    // Only passcode id 0 is accepted, which is also what Pair sends.
    VerifyOrReturnError(passcodeId == 0, CHIP_ERROR_INVALID_PASE_PARAMETER);
    ReturnErrorOnFailure(r.Next(ContextTag(4)));
    bool hasParams = false;
    ReturnErrorOnFailure(r.Get(hasParams));
    // Reset to defaults first, so values from an earlier peer do not survive when this one leaves
    // out the optional parameters.
    mPeerConfig = ReliableMessageProtocolConfig();
    // Tag 5 is optional and must be the last field. Without it, Next already reports the end; with
    // it, the second Next must. A different tag here, or a field after tag 5, leaves err at
    // success and the request is refused.
    CHIP_ERROR err = r.Next();
    if (err.IsSuccess() && r.GetTag() == ContextTag(5)) {
        ReturnErrorOnFailure(DecodeSessionParameters(r, mPeerConfig));
        err = r.Next();
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, CHIP_ERROR_INVALID_PASE_PARAMETER);
    ReturnErrorOnFailure(r.ExitContainer(outer));

    // This is the id the peer will use to address the new session. It goes out in tag 3 of the
    // response, as the peer's own id came in tag 2 of the request.
    ReturnErrorOnFailure(mMgr->GetSessionManager()->AllocateLocalSessionId(mLocalSessionId));
    uint8_t responderRandom[32];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responderRandom, sizeof(responderRandom)));

    TlvMessage out;
    TLVWriter& w = out.writer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), ByteSpan(mInitiatorRandom)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), ByteSpan(responderRandom)));
    ReturnErrorOnFailure(w.Put(ContextTag(3), mLocalSessionId));
    // An initiator that says it already has the PBKDF parameters gets a response without tag 4.
    // Otherwise it needs this iteration count and salt to reach the same w0 and w1 as the stored
    // verifier.
    if (!hasParams) {
        TLVType inner;
        ReturnErrorOnFailure(w.StartContainer(ContextTag(4), kTLVType_Structure, inner));
        ReturnErrorOnFailure(w.Put(ContextTag(1), mIterations));
        ReturnErrorOnFailure(w.Put(ContextTag(2), ByteSpan(mSalt, mSaltLen)));
        ReturnErrorOnFailure(w.EndContainer(inner));
    }
    ReturnErrorOnFailure(EncodeSessionParameters(w, ContextTag(5), mLocalConfig));
    ReturnErrorOnFailure(w.EndContainer(outer));
    ReturnErrorOnFailure(out.Finish());
    // Must come after Finish, which sets the length, and before the send, which moves the buffer
    // away.
    ReturnErrorOnFailure(mTranscript.AddData(out.buf->Data()));

    // Kept because FinishSession takes the peer's address from this session.
    mUnsecuredSession = ec->GetSession();
    ec->SetResponseTimeout(kStepTimeout);
    ReturnErrorOnFailure(ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::PBKDFParamResponse),
                                         std::move(out.buf), Messaging::kSendFlagExpectResponse));
    // The state moves on only after a successful send, and the delegate hears of a start only once
    // a request has been parsed and answered.
    mState = State::kWaitingForPake1;
    if (mDelegate != nullptr)
        mDelegate->OnSessionEstablishmentStarted();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake1(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    TLVReader r;
    r.Init(msg->Data());
    TLVType outer;
    uint8_t X[Crypto::kP256_Point_Length];
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(GetFixedBytes(r, X));
    ReturnErrorOnFailure(r.ExitContainer(outer));

    uint8_t context[Crypto::kSHA256_Hash_Length];
    MutableByteSpan contextSpan(context);
    // Closes the transcript over prefix, request and response. Pake1 and later messages are not
    // part of it, so nothing may be added after this point.
    ReturnErrorOnFailure(mTranscript.Finish(contextSpan));
    // The calls on mSpake must keep this order: the context and verifier first, then this side's
    // share Y, then round two, which needs the peer's X and yields the confirmation value cB.
    ReturnErrorOnFailure(mSpake.BeginVerifier(contextSpan, mVerifier.w0, mVerifier.L));
    uint8_t Y[Crypto::kP256_Point_Length];
    uint8_t cB[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(mSpake.ComputeRoundOne(Y));
    ReturnErrorOnFailure(mSpake.ComputeRoundTwo(X, cB));

    TlvMessage out;
    ReturnErrorOnFailure(out.writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(out.writer.Put(ContextTag(1), ByteSpan(Y)));
    ReturnErrorOnFailure(out.writer.Put(ContextTag(2), ByteSpan(cB)));
    ReturnErrorOnFailure(out.writer.EndContainer(outer));
    ReturnErrorOnFailure(out.Finish());
    ReturnErrorOnFailure(ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::PASE_Pake2),
                                         std::move(out.buf), Messaging::kSendFlagExpectResponse));
    mState = State::kWaitingForPake3;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake3(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    TLVReader r;
    r.Init(msg->Data());
    TLVType outer;
    uint8_t cA[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(GetFixedBytes(r, cA));
    ReturnErrorOnFailure(r.ExitContainer(outer));
    // Checks the initiator's confirmation value. A mismatch, as from a different passcode or a
    // transcript that differs, returns here, so no success report is sent and no session is
    // created.
    ReturnErrorOnFailure(mSpake.KeyConfirm(cA));

    // The initiator waits for this report in HandleStatus before it creates its own session.
    ReturnErrorOnFailure(
        SendStatus(ec, GeneralStatusCode::kSuccess, SecureChannel::kProtocolCodeSuccess));
    return FinishSession(false);
}

// Shared last step of both roles; initiator records which side this is. It must run only after
// KeyConfirm has succeeded, since the secret it takes from mSpake is proven to be shared only
// then.
CHIP_ERROR PASESession::FinishSession(bool initiator) {
    uint8_t ke[16];
    MutableByteSpan keSpan(ke);
    ReturnErrorOnFailure(mSpake.GetKeys(keSpan));
    SessionKeys keys;
    const CHIP_ERROR err = DeriveSessionKeys(keSpan, ByteSpan(), kSessionKeysInfo, keys);
    // Wiped before err is checked, so the secret is cleared on failure as well.
    Crypto::ClearSecretData(ke, sizeof(ke));
    ReturnErrorOnFailure(err);
    // The passcode proves no node identity and no fabric, hence the undefined ids. The peer's
    // address is taken over from the unsecured session that carried the handshake.
    SecureSession* session = mMgr->GetSessionManager()->CreateSecureSession(
        SecureSession::Type::kPASE, initiator, mLocalSessionId, mPeerSessionId, kUndefinedNodeId,
        kUndefinedNodeId, kUndefinedFabricIndex, keys, mUnsecuredSession->GetPeerAddress(),
        mPeerConfig);
    Crypto::ClearSecretData(&keys, sizeof(keys));
    VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);
    // The handshake is over; the exchange finishes its acknowledgements on its own.
    if (mExchange != nullptr) {
        // The exchange is detached, not closed, and forgotten, so a later Clear or Fail does not
        // cut off its remaining acknowledgements.
        mExchange->SetDelegate(nullptr);
        mExchange = nullptr;
    }
    mSpake.Clear();
    // A responder that is still registered goes straight back to accepting requests; an initiator
    // becomes idle.
    mState = mListening ? State::kWaitingForRequest : State::kIdle;
    if (mDelegate != nullptr)
        mDelegate->OnSessionEstablished(session);
    return CHIP_NO_ERROR;
}

// ---- initiator ----------------------------------------------------------------------------

CHIP_ERROR PASESession::Pair(Messaging::ExchangeManager& mgr, const Transport::PeerAddress& peer,
                             uint32_t passcode, const ReliableMessageProtocolConfig& localConfig,
                             SessionEstablishmentDelegate* delegate) {
    VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // Ends any earlier role first, including listening, so this object is never responder and
    // initiator at once. It also zeroes mPasscode, which is why the new passcode is stored
    // afterwards.
    Clear();
    mMgr = &mgr;
    mDelegate = delegate;
    mPasscode = passcode;
    mLocalConfig = localConfig;
    // A random node id stands for the initiator on the unsecured session, as it has no operational
    // identity at this stage.
    NodeId ephemeral = 0;
    ReturnErrorOnFailure(
        Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&ephemeral), sizeof(ephemeral)));
    mUnsecuredSession =
        mgr.GetSessionManager()->FindOrCreateUnauthenticatedSession(peer, ephemeral, false);
    VerifyOrReturnError(mUnsecuredSession != nullptr, CHIP_ERROR_NO_MEMORY);
    mExchange = mgr.NewContext(mUnsecuredSession, this);
    VerifyOrReturnError(mExchange != nullptr, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(mgr.GetSessionManager()->AllocateLocalSessionId(mLocalSessionId));
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(mInitiatorRandom, sizeof(mInitiatorRandom)));

    TlvMessage out;
    TLVType outer;
    TLVWriter& w = out.writer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), ByteSpan(mInitiatorRandom)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), mLocalSessionId));
    ReturnErrorOnFailure(w.Put(ContextTag(3), uint16_t{0}));
    // False asks the responder to include its iteration count and salt. HandleResponse depends on
    // that, because it requires tag 4.
    ReturnErrorOnFailure(w.Put(ContextTag(4), false));
    ReturnErrorOnFailure(EncodeSessionParameters(w, ContextTag(5), mLocalConfig));
    ReturnErrorOnFailure(w.EndContainer(outer));
    ReturnErrorOnFailure(out.Finish());

    // Same order as in HandleRequest: prefix, then the encoded request. The bytes are added before
    // SendMessage moves the buffer away.
    ReturnErrorOnFailure(mTranscript.Begin());
    ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(
        reinterpret_cast<const uint8_t*>(kPaseContextPrefix), sizeof(kPaseContextPrefix) - 1)));
    ReturnErrorOnFailure(mTranscript.AddData(out.buf->Data()));
    mExchange->SetResponseTimeout(kStepTimeout);
    ReturnErrorOnFailure(mExchange->SendMessage(Protocols::kSecureChannel,
                                                Op(MsgType::PBKDFParamRequest), std::move(out.buf),
                                                Messaging::kSendFlagExpectResponse));
    mState = State::kWaitingForResponse;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandleResponse(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    // Added whole, before parsing, to mirror what the responder hashed after encoding it.
    ReturnErrorOnFailure(mTranscript.AddData(msg->Data()));
    TLVReader r;
    r.Init(msg->Data());
    TLVType outer, inner;
    uint8_t echoed[32], responderRandom[32];
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(GetFixedBytes(r, echoed));
    // The echoed random ties the response to this request; an answer to another handshake would
    // carry a different value.
    VerifyOrReturnError(memcmp(echoed, mInitiatorRandom, 32) == 0,
                        CHIP_ERROR_INVALID_PASE_PARAMETER);
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    // Read to check its presence and length. The value is not used on its own, but it affects the
    // keys through the transcript.
    ReturnErrorOnFailure(GetFixedBytes(r, responderRandom));
    ReturnErrorOnFailure(r.Next(ContextTag(3)));
    ReturnErrorOnFailure(r.Get(mPeerSessionId));
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, ContextTag(4)));
    ReturnErrorOnFailure(r.EnterContainer(inner));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(mIterations));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ByteSpan salt;
    ReturnErrorOnFailure(r.Get(salt));
    // The count comes from the peer and sets how much work ComputeW0W1 does, so it is bounded
    // before use: 999 and 100001 are refused, 1000 and 100000 pass.
    VerifyOrReturnError(mIterations >= kMinIterations && mIterations <= kMaxIterations &&
                            salt.size() >= Crypto::kSpake2p_Min_PBKDF_Salt_Length &&
                            salt.size() <= Crypto::kSpake2p_Max_PBKDF_Salt_Length,
                        CHIP_ERROR_INVALID_PASE_PARAMETER);
    ReturnErrorOnFailure(r.ExitContainer(inner));
    mPeerConfig = ReliableMessageProtocolConfig();
    CHIP_ERROR err = r.Next();
    if (err.IsSuccess() && r.GetTag() == ContextTag(5)) {
        ReturnErrorOnFailure(DecodeSessionParameters(r, mPeerConfig));
    }
    ReturnErrorOnFailure(r.ExitContainer(outer));

    uint8_t w0[32], w1[32];
    ReturnErrorOnFailure(
        Crypto::Spake2p_P256_SHA256_HKDF_HMAC::ComputeW0W1(mPasscode, salt, mIterations, w0, w1));
    uint8_t context[Crypto::kSHA256_Hash_Length];
    MutableByteSpan contextSpan(context);
    ReturnErrorOnFailure(mTranscript.Finish(contextSpan));
    // The error is held back until w0 and w1 are wiped, so both leave the stack whether or not the
    // prover could start.
    err = mSpake.BeginProver(contextSpan, w0, w1);
    Crypto::ClearSecretData(w0, sizeof(w0));
    Crypto::ClearSecretData(w1, sizeof(w1));
    ReturnErrorOnFailure(err);
    uint8_t X[Crypto::kP256_Point_Length];
    ReturnErrorOnFailure(mSpake.ComputeRoundOne(X));

    TlvMessage out;
    ReturnErrorOnFailure(out.writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(out.writer.Put(ContextTag(1), ByteSpan(X)));
    ReturnErrorOnFailure(out.writer.EndContainer(outer));
    ReturnErrorOnFailure(out.Finish());
    ReturnErrorOnFailure(ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::PASE_Pake1),
                                         std::move(out.buf), Messaging::kSendFlagExpectResponse));
    mState = State::kWaitingForPake2;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake2(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    TLVReader r;
    r.Init(msg->Data());
    TLVType outer;
    uint8_t Y[Crypto::kP256_Point_Length], cB[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(GetFixedBytes(r, Y));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(GetFixedBytes(r, cB));
    ReturnErrorOnFailure(r.ExitContainer(outer));
    uint8_t cA[Crypto::kSHA256_Hash_Length];
    // Round two must come before KeyConfirm, as it brings in the peer's share Y. cA is computed
    // here but sent only after cB has matched, so with a wrong passcode the initiator stops at
    // this step and sends no Pake3.
    ReturnErrorOnFailure(mSpake.ComputeRoundTwo(Y, cA));
    ReturnErrorOnFailure(mSpake.KeyConfirm(cB));

    TlvMessage out;
    ReturnErrorOnFailure(out.writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(out.writer.Put(ContextTag(1), ByteSpan(cA)));
    ReturnErrorOnFailure(out.writer.EndContainer(outer));
    ReturnErrorOnFailure(out.Finish());
    ReturnErrorOnFailure(ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::PASE_Pake3),
                                         std::move(out.buf), Messaging::kSendFlagExpectResponse));
    // From here on a StatusReport is the expected answer; in the earlier states OnMessageReceived
    // treats one as the peer giving up.
    mState = State::kWaitingForStatus;
    return CHIP_NO_ERROR;
}

// A report that is not a session establishment success becomes an error. OnMessageReceived then
// fails the handshake without answering, since the peer's message was itself a report.
CHIP_ERROR PASESession::HandleStatus(ExchangeContext*, System::PacketBufferHandle&& msg) {
    SecureChannel::StatusReport report;
    ReturnErrorOnFailure(report.Decode(msg->Data()));
    VerifyOrReturnError(report.IsSessionEstablishmentSuccess(), CHIP_ERROR_INVALID_PASE_PARAMETER);
    return FinishSession(true);
}

}  // namespace chip
