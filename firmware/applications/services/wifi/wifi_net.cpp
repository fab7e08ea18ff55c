// The Wi-Fi data path: frames between the processor, the "WifiData" channel and the local IPv6
// stack, the stack's Wi-Fi interface, and the station operations the kit's network manager calls.
#include <string.h>

#include "applications/services/intercom/intercom.h"
#include "applications/services/network/network.h"
#include "applications/services/wifi/wifi_i.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/semaphore.h"
#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

// Log tag shared by the messages below; it has the same text as the tag in the request checks, so
// both show up under one name.
#define TAG "Wifi"

namespace {

constexpr size_t ETHERNET_HEADER_LENGTH = 14;
// The 14-byte header plus the 1500-byte MTU given to the interface. It bounds both the length
// taken from a receive descriptor and the gather buffer for output, so a larger MTU needs a larger
// value here.
constexpr size_t ETHERNET_MAX_LENGTH = 1514;
constexpr size_t ETHERTYPE_OFFSET = 12;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint32_t INTERCOM_TIMEOUT_MS = 200;
constexpr uint32_t IPV6_READY_TIMEOUT_MS = 5000;
constexpr uint32_t CONNECT_TIMEOUT_MS = 120000;
// Per-frame warnings at most this often; each names the running total.
constexpr uint32_t DROP_WARNING_PERIOD_MS = 1000;

// Set once by wifi_net_tcpip_init. The kit's entry points and the address status callback have no
// context argument of ours, so they reach the service through this pointer.
Wifi* instance = nullptr;

// True when a drop warning is due now: the first drop, then at most one per period.
bool wifi_net_drop_warning_due(std::atomic<uint32_t>& last_tick, std::atomic<bool>& warned) {
    const uint32_t now = vesk_get_tick();
    // The exchange lets one caller alone see false, so the first drop is reported at once,
    // whatever the tick count is.
    if (!warned.exchange(true)) {
        last_tick.store(now);
        return true;
    }
    uint32_t last = last_tick.load();
    // Unsigned subtraction stays right when the tick counter wraps: last 0xFFFFFFF0 and now 0x10
    // give 0x20, or 32 ticks.
    if (now - last < vesk_ms_to_ticks(DROP_WARNING_PERIOD_MS)) {
        return false;
    }
    // Drops can be counted from several threads. If two of them find the period over, the exchange
    // succeeds for the one that still sees the old tick, and the other stays quiet.
    return last_tick.compare_exchange_strong(last, now);
}

void wifi_net_count_rx_drop(Wifi* wifi) {
    // fetch_add returns the count before this drop, hence the + 1. The count goes up even when the
    // warning is held back, so the next warning shows how many were missed.
    const uint32_t total = wifi->rx_drop_count.fetch_add(1) + 1;
    if (wifi_net_drop_warning_due(wifi->rx_warn_tick, wifi->rx_warned)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "RX: Dropped packet (%lu total)",
                              static_cast<unsigned long>(total));
    }
}

// The last step of each stack job here. The thread waiting in wifi_net_tcpip_callback may go on
// right after it, so no work of the job may follow.
void wifi_net_tcpip_unlock(Wifi* wifi) {
    vesk_check(vesk_semaphore_release(wifi->tcpip_lock) == VeskStatusOk);
}

// Runs fn(wifi) on the stack and returns once it has released tcpip_lock. When the stack cannot
// take the message (no message buffer), fn runs here under the core lock instead of never.
void wifi_net_tcpip_callback(Wifi* wifi, tcpip_callback_fn fn) {
    // If fn runs here, it has already released tcpip_lock, and the acquire below takes that
    // release at once. The caller must be neither the stack thread nor a holder of the core lock,
    // or the wait would block the very job it waits for.
    if (tcpip_callback(fn, wifi) != ERR_OK) {
        LOCK_TCPIP_CORE();
        fn(wifi);
        UNLOCK_TCPIP_CORE();
    }
    vesk_check(vesk_semaphore_acquire(wifi->tcpip_lock, VeskWaitForever) == VeskStatusOk);
}

err_t wifi_net_tcpip_output_callback(struct netif* netif, struct pbuf* p) {
    (void)netif;
    // Link output runs under the core lock, one frame at a time: one gather buffer serves all.
    static uint8_t frame[ETHERNET_MAX_LENGTH];
    // Checked before the copy below, which would otherwise run past the gather buffer.
    if (p->tot_len > sizeof frame) {
        return ERR_IF;
    }
    const void* data = p->payload;
    // A frame held in one buffer goes out without a copy. A chain is gathered first: a 54-byte
    // header buffer linked to 1000 bytes of payload has len 54 and tot_len 1054, so all 1054 bytes
    // are copied into frame.
    if (p->len != p->tot_len) {
        pbuf_copy_partial(p, frame, p->tot_len, 0);
        data = frame;
    }
    const sl_status_t status =
        sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, p->tot_len);
    // The stack knows only its own error codes, so any refusal by the processor is passed up as a
    // lack of memory.
    return status == SL_STATUS_OK ? ERR_OK : ERR_MEM;
}

// netif_add calls this while it registers the interface, so the output functions and flags are in
// place before any traffic.
err_t wifi_net_tcpip_netif_init_callback(struct netif* netif) {
    network_netif_assign_name(netif, NetworkNetifWifi);
    // ethip6_output finds the neighbour's link address, puts the Ethernet header in front and
    // passes the frame to linkoutput.
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = wifi_net_tcpip_output_callback;
    netif->mtu = 1500;
    // NETIF_FLAG_ETHARP makes tcpip_input treat received buffers as Ethernet frames; without it
    // the 14-byte header would be parsed as an IP packet. NETIF_FLAG_MLD6 lets the stack report
    // the multicast groups that neighbour discovery depends on.
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    return ERR_OK;
}

void wifi_net_tcpip_add_netif_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // tcpip_input as the input function passes frames on to the stack, which is why
    // wifi_net_tcpip_input may call it from another thread.
    vesk_check(netif_add(&wifi->netif, nullptr, wifi_net_tcpip_netif_init_callback, tcpip_input) !=
               nullptr);
    netif_set_default(&wifi->netif);
    // The hardware address must be here before the interface is brought up, as the link-local
    // address is derived from it.
    wifi->netif.hwaddr_len = 6;
    memcpy(wifi->netif.hwaddr, wifi->mac, 6);
    wifi_net_tcpip_unlock(wifi);
}

void wifi_net_tcpip_netif_up_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    netif_set_up(&wifi->netif);
    netif_set_link_up(&wifi->netif);
    netif_set_ip6_autoconfig_enabled(&wifi->netif, 1);
    // The 1 asks for an address built from the 48-bit MAC: ff:fe goes in the middle and bit 0x02
    // of the first byte is flipped, so 02:00:00:00:00:01 gives fe80::ff:fe00:1.
    netif_create_ip6_linklocal_address(&wifi->netif, 1);
    wifi_net_tcpip_unlock(wifi);
}

void wifi_net_tcpip_netif_down_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // The reverse of the bring-up order: first the link, then the interface.
    netif_set_link_down(&wifi->netif);
    netif_set_down(&wifi->netif);
    wifi_net_tcpip_unlock(wifi);
}

// Stack thread.
void wifi_net_tcpip_netif_status_callback(struct netif* netif) {
    // Slot 0 holds the link-local address, the one wifi_net_tcpip_netif_up waits for.
    const uint8_t state = netif_ip6_addr_state(netif, 0);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Netif ipv6 addr status changed: 0x%02x", state);
    // A bit test, because the preferred state contains the valid bit too. The duplicated state is
    // a value of its own and is compared whole.
    if ((state & IP6_ADDR_VALID) != 0) {
        vesk_log_print_format(VeskLogLevelDebug, TAG, "IPv6 address is valid");
        (void)vesk_semaphore_release(instance->ipv6_ready_semaphore);
    } else if (state == IP6_ADDR_DUPLICATED) {
        // A duplicate ends the wait as well, since the check has reached its result and sitting
        // out the timeout would not change it.
        vesk_log_print_format(VeskLogLevelWarn, TAG,
                              "Duplicate IPv6 address detected (possible false positive)");
        (void)vesk_semaphore_release(instance->ipv6_ready_semaphore);
    }
}

// Core lock held.
bool wifi_net_any_address_tentative(const struct netif* netif) {
    // Each address slot counts, not just the link-local one, since an autoconfigured address goes
    // through duplicate detection too.
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (ip6_addr_istentative(netif_ip6_addr_state(netif, i))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Sorts one received buffer and finds the frame in it. frame and length are written only when the
// result is not Drop. frame then points into buffer or into padded, so both must outlive its use.
WifiFrameRoute wifi_net_route_frame(const uint8_t* buffer, size_t available,
                                    uint8_t padded[WIFI_FRAME_MIN_LENGTH], const uint8_t** frame,
                                    size_t* length) {
    if (buffer == nullptr || available < SL_SI91X_RX_DESCRIPTOR_LENGTH) {
        return WifiFrameRouteDrop;
    }
    // The length is little-endian: bytes 0xEA 0x05 give 0x05EA, or 1514, the longest frame
    // accepted.
    const size_t described = buffer[0] | static_cast<size_t>(buffer[1]) << 8;
    // The descriptor's length is the processor's word: it must fit the buffer and hold a header.
    if (described < ETHERNET_HEADER_LENGTH || described > ETHERNET_MAX_LENGTH ||
        described > available - SL_SI91X_RX_DESCRIPTOR_LENGTH) {
        return WifiFrameRouteDrop;
    }
    const uint8_t* data = buffer + SL_SI91X_RX_DESCRIPTOR_LENGTH;
    *frame = data;
    *length = described;
    // A short frame is copied to the front of padded and filled up with zeros, so the receiver
    // gets at least WIFI_FRAME_MIN_LENGTH bytes and none of them are stale.
    if (described < WIFI_FRAME_MIN_LENGTH) {
        memset(padded, 0, WIFI_FRAME_MIN_LENGTH);
        memcpy(padded, data, described);
        *frame = padded;
        *length = WIFI_FRAME_MIN_LENGTH;
    }
    // Unlike the descriptor, the frame is big-endian: 0x86 then 0xDD gives 0x86DD. Reading data is
    // enough, as the copy in padded starts with the same bytes.
    const uint16_t ethertype =
        static_cast<uint16_t>(data[ETHERTYPE_OFFSET] << 8 | data[ETHERTYPE_OFFSET + 1]);
    // IPv6 alone stays with the local stack; ARP, IPv4 and other types go to the other side.
    return ethertype == ETHERTYPE_IPV6 ? WifiFrameRouteLocal : WifiFrameRouteOtherSide;
}

// Bytes 0 to 5 are the destination and 6 to 11 the source. A frame from our own address to some
// other one can only have come back to us; one that we also address to ourselves is not counted.
// frame must hold at least 12 bytes.
bool wifi_net_is_reflected(const uint8_t* frame, const uint8_t mac[6]) {
    return memcmp(frame + 6, mac, 6) == 0 && memcmp(frame, mac, 6) != 0;
}

// Called by the kit for each received data frame. It reports success even for a dropped frame,
// because drops are counted here.
extern "C" sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                                        sl_wifi_buffer_t* buffer) {
    (void)interface;
    Wifi* wifi = instance;
    // Frames that arrive before wifi_net_tcpip_init have no stack or counters to go to.
    if (wifi == nullptr) {
        return SL_STATUS_OK;
    }
    uint16_t available = 0;
    const auto* data =
        static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &available));
    // Lives on this call's stack, so frame is valid only until the function returns.
    uint8_t padded[WIFI_FRAME_MIN_LENGTH];
    const uint8_t* frame = nullptr;
    size_t length = 0;
    switch (wifi_net_route_frame(data, available, padded, &frame, &length)) {
        case WifiFrameRouteDrop:
            wifi_net_count_rx_drop(wifi);
            break;
        case WifiFrameRouteLocal:
            wifi_net_tcpip_input(frame, length);
            break;
        case WifiFrameRouteOtherSide:
            wifi_net_intercom_input(frame, length);
            break;
    }
    return SL_STATUS_OK;
}

void wifi_net_intercom_input(const uint8_t* data, size_t length) {
    Wifi* wifi = instance;
    vesk_check(wifi != nullptr);
    // Waiting for a channel the other side never declared would hold the kit thread, and with it
    // scan and module-state events, for the whole timeout on every frame.
    if (!intercom_channel_is_ready(wifi->intercom_ch_data)) {
        wifi_net_count_rx_drop(wifi);
        return;
    }
    // A result below length means the frame did not go through whole in time, which counts as one
    // drop.
    if (intercom_tx(wifi->intercom_ch_data, data, length, INTERCOM_TIMEOUT_MS) < length) {
        wifi_net_count_rx_drop(wifi);
    }
}

void wifi_net_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // The clamp keeps the 16-bit cast from wrapping: a size of 65546 would otherwise turn into 10.
    const sl_status_t status = sl_wifi_send_raw_data_frame(
        SL_WIFI_CLIENT_INTERFACE, data, static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size));
    if (status == SL_STATUS_OK) {
        return;
    }
    const uint32_t total = wifi->tx_drop_count.fetch_add(1) + 1;
    if (wifi_net_drop_warning_due(wifi->tx_warn_tick, wifi->tx_warned)) {
        vesk_log_print_format(
            VeskLogLevelWarn, TAG, "TX: Dropped packet (%lu total), reason: 0x%lX",
            static_cast<unsigned long>(total), static_cast<unsigned long>(status));
    }
}

void wifi_net_tcpip_input(const uint8_t* data, size_t length) {
    Wifi* wifi = instance;
    vesk_check(wifi != nullptr);
    // The stack thread changes address states, so they are read under the core lock. It is given
    // up before the input call below, which may take that lock itself.
    LOCK_TCPIP_CORE();
    const bool tentative = wifi_net_any_address_tentative(&wifi->netif);
    UNLOCK_TCPIP_CORE();
    // During duplicate-address detection the access point repeats the station's own multicast
    // solicitations back to it; taken in, they would mark its own address duplicate.
    if (tentative && wifi_net_is_reflected(data, wifi->mac)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Dropping packet");
        return;
    }
    // A pool allocation may be a chain of several buffers; pbuf_take spreads the frame over them.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_POOL);
    if (p == nullptr) {
        return;
    }
    pbuf_take(p, data, static_cast<u16_t>(length));
    // On success the stack owns p and frees it. On any error it is still ours.
    if (wifi->netif.input(p, &wifi->netif) != ERR_OK) {
        pbuf_free(p);
    }
}

// Runs once, before any other call that needs instance. The MAC is stored before the job starts,
// because the job copies it into the interface.
void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac[6]) {
    vesk_check(wifi != nullptr && instance == nullptr);
    memcpy(wifi->mac, mac, 6);
    instance = wifi;
    wifi_net_tcpip_callback(wifi, wifi_net_tcpip_add_netif_callback);
}

// Brings the interface up and waits for its link-local address to settle. A timeout is logged but
// not returned, so the connection stays up without a confirmed address.
void wifi_net_tcpip_netif_up(Wifi* wifi) {
    LOCK_TCPIP_CORE();
    // Installed before the interface comes up; otherwise an early status change could be missed
    // and the wait would run its full time.
    netif_set_status_callback(&wifi->netif, wifi_net_tcpip_netif_status_callback);
    UNLOCK_TCPIP_CORE();
    // A release left over from an earlier bring-up that timed out must not end this wait.
    (void)vesk_semaphore_acquire(wifi->ipv6_ready_semaphore, 0);
    wifi_net_tcpip_callback(wifi, wifi_net_tcpip_netif_up_callback);
    const bool ready =
        vesk_semaphore_acquire(wifi->ipv6_ready_semaphore,
                               vesk_ms_to_ticks(IPV6_READY_TIMEOUT_MS)) == VeskStatusOk;
    char text[IP6ADDR_STRLEN_MAX];
    LOCK_TCPIP_CORE();
    // Removed before returning, so later address changes no longer release the semaphore. The
    // address is turned into text under the same lock, as the stack may change it.
    netif_set_status_callback(&wifi->netif, nullptr);
    ip6addr_ntoa_r(netif_ip6_addr(&wifi->netif, 0), text, sizeof text);
    UNLOCK_TCPIP_CORE();
    if (!ready) {
        vesk_log_print_format(VeskLogLevelWarn, TAG,
                              "IPv6 configuration failed in %d ms, continuing anyway",
                              static_cast<int>(IPV6_READY_TIMEOUT_MS));
    }
    vesk_log_print_format(VeskLogLevelInfo, TAG, "IPv6 link-local addr: %s", text);
}

void wifi_net_tcpip_netif_down(Wifi* wifi) {
    wifi_net_tcpip_callback(wifi, wifi_net_tcpip_netif_down_callback);
}

extern "C" sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface,
                                               const void* configuration, void* context,
                                               sl_wifi_event_handler_t event_handler) {
    (void)interface;
    (void)context;
    (void)event_handler;
    // The kit's default event handler is installed in place of the one passed in.
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        sl_wifi_default_event_handler);
}

// Connects with a stored profile, then starts IPv6. The caller may be held for the connect timeout
// of 120 s and then for the 5 s address wait.
extern "C" sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface,
                                             sl_net_profile_id_t profile_id) {
    (void)interface;
    vesk_check(instance != nullptr);
    sl_net_wifi_client_profile_t profile{};
    sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, CONNECT_TIMEOUT_MS);
    // The interface comes up only over a working link; after a failed connect the stack is left as
    // it was.
    if (status == SL_STATUS_OK) {
        wifi_net_tcpip_netif_up(instance);
    }
    return status;
}

extern "C" sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface) {
    (void)interface;
    vesk_check(instance != nullptr);
    // The stack stops using the interface before the link under it goes away.
    wifi_net_tcpip_netif_down(instance);
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

extern "C" sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration,
                                           void* context, sl_wifi_event_handler_t event_handler) {
    (void)interface;
    (void)configuration;
    (void)context;
    (void)event_handler;
    // Only the station side is offered; the three access point operations refuse without touching
    // any state.
    return SL_STATUS_NOT_SUPPORTED;
}

extern "C" sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface,
                                         sl_net_profile_id_t profile_id) {
    (void)interface;
    (void)profile_id;
    return SL_STATUS_NOT_SUPPORTED;
}

extern "C" sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface) {
    (void)interface;
    return SL_STATUS_NOT_SUPPORTED;
}
