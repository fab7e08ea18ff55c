// UDP endpoints over lwIP's raw API, the firmware's Inet layer. Calls come from the stack's
// thread; lwIP is entered under its core lock. Datagrams received on lwIP's thread wait in a
// bounded queue per endpoint and reach the stack's thread as scheduled work, outside the core
// lock, so a receive callback may send or close freely.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/inet/udp_endpoint.h"
#include "chip/platform/platform_manager.h"

struct udp_pcb;

namespace chip::Inet {

class UDPEndPointImplLwIP : public UDPEndPoint {
  public:
    // Datagrams waiting for the stack's thread; more are dropped (and counted).
    static constexpr size_t kMaxPendingReceives = 8;

    explicit UDPEndPointImplLwIP(DeviceLayer::PlatformManager& platform) : mPlatform(platform) {}
    ~UDPEndPointImplLwIP() override { Close(); }

    // iface (a netif index) other than kAnyInterface binds to that interface only.
    CHIP_ERROR Bind(uint16_t port, InterfaceId iface = kAnyInterface) override;
    CHIP_ERROR Listen(OnMessageReceivedFunct onMessage, void* appState) override;
    // A link-local destination needs its interface; others go by the routing table unless
    // iface names one.
    CHIP_ERROR SendTo(const IPAddress& addr, uint16_t port, InterfaceId iface,
                      System::PacketBufferHandle&& msg) override;
    uint16_t GetBoundPort() const override { return mPort; }
    // Pending datagrams are freed; work already scheduled finds the endpoint gone.
    void Close() override;

    // Datagrams dropped: queue full, too large for a message buffer, no message buffer free, or
    // the stack's thread not taking work.
    uint32_t DroppedCount() const;

  private:
    struct Receiver;

    DeviceLayer::PlatformManager& mPlatform;
    udp_pcb* mPcb = nullptr;
    Receiver* mReceiver = nullptr;
    uint16_t mPort = 0;
    OnMessageReceivedFunct mOnMessage = nullptr;
};

}  // namespace chip::Inet
