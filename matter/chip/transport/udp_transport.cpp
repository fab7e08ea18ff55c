/*
 * Carries datagrams between one UDP endpoint and the session layer. Received datagrams go up
 * through the base class to its delegate, with the sender's address, port and interface; outgoing
 * ones go straight to the endpoint.
 */
#include "chip/transport/udp_transport.h"

namespace chip::Transport {

CHIP_ERROR UDP::Init(Inet::UDPEndPoint* endPoint, uint16_t port, Inet::InterfaceId iface) {
    VerifyOrReturnError(endPoint != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mEndPoint = endPoint;
    // OnUdpReceive finds its object through this field, so it is set before Listen.
    mEndPoint->mAppState = this;
    ReturnErrorOnFailure(mEndPoint->Bind(port, iface));
    return mEndPoint->Listen(OnUdpReceive, this);
}

void UDP::Close() {
    // Repeated calls do nothing.
    if (mEndPoint != nullptr)
        mEndPoint->Close();
    mEndPoint = nullptr;
}

CHIP_ERROR UDP::SendMessage(const PeerAddress& to, System::PacketBufferHandle&& msg) {
    VerifyOrReturnError(mEndPoint != nullptr, CHIP_ERROR_INCORRECT_STATE);
    return mEndPoint->SendTo(to.ip, to.port, to.interface, std::move(msg));
}

void UDP::OnUdpReceive(Inet::UDPEndPoint* ep, System::PacketBufferHandle&& msg,
                       const Inet::IPPacketInfo& info) {
    auto* self = static_cast<UDP*>(ep->mAppState);
    self->HandleMessageReceived(PeerAddress::UDP(info.srcAddress, info.srcPort, info.interface),
                                std::move(msg));
}

}  // namespace chip::Transport
