// UDP endpoints over POSIX sockets, served by the host event loop.
#pragma once

#include "chip/inet/udp_endpoint.h"
#include "chip/platform/posix/event_loop.h"

namespace chip::Inet {

// An endpoint goes through Bind, Listen and Close; the destructor closes too. It is registered
// with the loop by address, and the loop must outlive it, because Close still calls into it.
class UDPEndPointImplSockets : public UDPEndPoint {
  public:
    explicit UDPEndPointImplSockets(DeviceLayer::Posix::EventLoop& loop) : mLoop(loop) {}
    ~UDPEndPointImplSockets() override { Close(); }

    CHIP_ERROR Bind(uint16_t port, InterfaceId iface = kAnyInterface) override;
    CHIP_ERROR Listen(OnMessageReceivedFunct onMessage, void* appState) override;
    CHIP_ERROR SendTo(const IPAddress& addr, uint16_t port, InterfaceId iface,
                      System::PacketBufferHandle&& msg) override;
    uint16_t GetBoundPort() const override { return mPort; }
    void Close() override;

  private:
    static void OnReadable(int fd, void* ctx);

    DeviceLayer::Posix::EventLoop& mLoop;
    // -1 while there is no socket; the other methods test this.
    int mFd = -1;
    // In host byte order; 0 until Bind succeeds.
    uint16_t mPort = 0;
    OnMessageReceivedFunct mOnMessage = nullptr;
};

}  // namespace chip::Inet
