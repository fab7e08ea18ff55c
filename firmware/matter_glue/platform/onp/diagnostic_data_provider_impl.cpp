/*
 * Supplies diagnostic figures by narrowing the configuration manager's counters to the attribute
 * types and by copying lwIP's interface list into heap entries. GetNetworkInterfaces walks the
 * list under the TCP/IP core lock and hands the caller a linked list, which has to go back through
 * ReleaseNetworkInterfaces.
 */
#include "matter_glue/platform/onp/diagnostic_data_provider_impl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "lwip/netif.h"
#include "lwip/tcpip.h"

namespace chip::DeviceLayer {

DiagnosticDataProviderImpl DiagnosticDataProviderImpl::sInstance;

namespace {
constexpr uint8_t kInterfaceTypeWiFi = 1;
constexpr uint8_t kInterfaceTypeEthernet = 2;
}  // namespace

CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& count) {
    uint32_t value = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetRebootCount(value));
    // Refused instead of narrowed: 65536 would be reported as 0 reboots. The caller's count is
    // left untouched on failure.
    VerifyOrReturnError(value <= UINT16_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    count = static_cast<uint16_t>(value);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& hours) {
    return ConfigurationMgr().GetTotalOperationalHours(hours);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(uint8_t& reason) {
    uint32_t value = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetBootReason(value));
    VerifyOrReturnError(value <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    reason = static_cast<uint8_t>(value);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** out) {
    *out = nullptr;
    NetworkInterface* head = nullptr;
    // Points at the link to fill next, so that entries are appended in lwIP's order without a
    // special case for the first.
    NetworkInterface** tail = &head;
    CHIP_ERROR err = CHIP_NO_ERROR;
    // Interfaces and their addresses may change on the TCP/IP thread, so the lock is held for the
    // whole walk.
    LOCK_TCPIP_CORE();
    struct netif* netif;
    NETIF_FOREACH(netif) {
        auto* entry = new (std::nothrow) NetworkInterface();
        if (entry == nullptr) {
            err = CHIP_ERROR_NO_MEMORY;
            // Leaves the loop, not the method, so that the core lock is released below.
            break;
        }
        snprintf(entry->name, sizeof(entry->name), "%c%c%u", netif->name[0], netif->name[1],
                 static_cast<unsigned>(netif->num));
        // Needs both the administrative state and the link: an enabled interface without a link is
        // not operational.
        entry->isOperational = netif_is_up(netif) && netif_is_link_up(netif);
        entry->type = netif->name[0] == 'W' ? kInterfaceTypeWiFi : kInterfaceTypeEthernet;
        const size_t hwLen = netif->hwaddr_len < sizeof(entry->hardwareAddress)
                                 ? netif->hwaddr_len
                                 : sizeof(entry->hardwareAddress);
        memcpy(entry->hardwareAddress, netif->hwaddr, hwLen);
        entry->hardwareAddressLength = static_cast<uint8_t>(hwLen);
        // Here i counts lwIP's slots and ipv6AddressCount the addresses taken, so the result has
        // no gaps: valid slots 0 and 2 become entries 0 and 1. Tentative addresses are not valid
        // yet and are skipped.
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && entry->ipv6AddressCount < 8; ++i) {
            if (!ip6_addr_isvalid(netif_ip6_addr_state(netif, i)))
                continue;
            memcpy(entry->ipv6Addresses[entry->ipv6AddressCount++],
                   ip_2_ip6(&netif->ip6_addr[i])->addr, 16);
        }
        *tail = entry;
        tail = &entry->next;
    }
    UNLOCK_TCPIP_CORE();
    if (err != CHIP_NO_ERROR) {
        // Frees the entries made before memory ran out; the caller sees a null list, never a
        // partial one.
        ReleaseNetworkInterfaces(head);
        return err;
    }
    *out = head;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* interfaces) {
    DeleteNetworkInterfaces(interfaces);
}

}  // namespace chip::DeviceLayer
