#include "applications/services/matter/matter.h"
#include "applications/services/matter/matter_frame.h"
#include "applications/services/matter/matter_srv.h"
#include "applications/services/matter/matter_srv_i.h"
#include "chip/app/dnssd_server.h"
#include "core/check.h"
#include "core/log.h"
#include "lwip/tcpip.h"

namespace {

namespace DeviceEventType = chip::DeviceLayer::DeviceEventType;

constexpr const char* TAG = MATTER_SRV_TAG;
constexpr uint8_t SESSION_TYPE_PASE = 1;
// Orange, as the Identify cluster's visible indicator.
constexpr Color IDENTIFY_COLOR = {.b = 0x00, .g = 0xAA, .r = 0xFF, .a = 0xFF};

// The Wi-Fi interface once it is up with its hardware address; none before.
netif* wifi_netif_if_up() {
    LOCK_TCPIP_CORE();
    netif* found = nullptr;
    netif* nif;
    NETIF_FOREACH(nif) {
        if (nif->name[0] == 'W' && nif->name[1] == 'L' && netif_is_up(nif) && nif->hwaddr_len == 6)
            found = nif;
    }
    UNLOCK_TCPIP_CORE();
    return found;
}

// A commissioning ends in Complete or Failed only if a PASE session started it; the window's
// closing without Complete (PASE dropped, window timed out) ends it as failed.
void check_commissioning_ended(intptr_t arg) {
    auto* srv = reinterpret_cast<MatterSrv*>(arg);
    if (!srv->m_commissioning || !srv->m_server_started)
        return;
    if (chip::Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen() ||
        chip::Server::GetInstance().GetFailSafeContext().IsFailSafeArmed())
        return;
    srv->m_commissioning = false;
    matter_send_commission_status(MatterCommissioningStatusFailed);
}

}  // namespace

// Matter thread. The responder starts on the interface the first time it is up; then the server
// publishes its current set of services again.
void matter_srv_restart_dnssd_now(MatterSrv* srv) {
    if (!srv->m_server_started)
        return;
    if (!srv->m_advertiser_ready) {
        netif* nif = wifi_netif_if_up();
        if (nif == nullptr)
            return;  // the interface's coming up restarts it
        const CHIP_ERROR err = srv->m_advertiser.Init(nif);
        if (err != CHIP_NO_ERROR) {
            vesk_log_print_format(VeskLogLevelError, TAG, "DNS-SD not started: 0x%lx",
                                  matter_srv_error_code(err));
            return;
        }
        chip::app::DnssdServer::Instance().SetAdvertiser(&srv->m_advertiser);
        srv->m_advertiser_ready = true;
    }
    const CHIP_ERROR err = chip::app::DnssdServer::Instance().StartServer();
    if (err != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelError, TAG, "DNS-SD not advertised: 0x%lx",
                              matter_srv_error_code(err));
}

// lwIP's thread, core lock held: every IPv6 address change of the Wi-Fi interface.
void matter_netif_changed(struct netif* nif, netif_nsc_reason_t reason,
                          const netif_ext_callback_args_t* args) {
    (void)args;
    constexpr netif_nsc_reason_t WATCHED = LWIP_NSC_IPV6_SET | LWIP_NSC_IPV6_ADDR_STATE_CHANGED |
                                           LWIP_NSC_STATUS_CHANGED | LWIP_NSC_LINK_CHANGED;
    if ((reason & WATCHED) != 0 && nif->name[0] == 'W' && nif->name[1] == 'L')
        matter_restart_dnssd();
}

void matter_device_event(const chip::DeviceLayer::ChipDeviceEvent* event, intptr_t arg) {
    auto* srv = reinterpret_cast<MatterSrv*>(arg);
    switch (event->Type) {
        case DeviceEventType::kSecureSessionEstablished:
            if (event->SecureSessionEstablished.SecureSessionType != SESSION_TYPE_PASE)
                break;
            vesk_log_print_format(VeskLogLevelDebug, TAG, "PASE established");
            srv->m_commissioning = true;
            matter_send_commission_status(MatterCommissioningStatusStarted);
            break;
        case DeviceEventType::kFailSafeTimerExpired:
            vesk_log_print_format(VeskLogLevelDebug, TAG, "Fail-safe expired");
            // An administrator's fail-safe on a commissioned device was no commissioning.
            if (srv->m_commissioning) {
                srv->m_commissioning = false;
                matter_send_commission_status(MatterCommissioningStatusFailed);
            }
            break;
        case DeviceEventType::kCommissioningComplete:
            vesk_log_print_format(VeskLogLevelDebug, TAG, "Commissioning complete");
            matter_srv_restart_dnssd_now(srv);
            if (srv->m_commissioning) {
                srv->m_commissioning = false;
                matter_send_commission_status(MatterCommissioningStatusComplete);
            }
            matter_send_fabric_count_update();
            break;
        case DeviceEventType::kCommissioningWindowStatusChanged:
            // Complete is posted after the window closes: decide once it has been handled.
            if (!event->CommissioningWindowStatusChanged.open && srv->m_commissioning)
                (void)chip::DeviceLayer::PlatformMgr().ScheduleWork(check_commissioning_ended, arg);
            break;
        case DeviceEventType::kDnssdRestartNeeded:
            matter_srv_restart_dnssd_now(srv);
            break;
        default:
            break;
    }
}

void OnpFabricTableDelegate::OnFabricRemoved(const chip::FabricTable& table,
                                             chip::FabricIndex index) {
    (void)table;
    (void)index;
    matter_restart_dnssd();
    matter_send_fabric_count_update();
}

void matter_start_blinking(Identify* identify) {
    vesk_check(identify != nullptr);
    status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetBlink,
                             IDENTIFY_COLOR);
}

void matter_stop_blinking(Identify* identify) {
    vesk_check(identify != nullptr);
    status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetOff,
                             IDENTIFY_COLOR);
}
