// CloseSession: a StatusReport (Success, secure channel protocol, code CloseSession) sent over
// the secure session it ends. A node sends it before it lets a session go (a clean stop) so that
// the peer does not wait out its retransmissions on a dead session, and closes a session whose
// peer sent it. Stack thread only.
#pragma once

#include "chip/messaging/exchange.h"

namespace chip::SecureChannel {

// Sends CloseSession once over session, without asking for an acknowledgement: the sender is
// letting the session go and will not retransmit.
CHIP_ERROR SendCloseSession(Messaging::ExchangeManager& exchanges, SecureSession& session);

class CloseSessionHandler : public Messaging::UnsolicitedMessageHandler,
                            public Messaging::ExchangeDelegate {
  public:
    // Takes the secure channel's unsolicited StatusReports.
    CHIP_ERROR Init(Messaging::ExchangeManager* exchanges);
    void Shutdown();

    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader, Session* session,
                                            Messaging::ExchangeDelegate*& newDelegate) override;
    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
                                 System::PacketBufferHandle&& payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override { (void)ec; }

  private:
    static void ExpireWork(System::Layer* layer, void* self);

    Messaging::ExchangeManager* mExchanges = nullptr;
    // Local ids of sessions whose peer closed them, expired once the message is acknowledged.
    uint16_t mClosing[4] = {};
};

}  // namespace chip::SecureChannel
