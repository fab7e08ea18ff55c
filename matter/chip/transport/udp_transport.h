// The UDP transport of the session layer over one bound endpoint.
#pragma once

#include "chip/inet/udp_endpoint.h"
#include "chip/transport/session_manager.h"

namespace chip::Transport {

class UDP : public Base {
  public:
    // Binds the endpoint (not owned) and listens; stack thread.
    CHIP_ERROR Init(Inet::UDPEndPoint* endPoint, uint16_t port,
                    Inet::InterfaceId iface = Inet::kAnyInterface);
    void Close();
    uint16_t GetBoundPort() const { return mEndPoint ? mEndPoint->GetBoundPort() : 0; }

    CHIP_ERROR SendMessage(const PeerAddress& to, System::PacketBufferHandle&& msg) override;

  private:
    static void OnUdpReceive(Inet::UDPEndPoint* ep, System::PacketBufferHandle&& msg,
                             const Inet::IPPacketInfo& info);
    Inet::UDPEndPoint* mEndPoint = nullptr;
};

}  // namespace chip::Transport
