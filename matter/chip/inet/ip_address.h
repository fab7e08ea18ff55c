// IPv6 addresses and UDP peers (the stack speaks IPv6 only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chip::Inet {

using InterfaceId = uint32_t;
inline constexpr InterfaceId kAnyInterface = 0;

// Bytes are in network order; a default-constructed address is the unspecified one, all zeros.
struct IPAddress {
    uint8_t bytes[16] = {};

    bool operator==(const IPAddress& other) const {
        return memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
    }
    // Tests the ten-bit prefix fe80::/10: fe80 to febf pass, while fec0 fails because 0xc0 & 0xc0
    // is not 0x80.
    bool IsLinkLocal() const { return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80; }
    // Text form (RFC 5952); false on malformed text.
    static bool FromString(const char* text, IPAddress& out);
    // Needs kMaxStringLength bytes.
    static constexpr size_t kMaxStringLength = 46;
    char* ToString(char* buf, size_t len) const;
    static IPAddress Loopback() {
        IPAddress a;
        a.bytes[15] = 1;
        return a;
    }
};

}  // namespace chip::Inet

namespace chip::Transport {

struct PeerAddress {
    Inet::IPAddress ip;
    uint16_t port = 0;
    Inet::InterfaceId interface = Inet::kAnyInterface;

    // The interface counts too, since one link-local address can exist on several links.
    // kAnyInterface is compared as a plain value here, not as a wildcard, so it differs from a
    // concrete interface.
    bool operator==(const PeerAddress& other) const {
        return ip == other.ip && port == other.port && interface == other.interface;
    }
    static PeerAddress UDP(const Inet::IPAddress& ip, uint16_t port,
                           Inet::InterfaceId iface = Inet::kAnyInterface) {
        PeerAddress p;
        p.ip = ip;
        p.port = port;
        p.interface = iface;
        return p;
    }
};

}  // namespace chip::Transport
