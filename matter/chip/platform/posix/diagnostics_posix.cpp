/*
 * Builds a linked list of network interfaces from getifaddrs, which reports one entry per address
 * rather than one per interface. Each entry is matched to its node by name, and its address family
 * decides which fields it fills. The caller receives either the complete list or an error with a
 * null pointer, and gives the list back through ReleaseNetworkInterfaces.
 */
#include "chip/platform/posix/diagnostics_posix.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>
#include <new>

namespace chip::DeviceLayer::Posix {

namespace {

constexpr uint8_t kInterfaceTypeEthernet = 2;

bool Listed(const ifaddrs* a) {
    return a->ifa_name != nullptr && (a->ifa_flags & IFF_UP) != 0 &&
           (a->ifa_flags & IFF_LOOPBACK) == 0;
}

NetworkInterface* FindOrAdd(NetworkInterface*& head, const char* name) {
    // at points to the link rather than the node, so after the loop it is the place to attach a
    // new node, whether the list is empty or not.
    NetworkInterface** at = &head;
    for (; *at != nullptr; at = &(*at)->next) {
        // Compares no more characters than the copy below keeps, so a name cut short still matches
        // its own node.
        if (strncmp((*at)->name, name, sizeof((*at)->name) - 1) == 0)
            return *at;
    }
    auto* n = new (std::nothrow) NetworkInterface();
    if (n == nullptr)
        return nullptr;
    // strncpy may leave the name unterminated; the last byte, which it never writes, keeps the
    // zero from the value-initialized node.
    strncpy(n->name, name, sizeof(n->name) - 1);
    *at = n;
    return n;
}

}  // namespace

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** out) {
    *out = nullptr;
    ifaddrs* addrs = nullptr;
    VerifyOrReturnError(getifaddrs(&addrs) == 0, CHIP_ERROR_INTERNAL);
    NetworkInterface* head = nullptr;
    CHIP_ERROR err = CHIP_NO_ERROR;
    for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
        // ifa_addr may be null, and the family switch below reads through it.
        if (!Listed(a) || a->ifa_addr == nullptr)
            continue;
        NetworkInterface* n = FindOrAdd(head, a->ifa_name);
        if (n == nullptr) {
            // Leaves the loop instead of returning, so that freeifaddrs still runs.
            err = CHIP_ERROR_NO_MEMORY;
            break;
        }
        n->isOperational = (a->ifa_flags & IFF_RUNNING) != 0;
        switch (a->ifa_addr->sa_family) {
            case AF_PACKET: {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                // Clamped to the field, so a longer hardware address is cut rather than written
                // past the end.
                const size_t len = ll->sll_halen < sizeof(n->hardwareAddress)
                                       ? ll->sll_halen
                                       : sizeof(n->hardwareAddress);
                memcpy(n->hardwareAddress, ll->sll_addr, len);
                n->hardwareAddressLength = static_cast<uint8_t>(len);
                if (ll->sll_hatype == ARPHRD_ETHER)
                    n->type = kInterfaceTypeEthernet;
                break;
            }
            case AF_INET6:
                // Further addresses are dropped without an error; IPv4 below does the same after
                // four.
                if (n->ipv6AddressCount < 8) {
                    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                    memcpy(n->ipv6Addresses[n->ipv6AddressCount++], &in6->sin6_addr, 16);
                }
                break;
            case AF_INET:
                if (n->ipv4AddressCount < 4) {
                    const auto* in4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                    memcpy(n->ipv4Addresses[n->ipv4AddressCount++], &in4->sin_addr, 4);
                }
                break;
            default:
                break;
        }
    }
    freeifaddrs(addrs);
    if (err != CHIP_NO_ERROR) {
        // The nodes built so far are freed here, because the caller gets only the null set at the
        // top.
        ReleaseNetworkInterfaces(head);
        return err;
    }
    *out = head;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* interfaces) {
    DeleteNetworkInterfaces(interfaces);
}

}  // namespace chip::DeviceLayer::Posix
