/*
 * Runs the CASE handshake, which authenticates two nodes of one fabric by certificate and ends in
 * a secure session. The responder goes through HandleSigma1, HandleSigma3 and FinishSession; the
 * initiator through EstablishSession, HandleSigma2, HandleStatus and FinishSession.
 * OnMessageReceived selects the handler by mState and turns a handler's error into a status report
 * and a reset. The transcript, the ephemeral key and the shared secret are shared by these steps,
 * and the keys depend on exactly which messages the transcript holds when each is derived.
 */
#include "chip/secure_channel/case.h"

#include <cstring>

#include "chip/support/bytes.h"

namespace chip {

using namespace chip::TLV;
using Messaging::ExchangeContext;
using SecureChannel::GeneralStatusCode;
using SecureChannel::MsgType;

namespace {

// A constant nonce is workable because the key under it is derived anew in each handshake and
// encrypts one message. Both sides need identical bytes.
constexpr uint8_t kSigma2Nonce[13] = {'N', 'C', 'A', 'S', 'E', '_', 'S',
                                      'i', 'g', 'm', 'a', '2', 'N'};
constexpr uint8_t kSigma3Nonce[13] = {'N', 'C', 'A', 'S', 'E', '_', 'S',
                                      'i', 'g', 'm', 'a', '3', 'N'};
constexpr size_t kRandomLength = 32;
constexpr size_t kResumptionIdLength = 16;

constexpr uint8_t Op(MsgType t) {
    return static_cast<uint8_t>(t);
}

// Working space that is never sent, so no room is reserved for headers and the whole block is
// usable.
System::PacketBufferHandle NewScratch() {
    return System::PacketBufferHandle::New(System::PacketBuffer::kBlockSize, 0);
}

template <size_t N>
CHIP_ERROR GetFixed(TLVReader& r, uint8_t (&out)[N]) {
    // Copies a byte string of exactly N bytes; shorter and longer ones are refused. The copy
    // outlives the message buffer that the reader's view points into.
    ByteSpan v;
    ReturnErrorOnFailure(r.Get(v));
    VerifyOrReturnError(v.size() == N, CHIP_ERROR_INVALID_CASE_PARAMETER);
    memcpy(out, v.data(), N);
    return CHIP_NO_ERROR;
}

// The signed part of Sigma2 and Sigma3: sender's certificates, then both ephemeral keys.
CHIP_ERROR EncodeTBS(MutableByteSpan& out, ByteSpan noc, ByteSpan icac, const uint8_t* ownEph,
                     const uint8_t* peerEph) {
    // Both sides build these bytes on their own, the signer to sign and the peer to verify, so
    // tags, order and the omission of an empty ICAC must match exactly. ownEph is the signer's
    // key: a verifier passes the other side's key first.
    TLVWriter w;
    w.Init(out);
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), noc));
    if (!icac.empty())
        ReturnErrorOnFailure(w.Put(ContextTag(2), icac));
    ReturnErrorOnFailure(w.Put(ContextTag(3), ByteSpan(ownEph, Crypto::kP256_PublicKey_Length)));
    ReturnErrorOnFailure(w.Put(ContextTag(4), ByteSpan(peerEph, Crypto::kP256_PublicKey_Length)));
    ReturnErrorOnFailure(w.EndContainer(outer));
    // Shrinks the caller's span from the buffer's capacity to the encoded length, which is what
    // gets signed or verified.
    out.reduce_size(w.GetLengthWritten());
    return CHIP_NO_ERROR;
}

// Reads TBEData2/3: certificates and signature (views into `plain`).
CHIP_ERROR DecodeTBE(ByteSpan plain, ByteSpan& noc, ByteSpan& icac, uint8_t (&sig)[64]) {
    // noc and icac stay valid only as long as the plaintext is not overwritten, while the
    // signature is copied out. Field 2 is optional, so the tag is examined after stepping to the
    // next element. Sigma2's additional field 4 is not read.
    TLVReader r;
    r.Init(plain);
    TLVType outer;
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(noc));
    ReturnErrorOnFailure(r.Next());
    icac = ByteSpan();
    if (r.GetTag() == ContextTag(2)) {
        ReturnErrorOnFailure(r.Get(icac));
        ReturnErrorOnFailure(r.Next());
    }
    VerifyOrReturnError(r.GetTag() == ContextTag(3), CHIP_ERROR_INVALID_CASE_PARAMETER);
    ReturnErrorOnFailure(GetFixed(r, sig));
    return r.ExitContainer(outer);
}

}  // namespace

CHIP_ERROR ComputeCompressedFabricId(const uint8_t (&rootPublicKey)[65],
                                     Credentials::FabricId fabricId,
                                     uint8_t (&out)[kCompressedFabricIdLength]) {
    // The salt is the fabric id in big-endian order: for 0x1122334455667788, salt[0] is 0x11
    // (shift 56) and salt[7] is 0x88 (shift 0). ComputeDestinationId uses little-endian for the
    // same id, so the two cannot share an encoding.
    uint8_t salt[8];
    for (int i = 0; i < 8; ++i)
        salt[i] = static_cast<uint8_t>(fabricId >> (56 - 8 * i));
    static constexpr char kInfo[] = "CompressedFabric";
    // Skips the leading format byte of the uncompressed point, leaving the 64 bytes of X and Y.
    // The info string goes in without its terminator, as 16 bytes.
    return Crypto::HKDF_SHA256(rootPublicKey + 1, 64, salt, sizeof(salt),
                               reinterpret_cast<const uint8_t*>(kInfo), sizeof(kInfo) - 1, out,
                               sizeof(out));
}

CHIP_ERROR DeriveOperationalIPK(ByteSpan epochKey,
                                const uint8_t (&compressedFabricId)[kCompressedFabricIdLength],
                                uint8_t (&ipk)[kIPKLength]) {
    // The compressed fabric id is the salt, so the same epoch key gives a different operational
    // key in each fabric.
    VerifyOrReturnError(epochKey.size() == kIPKLength, CHIP_ERROR_INVALID_ARGUMENT);
    static constexpr char kInfo[] = "GroupKey v1.0";
    return Crypto::HKDF_SHA256(epochKey.data(), epochKey.size(), compressedFabricId,
                               kCompressedFabricIdLength, reinterpret_cast<const uint8_t*>(kInfo),
                               sizeof(kInfo) - 1, ipk, sizeof(ipk));
}

CHIP_ERROR ComputeDestinationId(const uint8_t (&ipk)[kIPKLength], ByteSpan initiatorRandom,
                                const uint8_t (&rootPublicKey)[65], Credentials::FabricId fabricId,
                                NodeId nodeId, uint8_t (&out)[Crypto::kSHA256_Hash_Length]) {
    // Layout: random at 0, root key at 32, fabric id at 97, node id at 105, 113 bytes in all. The
    // IPK keys the HMAC, so the initiator can name its target without revealing the fabric or node
    // to those who lack that key.
    uint8_t msg[kRandomLength + 65 + 8 + 8];
    VerifyOrReturnError(initiatorRandom.size() == kRandomLength, CHIP_ERROR_INVALID_ARGUMENT);
    memcpy(msg, initiatorRandom.data(), kRandomLength);
    memcpy(msg + kRandomLength, rootPublicKey, 65);
    Encoding::LittleEndian::Put64(msg + kRandomLength + 65, fabricId);
    Encoding::LittleEndian::Put64(msg + kRandomLength + 65 + 8, nodeId);
    return Crypto::HMAC_SHA256(ipk, kIPKLength, msg, sizeof(msg), out, sizeof(out));
}

// ---- lifecycle ----------------------------------------------------------------------------

CHIP_ERROR CASESession::ListenForSessionEstablishment(
    Messaging::ExchangeManager& mgr, const CASEFabricSource* fabrics,
    const ReliableMessageProtocolConfig& localConfig, SessionEstablishmentDelegate* delegate) {
    VerifyOrReturnError(fabrics != nullptr && delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // Must come before mMgr is replaced, so that an earlier registration is removed from the
    // manager that holds it. The handler registered below is this object, which therefore has to
    // stay in place until Clear.
    Clear();
    mMgr = &mgr;
    mFabrics = fabrics;
    mDelegate = delegate;
    mLocalConfig = localConfig;
    ReturnErrorOnFailure(mgr.RegisterUnsolicitedMessageHandlerForType(
        Protocols::kSecureChannel, Op(MsgType::CASE_Sigma1), this));
    mListening = true;
    mState = State::kWaitingForSigma1;
    return CHIP_NO_ERROR;
}

void CASESession::Clear() {
    if (mMgr != nullptr && mListening) {
        mMgr->UnregisterUnsolicitedMessageHandlerForType(Protocols::kSecureChannel,
                                                         Op(MsgType::CASE_Sigma1));
    }
    // Cleared before ResetHandshake, which would otherwise return the object to waiting for
    // Sigma1.
    mListening = false;
    ResetHandshake();
    mState = State::kIdle;
}

// Drops the state of one handshake but keeps the registration, so a listening responder is ready
// for the next Sigma1 and an initiator becomes idle.
void CASESession::ResetHandshake() {
    if (mExchange != nullptr) {
        // The member is emptied and the delegate removed before Close, so that closing does not
        // call back into a half-reset object.
        ExchangeContext* ec = mExchange;
        mExchange = nullptr;
        ec->SetDelegate(nullptr);
        ec->Close();
    }
    mEphemeralKey.Clear();
    Crypto::ClearSecretData(mSharedSecret, sizeof(mSharedSecret));
    mTranscript.Clear();
    mUnsecuredSession = nullptr;
    // A responder's fabric belongs to one handshake; the next Sigma1 selects it again.
    if (mListening)
        mFabric = nullptr;
    mState = mListening ? State::kWaitingForSigma1 : State::kIdle;
}

void CASESession::Fail(CHIP_ERROR err) {
    // Reset first, so that the delegate finds the object free and can start another attempt from
    // its callback.
    ResetHandshake();
    if (mDelegate != nullptr)
        mDelegate->OnSessionEstablishmentError(err);
}

CHIP_ERROR CASESession::SendStatus(ExchangeContext* ec, GeneralStatusCode code,
                                   uint16_t protocolCode) {
    SecureChannel::StatusReport report;
    report.generalCode = code;
    report.protocolId = Protocols::kSecureChannel;
    report.protocolCode = protocolCode;
    System::PacketBufferHandle buf = report.Encode();
    VerifyOrReturnError(!buf.IsNull(), CHIP_ERROR_NO_MEMORY);
    return ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::StatusReport), std::move(buf));
}

CHIP_ERROR CASESession::DeriveKey(const char* info, ByteSpan extraSalt, uint8_t (&key)[16]) {
    // salt = IPK || extraSalt || transcript hash so far
    uint8_t salt[kIPKLength + kRandomLength + 65 + Crypto::kSHA256_Hash_Length];
    // Sigma2 passes 32 + 65 = 97 bytes of extra salt, the most that the array has room for; Sigma3
    // passes none.
    VerifyOrReturnError(extraSalt.size() <= kRandomLength + 65, CHIP_ERROR_INTERNAL);
    size_t n = 0;
    memcpy(salt, mFabric->operationalIPK, kIPKLength);
    n += kIPKLength;
    if (!extraSalt.empty())
        memcpy(salt + n, extraSalt.data(), extraSalt.size());
    n += extraSalt.size();
    MutableByteSpan digest(salt + n, Crypto::kSHA256_Hash_Length);
    // The digest covers the messages added so far, and more may be added later. S2K is therefore
    // derived when the transcript holds Sigma1 alone, S3K when it holds Sigma1 and Sigma2. Adding
    // a message too early or too late gives the two sides different keys, and decryption fails.
    ReturnErrorOnFailure(mTranscript.GetDigest(digest));
    n += digest.size();
    return Crypto::HKDF_SHA256(mSharedSecret, sizeof(mSharedSecret), salt, n,
                               reinterpret_cast<const uint8_t*>(info), strlen(info), key,
                               sizeof(key));
}

// ---- exchange callbacks -------------------------------------------------------------------

CHIP_ERROR CASESession::OnUnsolicitedMessageReceived(const PayloadHeader&, Session* session,
                                                     Messaging::ExchangeDelegate*& newDelegate) {
    // One handshake at a time: a Sigma1 that arrives during another is refused, as is one that
    // comes over an already secure session.
    VerifyOrReturnError(mState == State::kWaitingForSigma1 && !session->IsSecure(),
                        CHIP_ERROR_INCORRECT_STATE);
    newDelegate = this;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::OnMessageReceived(ExchangeContext* ec, const PayloadHeader& header,
                                          System::PacketBufferHandle&& payload) {
    if (header.protocolId != Protocols::kSecureChannel || header.vendorId)
        return CHIP_NO_ERROR;
    const auto type = static_cast<MsgType>(header.messageType);
    // The first Sigma1 ties the handshake to its exchange; from then on messages from other
    // exchanges are rejected without disturbing it.
    if (mExchange == nullptr && mState == State::kWaitingForSigma1 &&
        type == MsgType::CASE_Sigma1) {
        mExchange = ec;
    }
    if (ec != mExchange)
        return CHIP_ERROR_INCORRECT_STATE;

    // A status report before the final step means that the peer gave up. It is not answered, so
    // two nodes do not exchange failure reports.
    if (type == MsgType::StatusReport && mState != State::kWaitingForStatus) {
        Fail(CHIP_ERROR_INVALID_CASE_PARAMETER);
        return CHIP_ERROR_INVALID_CASE_PARAMETER;
    }
    // Stays in place when the message type does not fit the state, which makes an out-of-order
    // message end the handshake.
    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    switch (mState) {
        case State::kWaitingForSigma1:
            if (type == MsgType::CASE_Sigma1)
                err = HandleSigma1(ec, std::move(payload));
            break;
        case State::kWaitingForSigma3:
            if (type == MsgType::CASE_Sigma3)
                err = HandleSigma3(ec, std::move(payload));
            break;
        case State::kWaitingForSigma2:
            if (type == MsgType::CASE_Sigma2)
                err = HandleSigma2(ec, std::move(payload));
            break;
        case State::kWaitingForStatus:
            if (type == MsgType::StatusReport)
                err = HandleStatus(std::move(payload));
            break;
        case State::kIdle:
            break;
    }
    if (!err.IsSuccess()) {
        // The report goes out before Fail, which closes the exchange. KEY_NOT_FOUND comes from
        // HandleSigma1 when no fabric matches, and the peer is told so with a code of its own.
        if (mExchange != nullptr && type != MsgType::StatusReport) {
            const uint16_t code = err == CHIP_ERROR_KEY_NOT_FOUND
                                      ? SecureChannel::kProtocolCodeNoSharedRoot
                                      : SecureChannel::kProtocolCodeInvalidParam;
            SendStatus(ec, GeneralStatusCode::kFailure, code);
        }
        Fail(err);
    }
    return err;
}

void CASESession::OnResponseTimeout(ExchangeContext* ec) {
    if (ec != mExchange)
        return;
    // Emptied first so that the reset inside Fail does not close the exchange that is reporting
    // the timeout.
    mExchange = nullptr;
    Fail(CHIP_ERROR_TIMEOUT);
}

void CASESession::OnExchangeClosing(ExchangeContext* ec) {
    if (ec == mExchange)
        mExchange = nullptr;
}

// ---- responder ----------------------------------------------------------------------------

CHIP_ERROR CASESession::HandleSigma1(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    // Answers Sigma1 with Sigma2: parses the request, finds the fabric it is meant for, agrees on
    // a secret, and sends its own certificates and signature encrypted under S2K. Fields 1 to 4
    // are required in this order.
    TLVReader r;
    r.Init(msg->Data());
    TLVType outer;
    uint8_t initiatorRandom[kRandomLength], destinationId[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(GetFixed(r, initiatorRandom));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.Get(mPeerSessionId));
    ReturnErrorOnFailure(r.Next(ContextTag(3)));
    ReturnErrorOnFailure(GetFixed(r, destinationId));
    ReturnErrorOnFailure(r.Next(ContextTag(4)));
    ReturnErrorOnFailure(GetFixed(r, mPeerEphemeralKey));
    // Back to the defaults, so that a peer which sends no parameters does not inherit those of an
    // earlier handshake.
    mPeerConfig = ReliableMessageProtocolConfig();
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        // Resumption fields (6, 7) are ignored: a full handshake follows.
        if (r.GetTag() == ContextTag(5))
            ReturnErrorOnFailure(DecodeSessionParameters(r, mPeerConfig));
    }
    // The loop also stops on malformed data; only a proper end of the structure is accepted.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    ReturnErrorOnFailure(r.ExitContainer(outer));

    mFabric = nullptr;
    // The destination id cannot be reversed, so it is recomputed for each configured fabric with
    // the initiator's random and compared. Empty slots are skipped and the first match ends the
    // loop. mFabric then points at the source's own entry, which has to remain valid until the
    // session is finished.
    for (size_t i = 0; i < mFabrics->CaseFabricSlotCount() && mFabric == nullptr; ++i) {
        const CASEFabric* f = mFabrics->GetCaseFabric(i);
        uint8_t candidate[Crypto::kSHA256_Hash_Length];
        if (f == nullptr ||
            !ComputeDestinationId(f->operationalIPK, ByteSpan(initiatorRandom), f->rootPublicKey,
                                  f->fabricId, f->nodeId, candidate)
                 .IsSuccess()) {
            continue;
        }
        if (Crypto::IsBufferContentEqualConstantTime(candidate, destinationId, sizeof(candidate))) {
            mFabric = f;
        }
    }
    VerifyOrReturnError(mFabric != nullptr, CHIP_ERROR_KEY_NOT_FOUND);

    ReturnErrorOnFailure(mTranscript.Begin());
    // Sigma1 must be in the transcript before S2K is derived below.
    ReturnErrorOnFailure(mTranscript.AddData(msg->Data()));
    ReturnErrorOnFailure(mEphemeralKey.Initialize());
    ReturnErrorOnFailure(mEphemeralKey.ECDH_derive_secret(Crypto::P256PublicKey(mPeerEphemeralKey),
                                                          mSharedSecret, sizeof(mSharedSecret)));
    ReturnErrorOnFailure(mMgr->GetSessionManager()->AllocateLocalSessionId(mLocalSessionId));

    uint8_t responderRandom[kRandomLength];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responderRandom, sizeof(responderRandom)));
    // Random and public key are the same 97 bytes that the initiator reads from fields 1 and 3 of
    // Sigma2, so it can rebuild this salt before decrypting.
    uint8_t s2kSalt[kRandomLength + 65];
    memcpy(s2kSalt, responderRandom, kRandomLength);
    memcpy(s2kSalt + kRandomLength, mEphemeralKey.Pubkey().ConstBytes(), 65);
    uint8_t s2k[16];
    ReturnErrorOnFailure(DeriveKey("Sigma2", ByteSpan(s2kSalt), s2k));

    System::PacketBufferHandle scratch = NewScratch();
    VerifyOrReturnError(!scratch.IsNull(), CHIP_ERROR_NO_MEMORY);
    MutableByteSpan tbs(scratch->Start(), scratch->AvailableDataLength());
    ReturnErrorOnFailure(EncodeTBS(tbs, mFabric->noc, mFabric->icac,
                                   mEphemeralKey.Pubkey().ConstBytes(), mPeerEphemeralKey));
    uint8_t sig[Crypto::kP256_ECDSA_Signature_Length_Raw];
    MutableByteSpan sigSpan(sig);
    // The signature covers both ephemeral keys, which ties the certificates to this handshake and
    // keeps a recorded signature from serving in another.
    ReturnErrorOnFailure(mFabric->operationalKeystore->SignWithOpKeypair(
        mFabric->fabricIndex, ByteSpan(tbs.data(), tbs.size()), sigSpan));

    // TBEData2, encrypted in place in the scratch buffer.
    uint8_t resumptionId[kResumptionIdLength];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(resumptionId, sizeof(resumptionId)));
    TLVWriter w;
    // Overwrites the signed bytes, which are no longer needed because the signature lies in its
    // own array. The writer is given less than the whole buffer so that the tag fits behind the
    // plaintext.
    w.Init(scratch->Start(), scratch->AvailableDataLength() - Crypto::kAES_CCM_Tag_Length);
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), mFabric->noc));
    if (!mFabric->icac.empty())
        ReturnErrorOnFailure(w.Put(ContextTag(2), mFabric->icac));
    ReturnErrorOnFailure(w.Put(ContextTag(3), ByteSpan(sig)));
    ReturnErrorOnFailure(w.Put(ContextTag(4), ByteSpan(resumptionId)));
    ReturnErrorOnFailure(w.EndContainer(outer));
    const size_t plainLen = w.GetLengthWritten();
    uint8_t* data = scratch->Start();
    ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(data, plainLen, nullptr, 0, s2k, kSigma2Nonce,
                                                 sizeof(kSigma2Nonce), data, data + plainLen,
                                                 Crypto::kAES_CCM_Tag_Length));
    Crypto::ClearSecretData(s2k, sizeof(s2k));

    System::PacketBufferHandle out = System::PacketBufferHandle::New(
        System::PacketBuffer::kBlockSize - System::PacketBuffer::kDefaultHeaderReserve);
    VerifyOrReturnError(!out.IsNull(), CHIP_ERROR_NO_MEMORY);
    w.Init(out->Start(), out->AvailableDataLength());
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), ByteSpan(responderRandom)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), mLocalSessionId));
    ReturnErrorOnFailure(w.Put(ContextTag(3), mEphemeralKey.Pubkey().Span()));
    // Ciphertext and tag travel as one byte string; the receiver splits off the tag by its fixed
    // length.
    ReturnErrorOnFailure(
        w.Put(ContextTag(4), ByteSpan(data, plainLen + Crypto::kAES_CCM_Tag_Length)));
    ReturnErrorOnFailure(EncodeSessionParameters(w, ContextTag(5), mLocalConfig));
    ReturnErrorOnFailure(w.EndContainer(outer));
    out->SetDataLength(w.GetLengthWritten());
    // Added before sending, because the send takes the buffer away. S3K and the session keys both
    // depend on it.
    ReturnErrorOnFailure(mTranscript.AddData(out->Data()));

    // FinishSession takes the peer's address from here.
    mUnsecuredSession = ec->GetSession();
    ec->SetResponseTimeout(kStepTimeout);
    ReturnErrorOnFailure(ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::CASE_Sigma2),
                                         std::move(out), Messaging::kSendFlagExpectResponse));
    mState = State::kWaitingForSigma3;
    if (mDelegate != nullptr)
        mDelegate->OnSessionEstablishmentStarted();
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::HandleSigma3(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    // Verifies the initiator and completes the responder's side. The message is decrypted under
    // S3K, the certificate chain is checked against the fabric's root, and the signature is
    // checked over a rebuilt copy of what the initiator signed.
    TLVReader r;
    r.Init(msg->Data());
    TLVType outer;
    ByteSpan encrypted;
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(r.Get(encrypted));
    ReturnErrorOnFailure(r.ExitContainer(outer));
    // Something must remain besides the tag; this also keeps the subtraction for plainLen from
    // wrapping around.
    VerifyOrReturnError(encrypted.size() > Crypto::kAES_CCM_Tag_Length,
                        CHIP_ERROR_INVALID_CASE_PARAMETER);

    uint8_t s3k[16];
    ReturnErrorOnFailure(DeriveKey("Sigma3", ByteSpan(), s3k));
    System::PacketBufferHandle scratch = NewScratch();
    VerifyOrReturnError(!scratch.IsNull(), CHIP_ERROR_NO_MEMORY);
    const size_t plainLen = encrypted.size() - Crypto::kAES_CCM_Tag_Length;
    // The scratch buffer holds the plaintext and, behind it, the rebuilt signed part, which
    // repeats the certificates. Limiting the plaintext to half leaves at least as much room for
    // the second.
    VerifyOrReturnError(plainLen <= scratch->AvailableDataLength() / 2,
                        CHIP_ERROR_MESSAGE_TOO_LONG);
    uint8_t* plain = scratch->Start();
    // The result is examined only after S3K has been wiped, so a message that fails authentication
    // takes the same path through the wipe.
    const CHIP_ERROR err = Crypto::AES_CCM_decrypt(
        encrypted.data(), plainLen, nullptr, 0, encrypted.data() + plainLen,
        Crypto::kAES_CCM_Tag_Length, s3k, kSigma3Nonce, sizeof(kSigma3Nonce), plain);
    Crypto::ClearSecretData(s3k, sizeof(s3k));
    ReturnErrorOnFailure(err);

    ByteSpan noc, icac;
    uint8_t sig[Crypto::kP256_ECDSA_Signature_Length_Raw];
    ReturnErrorOnFailure(DecodeTBE(ByteSpan(plain, plainLen), noc, icac, sig));
    Credentials::OperationalIdentity peer;
    ReturnErrorOnFailure(Credentials::ValidateChipNOCChain(noc, icac, mFabric->rcac, peer));
    // The chain check is given the root but no fabric id, so a certificate from the same root that
    // names another fabric is turned away here.
    VerifyOrReturnError(peer.fabricId == mFabric->fabricId, CHIP_ERROR_INVALID_CASE_PARAMETER);

    // Placed behind the plaintext, not over it, because noc and icac are views into it and are the
    // input of the encoding.
    MutableByteSpan tbs(plain + plainLen, scratch->AvailableDataLength() - plainLen);
    ReturnErrorOnFailure(
        EncodeTBS(tbs, noc, icac, mPeerEphemeralKey, mEphemeralKey.Pubkey().ConstBytes()));
    ReturnErrorOnFailure(
        Crypto::P256PublicKey(peer.publicKey)
            .ECDSA_validate_msg_signature(tbs.data(), tbs.size(), sig, sizeof(sig)));
    // A responder learns who its peer is only now, from the verified certificate; the fields of
    // Sigma1 do not name the initiator.
    mPeerNodeId = peer.nodeId;
    memcpy(mPeerCats, peer.cats, sizeof(mPeerCats));
    // Added after decryption, since S3K does not cover Sigma3, and before FinishSession, whose
    // keys do.
    ReturnErrorOnFailure(mTranscript.AddData(msg->Data()));
    ReturnErrorOnFailure(
        SendStatus(ec, GeneralStatusCode::kSuccess, SecureChannel::kProtocolCodeSuccess));
    return FinishSession(false);
}

CHIP_ERROR CASESession::FinishSession(bool initiator) {
    // The salt is the IPK followed by the digest of all three Sigma messages. Both sides reach
    // this point with the same transcript, so they derive the same keys, and a message altered on
    // the way would make the keys differ.
    uint8_t salt[kIPKLength + Crypto::kSHA256_Hash_Length];
    memcpy(salt, mFabric->operationalIPK, kIPKLength);
    MutableByteSpan digest(salt + kIPKLength, Crypto::kSHA256_Hash_Length);
    ReturnErrorOnFailure(mTranscript.GetDigest(digest));
    SessionKeys keys;
    ReturnErrorOnFailure(
        DeriveSessionKeys(ByteSpan(mSharedSecret), ByteSpan(salt), "SessionKeys", keys));
    SecureSession* session = mMgr->GetSessionManager()->CreateSecureSession(
        SecureSession::Type::kCASE, initiator, mLocalSessionId, mPeerSessionId, mFabric->nodeId,
        mPeerNodeId, mFabric->fabricIndex, keys, mUnsecuredSession->GetPeerAddress(), mPeerConfig);
    // Wiped before the null check, so that the keys are gone from the stack on both outcomes.
    Crypto::ClearSecretData(&keys, sizeof(keys));
    VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);
    session->SetCaseAuthTags(mPeerCats);
    // The exchange is detached here without a Close, unlike in ResetHandshake.
    if (mExchange != nullptr) {
        mExchange->SetDelegate(nullptr);
        mExchange = nullptr;
    }
    mEphemeralKey.Clear();
    Crypto::ClearSecretData(mSharedSecret, sizeof(mSharedSecret));
    mTranscript.Clear();
    // The state is settled before the delegate is told, so that a new handshake started from its
    // callback is not overwritten afterwards.
    mState = mListening ? State::kWaitingForSigma1 : State::kIdle;
    if (mDelegate != nullptr)
        mDelegate->OnSessionEstablished(session);
    return CHIP_NO_ERROR;
}

// ---- initiator ----------------------------------------------------------------------------

CHIP_ERROR CASESession::EstablishSession(Messaging::ExchangeManager& mgr, const CASEFabric* fabric,
                                         const Transport::PeerAddress& peer, NodeId peerNodeId,
                                         const ReliableMessageProtocolConfig& localConfig,
                                         SessionEstablishmentDelegate* delegate) {
    // The key store is required up front because HandleSigma2 signs with it. The fabric is kept by
    // pointer and must stay valid until the handshake ends.
    VerifyOrReturnError(
        fabric != nullptr && fabric->operationalKeystore != nullptr && delegate != nullptr,
        CHIP_ERROR_INVALID_ARGUMENT);
    Clear();
    mMgr = &mgr;
    mFabric = fabric;
    mDelegate = delegate;
    mLocalConfig = localConfig;
    // Remembered for HandleSigma2, which accepts no other node.
    mPeerNodeId = peerNodeId;
    // A random node id marks this side of the unsecured session, so the real one is not shown in
    // the clear.
    NodeId ephemeral = 0;
    ReturnErrorOnFailure(
        Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&ephemeral), sizeof(ephemeral)));
    mUnsecuredSession =
        mgr.GetSessionManager()->FindOrCreateUnauthenticatedSession(peer, ephemeral, false);
    VerifyOrReturnError(mUnsecuredSession != nullptr, CHIP_ERROR_NO_MEMORY);
    mExchange = mgr.NewContext(mUnsecuredSession, this);
    VerifyOrReturnError(mExchange != nullptr, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(mgr.GetSessionManager()->AllocateLocalSessionId(mLocalSessionId));
    ReturnErrorOnFailure(mEphemeralKey.Initialize());

    uint8_t initiatorRandom[kRandomLength], destinationId[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(initiatorRandom, sizeof(initiatorRandom)));
    ReturnErrorOnFailure(ComputeDestinationId(fabric->operationalIPK, ByteSpan(initiatorRandom),
                                              fabric->rootPublicKey, fabric->fabricId, peerNodeId,
                                              destinationId));
    // Random, destination id and public key take 32 + 32 + 65 = 129 bytes; the session id, the
    // parameters and the TLV framing have the rest.
    System::PacketBufferHandle out = System::PacketBufferHandle::New(400);
    VerifyOrReturnError(!out.IsNull(), CHIP_ERROR_NO_MEMORY);
    TLVWriter w;
    w.Init(out->Start(), out->AvailableDataLength());
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), ByteSpan(initiatorRandom)));
    ReturnErrorOnFailure(w.Put(ContextTag(2), mLocalSessionId));
    ReturnErrorOnFailure(w.Put(ContextTag(3), ByteSpan(destinationId)));
    ReturnErrorOnFailure(w.Put(ContextTag(4), mEphemeralKey.Pubkey().Span()));
    ReturnErrorOnFailure(EncodeSessionParameters(w, ContextTag(5), mLocalConfig));
    ReturnErrorOnFailure(w.EndContainer(outer));
    out->SetDataLength(w.GetLengthWritten());
    // The initiator's transcript starts with the same Sigma1 bytes that the responder hashes on
    // receipt; the buffer is moved away by the send, so they are added first.
    ReturnErrorOnFailure(mTranscript.Begin());
    ReturnErrorOnFailure(mTranscript.AddData(out->Data()));
    mExchange->SetResponseTimeout(kStepTimeout);
    ReturnErrorOnFailure(mExchange->SendMessage(Protocols::kSecureChannel, Op(MsgType::CASE_Sigma1),
                                                std::move(out),
                                                Messaging::kSendFlagExpectResponse));
    mState = State::kWaitingForSigma2;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::HandleSigma2(ExchangeContext* ec, System::PacketBufferHandle&& msg) {
    // Verifies the responder and answers with Sigma3. The first half mirrors HandleSigma3 under
    // S2K; the second mirrors the encryption in HandleSigma1 under S3K. Fields 1 to 4 are required
    // in order, and the session parameters may follow.
    TLVReader r;
    r.Init(msg->Data());
    TLVType outer;
    uint8_t responderRandom[kRandomLength];
    ByteSpan encrypted;
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));
    ReturnErrorOnFailure(r.Next(ContextTag(1)));
    ReturnErrorOnFailure(GetFixed(r, responderRandom));
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.Get(mPeerSessionId));
    ReturnErrorOnFailure(r.Next(ContextTag(3)));
    ReturnErrorOnFailure(GetFixed(r, mPeerEphemeralKey));
    ReturnErrorOnFailure(r.Next(ContextTag(4)));
    ReturnErrorOnFailure(r.Get(encrypted));
    mPeerConfig = ReliableMessageProtocolConfig();
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        if (r.GetTag() == ContextTag(5))
            ReturnErrorOnFailure(DecodeSessionParameters(r, mPeerConfig));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    ReturnErrorOnFailure(r.ExitContainer(outer));
    VerifyOrReturnError(encrypted.size() > Crypto::kAES_CCM_Tag_Length,
                        CHIP_ERROR_INVALID_CASE_PARAMETER);

    // Gives the same secret that the responder computed from its private key and our public one.
    // It must precede DeriveKey, which reads mSharedSecret.
    ReturnErrorOnFailure(mEphemeralKey.ECDH_derive_secret(Crypto::P256PublicKey(mPeerEphemeralKey),
                                                          mSharedSecret, sizeof(mSharedSecret)));
    uint8_t s2kSalt[kRandomLength + 65];
    memcpy(s2kSalt, responderRandom, kRandomLength);
    memcpy(s2kSalt + kRandomLength, mPeerEphemeralKey, 65);
    uint8_t s2k[16];
    ReturnErrorOnFailure(DeriveKey("Sigma2", ByteSpan(s2kSalt), s2k));

    System::PacketBufferHandle scratch = NewScratch();
    VerifyOrReturnError(!scratch.IsNull(), CHIP_ERROR_NO_MEMORY);
    const size_t plainLen = encrypted.size() - Crypto::kAES_CCM_Tag_Length;
    // As in HandleSigma3, the other half is kept for the rebuilt signed part.
    VerifyOrReturnError(plainLen <= scratch->AvailableDataLength() / 2,
                        CHIP_ERROR_MESSAGE_TOO_LONG);
    uint8_t* plain = scratch->Start();
    // S2K is wiped before the result is looked at, on failure as on success.
    err = Crypto::AES_CCM_decrypt(encrypted.data(), plainLen, nullptr, 0,
                                  encrypted.data() + plainLen, Crypto::kAES_CCM_Tag_Length, s2k,
                                  kSigma2Nonce, sizeof(kSigma2Nonce), plain);
    Crypto::ClearSecretData(s2k, sizeof(s2k));
    ReturnErrorOnFailure(err);

    ByteSpan noc, icac;
    uint8_t sig[Crypto::kP256_ECDSA_Signature_Length_Raw];
    ReturnErrorOnFailure(DecodeTBE(ByteSpan(plain, plainLen), noc, icac, sig));
    Credentials::OperationalIdentity peer;
    ReturnErrorOnFailure(Credentials::ValidateChipNOCChain(noc, icac, mFabric->rcac, peer));
    // The certificate must name the node we asked for.
    VerifyOrReturnError(peer.fabricId == mFabric->fabricId && peer.nodeId == mPeerNodeId,
                        CHIP_ERROR_INVALID_CASE_PARAMETER);
    MutableByteSpan tbs(plain + plainLen, scratch->AvailableDataLength() - plainLen);
    ReturnErrorOnFailure(
        EncodeTBS(tbs, noc, icac, mPeerEphemeralKey, mEphemeralKey.Pubkey().ConstBytes()));
    ReturnErrorOnFailure(
        Crypto::P256PublicKey(peer.publicKey)
            .ECDSA_validate_msg_signature(tbs.data(), tbs.size(), sig, sizeof(sig)));
    memcpy(mPeerCats, peer.cats, sizeof(mPeerCats));
    // Sigma2 has to enter between the two keys: after S2K was used, and before S3K is derived
    // below.
    ReturnErrorOnFailure(mTranscript.AddData(msg->Data()));

    // Sigma3: our certificates and signature, under S3K.
    MutableByteSpan ourTbs(scratch->Start(), scratch->AvailableDataLength());
    ReturnErrorOnFailure(EncodeTBS(ourTbs, mFabric->noc, mFabric->icac,
                                   mEphemeralKey.Pubkey().ConstBytes(), mPeerEphemeralKey));
    uint8_t ourSig[Crypto::kP256_ECDSA_Signature_Length_Raw];
    MutableByteSpan ourSigSpan(ourSig);
    ReturnErrorOnFailure(mFabric->operationalKeystore->SignWithOpKeypair(
        mFabric->fabricIndex, ByteSpan(ourTbs.data(), ourTbs.size()), ourSigSpan));
    TLVWriter w;
    // Overwrites our signed part in turn; the signature is already in ourSig. Room for the tag is
    // held back at the end.
    w.Init(scratch->Start(), scratch->AvailableDataLength() - Crypto::kAES_CCM_Tag_Length);
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), mFabric->noc));
    if (!mFabric->icac.empty())
        ReturnErrorOnFailure(w.Put(ContextTag(2), mFabric->icac));
    ReturnErrorOnFailure(w.Put(ContextTag(3), ByteSpan(ourSig)));
    ReturnErrorOnFailure(w.EndContainer(outer));
    const size_t tbeLen = w.GetLengthWritten();
    uint8_t s3k[16];
    ReturnErrorOnFailure(DeriveKey("Sigma3", ByteSpan(), s3k));
    uint8_t* data = scratch->Start();
    // Encrypts in place and puts the tag directly behind the ciphertext, where the responder
    // expects it.
    err = Crypto::AES_CCM_encrypt(data, tbeLen, nullptr, 0, s3k, kSigma3Nonce, sizeof(kSigma3Nonce),
                                  data, data + tbeLen, Crypto::kAES_CCM_Tag_Length);
    Crypto::ClearSecretData(s3k, sizeof(s3k));
    ReturnErrorOnFailure(err);

    System::PacketBufferHandle out = System::PacketBufferHandle::New(
        System::PacketBuffer::kBlockSize - System::PacketBuffer::kDefaultHeaderReserve);
    VerifyOrReturnError(!out.IsNull(), CHIP_ERROR_NO_MEMORY);
    w.Init(out->Start(), out->AvailableDataLength());
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
    ReturnErrorOnFailure(
        w.Put(ContextTag(1), ByteSpan(data, tbeLen + Crypto::kAES_CCM_Tag_Length)));
    ReturnErrorOnFailure(w.EndContainer(outer));
    out->SetDataLength(w.GetLengthWritten());
    // Completes the transcript for the session keys, before the send takes the buffer.
    ReturnErrorOnFailure(mTranscript.AddData(out->Data()));
    ReturnErrorOnFailure(ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::CASE_Sigma3),
                                         std::move(out), Messaging::kSendFlagExpectResponse));
    // The session is not created yet: the responder may still reject Sigma3, and its status report
    // decides.
    mState = State::kWaitingForStatus;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::HandleStatus(System::PacketBufferHandle&& msg) {
    SecureChannel::StatusReport report;
    ReturnErrorOnFailure(report.Decode(msg->Data()));
    // A failure report is turned into an error, which OnMessageReceived passes to Fail without
    // sending a status back.
    VerifyOrReturnError(report.IsSessionEstablishmentSuccess(), CHIP_ERROR_INVALID_CASE_PARAMETER);
    return FinishSession(true);
}

}  // namespace chip
