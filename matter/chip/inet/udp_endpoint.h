// UDP over IPv6, as the stack sees it. Implementations: POSIX sockets (host) and lwIP (chip).
// Every call and every callback runs on the stack's thread.
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/inet/ip_address.h"
#include "chip/system/packet_buffer.h"

namespace chip::Inet {

struct IPPacketInfo {
    IPAddress srcAddress;
    IPAddress destAddress;
    uint16_t srcPort = 0;
    uint16_t destPort = 0;
    InterfaceId interface = kAnyInterface;
};

class UDPEndPoint {
  public:
    using OnMessageReceivedFunct = void (*)(UDPEndPoint* endPoint, System::PacketBufferHandle&& msg,
                                            const IPPacketInfo& info);

    virtual ~UDPEndPoint() = default;
    // Port 0 picks a free port (see GetBoundPort).
    virtual CHIP_ERROR Bind(uint16_t port, InterfaceId iface = kAnyInterface) = 0;
    virtual CHIP_ERROR Listen(OnMessageReceivedFunct onMessage, void* appState) = 0;
    virtual CHIP_ERROR SendTo(const IPAddress& addr, uint16_t port, InterfaceId iface,
                              System::PacketBufferHandle&& msg) = 0;
    virtual uint16_t GetBoundPort() const = 0;
    virtual void Close() = 0;

    void* mAppState = nullptr;
};

}  // namespace chip::Inet
