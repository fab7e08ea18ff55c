/*
 * Sends and receives the StatusReport that ends a secure session. SendCloseSession is a one-shot
 * send on a throwaway exchange. CloseSessionHandler works in two stages: OnMessageReceived only
 * notes the session's local id in mClosing and schedules ExpireWork, which later looks the ids up
 * and expires the sessions. Init must come first, since the handler reaches the system layer and
 * session manager through mExchanges, and Shutdown undoes it.
 */
#include "chip/secure_channel/close_session.h"

#include "chip/core/logging.h"
#include "chip/secure_channel/status_report.h"

namespace chip::SecureChannel {

namespace {

uint8_t Op(MsgType type) {
    return static_cast<uint8_t>(type);
}

// All three fields must match. A Success report from the same protocol with another code, such as
// the one that ends a PASE handshake, is not a close request.
bool IsCloseSession(const StatusReport& report) {
    return report.generalCode == GeneralStatusCode::kSuccess &&
           report.protocolId == Protocols::kSecureChannel &&
           report.protocolCode == kProtocolCodeCloseSession;
}

}  // namespace

CHIP_ERROR SendCloseSession(Messaging::ExchangeManager& exchanges, SecureSession& session) {
    StatusReport report;
    report.generalCode = GeneralStatusCode::kSuccess;
    report.protocolId = Protocols::kSecureChannel;
    report.protocolCode = kProtocolCodeCloseSession;
    System::PacketBufferHandle buf = report.Encode();
    VerifyOrReturnError(!buf.IsNull(), CHIP_ERROR_NO_MEMORY);
    // No delegate is given because no reply is expected; the exchange lives just long enough to
    // carry this one message.
    Messaging::ExchangeContext* ec = exchanges.NewContext(&session, nullptr);
    VerifyOrReturnError(ec != nullptr, CHIP_ERROR_NO_MEMORY);
    const CHIP_ERROR err = ec->SendMessage(Protocols::kSecureChannel, Op(MsgType::StatusReport),
                                           std::move(buf), Messaging::kSendFlagNoAutoRequestAck);
    // Runs whether or not the send worked, so a failed send does not leave the exchange open.
    ec->Close();
    return err;
}

CHIP_ERROR CloseSessionHandler::Init(Messaging::ExchangeManager* exchanges) {
    VerifyOrReturnError(exchanges != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mExchanges = exchanges;
    return exchanges->RegisterUnsolicitedMessageHandlerForType(Protocols::kSecureChannel,
                                                               Op(MsgType::StatusReport), this);
}

void CloseSessionHandler::Shutdown() {
    // A null mExchanges means Init has not run or Shutdown already has, so a repeated call does
    // nothing.
    if (mExchanges == nullptr)
        return;
    mExchanges->GetSystemLayer()->CancelTimer(ExpireWork, this);
    (void)mExchanges->UnregisterUnsolicitedMessageHandlerForType(Protocols::kSecureChannel,
                                                                 Op(MsgType::StatusReport));
    for (uint16_t& id : mClosing)
        id = 0;
    mExchanges = nullptr;
}

CHIP_ERROR CloseSessionHandler::OnUnsolicitedMessageReceived(
    const PayloadHeader& payloadHeader, Session* session,
    Messaging::ExchangeDelegate*& newDelegate) {
    (void)payloadHeader;
    // Only a secure session can be closed; a StatusReport in the clear belongs to nobody here.
    VerifyOrReturnError(session != nullptr && session->IsSecure(), CHIP_ERROR_INCORRECT_STATE);
    newDelegate = this;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CloseSessionHandler::OnMessageReceived(Messaging::ExchangeContext* ec,
                                                  const PayloadHeader& payloadHeader,
                                                  System::PacketBufferHandle&& payload) {
    (void)payloadHeader;
    StatusReport report;
    VerifyOrReturnError(!payload.IsNull(), CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(report.Decode(ByteSpan(payload->Start(), payload->DataLength())));
    if (!IsCloseSession(report))
        return CHIP_NO_ERROR;
    // The downcast relies on OnUnsolicitedMessageReceived having admitted secure sessions only.
    auto* session = static_cast<SecureSession*>(ec->GetSession());
    ChipLogProgress(SecureChannel, "Peer closed session %u", session->GetLocalSessionId());
    // The session goes once this delivery (and its acknowledgement) is over.
    for (uint16_t& id : mClosing) {
        // Zero marks a free slot. A repeated close for the same id reuses its slot, so with ids 5,
        // 7, 0, 0 a second 5 stops at the first slot. A fifth distinct id before ExpireWork runs
        // gets CHIP_ERROR_NO_MEMORY.
        if (id == 0 || id == session->GetLocalSessionId()) {
            id = session->GetLocalSessionId();
            return mExchanges->GetSystemLayer()->ScheduleWork(ExpireWork, this);
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

void CloseSessionHandler::ExpireWork(System::Layer* layer, void* self) {
    (void)layer;
    auto* handler = static_cast<CloseSessionHandler*>(self);
    if (handler->mExchanges == nullptr)
        return;
    SessionManager* sessions = handler->mExchanges->GetSessionManager();
    // Ids are kept instead of pointers because a session may be gone by the time this runs; a
    // failed lookup just frees the slot.
    for (uint16_t& id : handler->mClosing) {
        if (id == 0)
            continue;
        if (SecureSession* s = sessions->FindSecureSessionByLocalId(id))
            sessions->ExpireSession(s);
        id = 0;
    }
}

}  // namespace chip::SecureChannel
