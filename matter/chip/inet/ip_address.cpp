/*
 * Converts IPv6 addresses between text and 16 network-order bytes through inet_pton and inet_ntop.
 */
#include "chip/inet/ip_address.h"

#include <arpa/inet.h>

namespace chip::Inet {

bool IPAddress::FromString(const char* text, IPAddress& out) {
    return text != nullptr && inet_pton(AF_INET6, text, out.bytes) == 1;
}

char* IPAddress::ToString(char* buf, size_t len) const {
    // Too small a buffer yields an empty string.
    if (inet_ntop(AF_INET6, bytes, buf, static_cast<socklen_t>(len)) == nullptr && len > 0) {
        buf[0] = '\0';
    }
    return buf;
}

}  // namespace chip::Inet
