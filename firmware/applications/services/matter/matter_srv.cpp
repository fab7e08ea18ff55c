#include "applications/services/matter/matter_srv.h"

#include <string.h>

#include <atomic>

#include "applications/services/intercom/intercom.h"
#include "applications/services/matter/matter.h"
#include "applications/services/matter/matter_frame.h"
#include "applications/services/matter/matter_providers.h"
#include "applications/services/status_lights/status_lights.h"
#include "chip/app/clusters/clusters.h"
#include "chip/app/dnssd_server.h"
#include "chip/app/onboarding_codes.h"
#include "chip/app/server.h"
#include "chip/core/memory.h"
#include "chip/platform/lwip/dnssd_lwip.h"
#include "chip/platform/lwip/udp_endpoint_lwip.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter_glue/platform/onp/configuration_manager_impl.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "matter_glue/platform/onp/platform_manager_impl.h"
#include "matter_glue/platform/onp/silabs_config.h"
#include "matter_glue/platform/onp/system_layer_impl_vesk.h"

namespace {

namespace DeviceEventType = chip::DeviceLayer::DeviceEventType;

constexpr const char* TAG = "MatterSrv";
constexpr uint32_t INITIALIZATION_TIMEOUT_MS = 5000;
constexpr chip::System::Clock::Seconds16 COMMISSIONING_WINDOW{900};
constexpr chip::EndpointId LIGHT_ENDPOINT = 1;
constexpr uint8_t SESSION_TYPE_PASE = 1;
// Orange, as the Identify cluster's visible indicator.
constexpr Color IDENTIFY_COLOR = {.b = 0x00, .g = 0xAA, .r = 0xFF, .a = 0xFF};
constexpr const char* WRONG_FRAME =
    "Wrong frame type, even though protocol version had been verified by Intercom";

unsigned long error_code(CHIP_ERROR err) {
    return static_cast<unsigned long>(err.AsInteger());
}

class OnpFabricTableDelegate final : public chip::FabricTable::Delegate {
  public:
    ~OnpFabricTableDelegate() override = default;
    void OnFabricRemoved(const chip::FabricTable& table, chip::FabricIndex index) override;
};

void matter_start_blinking(Identify* identify);
void matter_stop_blinking(Identify* identify);

struct MatterSrv {
    MatterSrv();
    bool init();
    void run();
    void deinit();
    void init_internal();

    IntercomChannel* m_intercom_ch = nullptr;  // channel 8, once opened
    StatusLights* m_status_lights;             // for Identify
    // Released by a Reset frame while the stack could not start (its storage unreadable).
    VeskSemaphore* m_reset_requested;
    chip::CommonCaseDeviceServerInitParams m_server_init_params;
    OnpFabricTableDelegate m_fabric_delegate;
    Identify m_identify;
    chip::Inet::UDPEndPointImplLwIP m_udp;  // the operational port on the local IP stack
    chip::Dnssd::AdvertiserLwIP m_advertiser;
    netif_ext_callback_t m_netif_callback = {};  // IPv6 address changes (lwIP's thread)
    VeskThreadId m_thread = nullptr;             // the Matter thread, once the stack runs
    std::atomic<bool> m_stack_running{false};    // the event loop takes frames as work

    // Matter thread only, stack lock held:
    bool m_initialization_received = false;  // the first Initialization frame arrived
    bool m_server_started = false;           // the server answers; BackendReady sent
    bool m_resources_ready = false;          // storage, keystore and access control set up
    bool m_advertiser_ready = false;         // DNS-SD runs on the Wi-Fi interface
    // A PASE session opened a commissioning that has not yet ended in Complete or Failed.
    bool m_commissioning = false;
};

MatterSrv* matter_global_srv = nullptr;

// ------------------------------------------------------------------ frames to the other side

void matter_send_fabric_count_update() {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeFabricCountUpdate);
    frame.payload.fabric_count_update.fabric_count =
        chip::Server::GetInstance().GetFabricTable().FabricCount();
    matter_send_frame(&frame);
}

void matter_send_current_state() {
    bool on = false;
    if (OnOffServer::Instance().getOnOffValue(LIGHT_ENDPOINT, &on) == chip::app::Status::Success)
        matter_send_state_update(on);
}

void matter_send_type(MatterIntercomFrameType type) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, type);
    matter_send_frame(&frame);
}

void matter_send_commission_status(MatterCommissioningStatus status) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypeCommissionStatus);
    frame.payload.commission_status.status = status;
    matter_send_frame(&frame);
}

// ------------------------------------------------------------------ DNS-SD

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

// Matter thread. The responder starts on the interface the first time it is up; then the server
// publishes its current set of services again.
void restart_dnssd_now(MatterSrv* srv) {
    if (!srv->m_server_started)
        return;
    if (!srv->m_advertiser_ready) {
        netif* nif = wifi_netif_if_up();
        if (nif == nullptr)
            return;  // the interface's coming up restarts it
        const CHIP_ERROR err = srv->m_advertiser.Init(nif);
        if (err != CHIP_NO_ERROR) {
            vesk_log_print_format(VeskLogLevelError, TAG, "DNS-SD not started: 0x%lx",
                                  error_code(err));
            return;
        }
        chip::app::DnssdServer::Instance().SetAdvertiser(&srv->m_advertiser);
        srv->m_advertiser_ready = true;
    }
    const CHIP_ERROR err = chip::app::DnssdServer::Instance().StartServer();
    if (err != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelError, TAG, "DNS-SD not advertised: 0x%lx",
                              error_code(err));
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

// ------------------------------------------------------------------ start

void on_initialization_timeout(chip::System::Layer* layer, void* context) {
    (void)layer;
    auto* srv = static_cast<MatterSrv*>(context);
    if (!srv->m_initialization_received)
        vesk_log_print_format(VeskLogLevelError, TAG, "Initialization failed: 0x%lx",
                              error_code(CHIP_ERROR_TIMEOUT));
}

void matter_device_event(const chip::DeviceLayer::ChipDeviceEvent* event, intptr_t arg);

// Matter thread: providers installed, the server started, the other side told. A failure leaves
// the event loop running without a server; the next Initialization or Reset frame tries again.
void start_server(MatterSrv* srv) {
    const MatterProviders& providers = matter_providers();
    chip::DeviceLayer::SetDeviceInfoProvider(providers.device_info);
    chip::DeviceLayer::SetDeviceInstanceInfoProvider(providers.device_instance_info);
    chip::DeviceLayer::SetCommissionableDataProvider(providers.commissionable_data);
    chip::Credentials::SetDeviceAttestationCredentialsProvider(providers.attestation);

    chip::CommonCaseDeviceServerInitParams& params = srv->m_server_init_params;
    CHIP_ERROR err = CHIP_NO_ERROR;
    if (!srv->m_resources_ready) {
        params.operationalServicePort = 5540;
        params.userDirectedCommissioningPort = 5550;
        params.udpEndPoint = &srv->m_udp;
        params.systemLayer = &chip::System::SystemLayerImpl();
        params.keyEncryptionKeyProvider = providers.key_encryption_key;
        // The other side decides when the device is commissionable.
        params.openCommissioningWindowWhenUncommissioned = false;
        err = params.InitializeStaticResourcesBeforeServerInit();
        srv->m_resources_ready = err == CHIP_NO_ERROR;
    }
    chip::Server& server = chip::Server::GetInstance();
    if (err == CHIP_NO_ERROR)
        err = server.Init(params);
    if (err != CHIP_NO_ERROR) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Initialization failed: 0x%lx",
                              error_code(err));
        return;
    }
    providers.device_info->SetStorageDelegate(&server.GetPersistentStorage());
    (void)chip::DeviceLayer::PlatformMgr().AddEventHandler(matter_device_event,
                                                           reinterpret_cast<intptr_t>(srv));
    (void)server.GetFabricTable().AddFabricDelegate(&srv->m_fabric_delegate);
    srv->m_server_started = true;
    srv->m_commissioning = false;
    restart_dnssd_now(srv);

    matter_send_current_state();
    matter_send_fabric_count_update();
    matter_send_type(MatterIntercomFrameTypeBackendReady);
}

void stop_server(MatterSrv* srv) {
    if (!srv->m_server_started)
        return;
    chip::Server& server = chip::Server::GetInstance();
    server.GetFabricTable().RemoveFabricDelegate(&srv->m_fabric_delegate);
    chip::DeviceLayer::PlatformMgr().RemoveEventHandler(matter_device_event,
                                                        reinterpret_cast<intptr_t>(srv));
    server.Shutdown();
    srv->m_server_started = false;
    srv->m_commissioning = false;
}

// ------------------------------------------------------------------ frames from the other side

void handle_initialization(MatterSrv* srv, const MatterIntercomInitializationFrame& init) {
    const MatterProviders& providers = matter_providers();
    const CHIP_ERROR err = providers.set_certification_declaration(init.cd.data, init.cd.length);
    if (err != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Certification declaration not taken: 0x%lx",
                              error_code(err));
    providers.set_hardware_version(init.hardware_version_num, init.hardware_version_str);
    srv->m_initialization_received = true;
    if (!srv->m_server_started)
        start_server(srv);
}

void handle_switch_state(const MatterIntercomSwitchStateFrame& frame) {
    const chip::CommandId command = frame.state == MatterSwitchStateOn ? 1 : 0;
    (void)OnOffServer::Instance().setOnOffValue(LIGHT_ENDPOINT, command, false);
}

void handle_startup_mode(const MatterIntercomStartupModeFrame& frame) {
    using chip::app::Clusters::StartUpOnOffEnum;
    namespace OnOff = chip::app::Clusters::OnOff::Attributes;
    switch (frame.mode) {
        case MatterSwitchStartupModeOff:
            (void)OnOff::SetStartUpOnOff(LIGHT_ENDPOINT, uint8_t(StartUpOnOffEnum::kOff));
            break;
        case MatterSwitchStartupModeOn:
            (void)OnOff::SetStartUpOnOff(LIGHT_ENDPOINT, uint8_t(StartUpOnOffEnum::kOn));
            break;
        case MatterSwitchStartupModeToggle:
            (void)OnOff::SetStartUpOnOff(LIGHT_ENDPOINT, uint8_t(StartUpOnOffEnum::kToggle));
            break;
        default:  // the state before the restart
            (void)OnOff::SetStartUpOnOffNull(LIGHT_ENDPOINT);
            break;
    }
}

// The stored Matter state goes (fabrics, keys, access control, attributes, runtime
// configuration); the server then starts again from nothing, and the other side sees it ready.
void handle_reset(MatterSrv* srv) {
    stop_server(srv);
    chip::DeviceLayer::ConfigurationManagerImpl::DoFactoryReset(0);
    if (srv->m_initialization_received)
        start_server(srv);
}

// The window opens unless it is open already: a commissioner may be in PASE on it, and opening
// again would drop that session. The codes go to the other side either way, with success only
// while the window is open.
void handle_commission(MatterSrv* srv) {
    MatterIntercomFrame frame;
    matter_frame_init(&frame, MatterIntercomFrameTypePairingCodes);
    MatterIntercomPairingCodesFrame& codes = frame.payload.pairing_codes;
    bool window_open = false;
    if (srv->m_server_started) {
        chip::CommissioningWindowManager& window =
            chip::Server::GetInstance().GetCommissioningWindowManager();
        if (!window.IsCommissioningWindowOpen()) {
            const CHIP_ERROR err = window.OpenBasicCommissioningWindow(
                COMMISSIONING_WINDOW, chip::CommissioningWindowAdvertisement::kAllSupported);
            if (err != CHIP_NO_ERROR)
                vesk_log_print_format(VeskLogLevelError, TAG,
                                      "Commissioning window not opened: 0x%lx", error_code(err));
        }
        window_open = window.IsCommissioningWindowOpen();
    } else {
        vesk_log_print_format(VeskLogLevelError, TAG, "Commission without a Matter server");
    }
    if (window_open) {
        chip::MutableCharSpan qr(codes.qr_code, sizeof(codes.qr_code));
        chip::MutableCharSpan manual(codes.manual_code, sizeof(codes.manual_code));
        const bool qr_ok = chip::GetQRCode(qr, chip::kRendezvousOnNetwork) == CHIP_NO_ERROR;
        const bool manual_ok =
            chip::GetManualPairingCode(manual, chip::kRendezvousOnNetwork) == CHIP_NO_ERROR;
        codes.success = qr_ok && manual_ok;
        // Whatever a failed call left is not to be shown.
        codes.qr_code[sizeof(codes.qr_code) - 1] = '\0';
        codes.manual_code[sizeof(codes.manual_code) - 1] = '\0';
        if (manual_ok)
            matter_hyphenate_manual_code(codes.manual_code, sizeof(codes.manual_code));
    }
    matter_send_frame(&frame);
}

// Matter thread: one frame from the other side, copied by the receive thread.
void handle_frame_work(intptr_t arg) {
    auto* frame = reinterpret_cast<MatterIntercomFrame*>(arg);
    MatterSrv* srv = matter_global_srv;
    const bool started = srv->m_server_started;
    switch (frame->type) {
        case MatterIntercomFrameTypeInitialization:
            handle_initialization(srv, frame->payload.initialization);
            break;
        case MatterIntercomFrameTypeSwitchState:
            if (started)
                handle_switch_state(frame->payload.switch_state);
            break;
        case MatterIntercomFrameTypeSwitchStartupMode:
            if (started)
                handle_startup_mode(frame->payload.startup_mode);
            break;
        case MatterIntercomFrameTypeReset:
            handle_reset(srv);
            break;
        case MatterIntercomFrameTypeCommission:
            handle_commission(srv);
            break;
        default:
            break;  // parsing lets no other type through
    }
    if (!started && frame->type != MatterIntercomFrameTypeInitialization &&
        frame->type != MatterIntercomFrameTypeReset &&
        frame->type != MatterIntercomFrameTypeCommission)
        vesk_log_print_format(VeskLogLevelWarn, TAG, "No Matter server: frame %u not acted on",
                              unsigned{frame->type});
    delete frame;
}

constexpr const char* FRAME_LOGS[MatterIntercomFrameTypeMax] = {
    "Initialization frame",
    nullptr,
    "SwitchState frame",
    "SwitchStartupMode frame",
    "Reset frame",
    "Commission frame",
    nullptr,
    nullptr,
    nullptr,
};

// The link's receive thread: never waits for the Matter stack. Every frame becomes work on the
// Matter thread; while the stack cannot start, only a Reset is taken (it erases the storage that
// stopped the start).
void matter_handle_frame(const uint8_t* data, size_t data_size, void* context) {
    vesk_check(data != nullptr && context != nullptr);
    auto* srv = static_cast<MatterSrv*>(context);
    MatterIntercomFrame parsed;
    if (!matter_frame_parse(data, data_size, &parsed)) {
        vesk_log_print_format(VeskLogLevelError, TAG, "%s", WRONG_FRAME);
        return;
    }
    vesk_log_print_format(VeskLogLevelDebug, TAG, "%s", FRAME_LOGS[parsed.type]);
    if (!srv->m_stack_running.load()) {
        if (parsed.type == MatterIntercomFrameTypeReset)
            (void)vesk_semaphore_release(srv->m_reset_requested);  // a second one finds it set
        else
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Matter stack down: frame not acted on");
        return;
    }
    auto* work = new MatterIntercomFrame(parsed);
    if (chip::DeviceLayer::PlatformMgr().ScheduleWork(
            handle_frame_work, reinterpret_cast<intptr_t>(work)) != CHIP_NO_ERROR) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Matter queue full: %s dropped",
                              FRAME_LOGS[parsed.type]);
        delete work;
    }
}

// ------------------------------------------------------------------ Matter's events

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
            restart_dnssd_now(srv);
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
            restart_dnssd_now(srv);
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

// ------------------------------------------------------------------ the service

MatterSrv::MatterSrv()
    : m_status_lights(static_cast<StatusLights*>(vesk_record_open(RECORD_STATUS_LIGHTS))),
      m_reset_requested(vesk_semaphore_alloc(1, 0)),
      m_identify(LIGHT_ENDPOINT, matter_start_blinking, matter_stop_blinking,
                 Identify::IdentifyTypeEnum::kVisibleIndicator, nullptr,
                 Identify::EffectIdentifierEnum::kBlink, Identify::EffectVariantEnum::kDefault),
      m_udp(chip::DeviceLayer::PlatformMgr()) {}

bool MatterSrv::init() {
    CHIP_ERROR err = chip::Platform::MemoryInit();
    if (err == CHIP_NO_ERROR)
        err = chip::DeviceLayer::PlatformMgr().InitChipStack();
    if (err != CHIP_NO_ERROR) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Early initialization failed: 0x%lx",
                              error_code(err));
        return false;
    }
    m_thread = vesk_thread_get_current_id();
    return true;
}

// The Initialization frame is awaited on the event loop, not by blocking here: it arrives as
// Matter-thread work like every frame, and the stack lock stays free meanwhile.
void MatterSrv::init_internal() {
    // Frames become work from the channel's first frame on; the loop takes them once it runs.
    m_stack_running.store(true);
    if (m_intercom_ch == nullptr) {
        auto* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
        m_intercom_ch =
            intercom_channel_open(intercom, IntercomChannelIdMatter, matter_handle_frame, this);
        matter_set_channel(m_intercom_ch);
    }
    chip::DeviceLayer::PlatformMgr().LockChipStack();
    LOCK_TCPIP_CORE();
    netif_add_ext_callback(&m_netif_callback, matter_netif_changed);
    UNLOCK_TCPIP_CORE();
    const CHIP_ERROR err = chip::System::SystemLayerImpl().StartTimer(
        chip::System::Clock::Milliseconds32(INITIALIZATION_TIMEOUT_MS), on_initialization_timeout,
        this);
    vesk_check(err == CHIP_NO_ERROR);
    chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Matter stack up, waiting for Initialization");
}

void MatterSrv::run() {
    init_internal();
    chip::DeviceLayer::PlatformMgr().RunEventLoop();
}

void MatterSrv::deinit() {
    m_stack_running.store(false);
    chip::DeviceLayer::PlatformMgr().Shutdown();
    vesk_thread_suspend(vesk_thread_get_current_id());
}

// The stack could not start (for example, its storage cannot be read): the channel opens so that
// the other side's Reset can erase the Matter storage, and the start is tried again.
void wait_for_reset_and_erase(MatterSrv* srv) {
    if (srv->m_intercom_ch == nullptr) {
        auto* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
        srv->m_intercom_ch =
            intercom_channel_open(intercom, IntercomChannelIdMatter, matter_handle_frame, srv);
        matter_set_channel(srv->m_intercom_ch);
    }
    vesk_check(vesk_semaphore_acquire(srv->m_reset_requested, VeskWaitForever) == VeskStatusOk);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Erasing the Matter storage, then starting again");
    const CHIP_ERROR config = chip::DeviceLayer::Internal::SilabsConfig::FactoryResetConfig();
    const CHIP_ERROR kvs =
        chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
    if (config != CHIP_NO_ERROR || kvs != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelError, TAG, "Erase failed: 0x%lx 0x%lx",
                              error_code(config), error_code(kvs));
}

}  // namespace

void matter_restart_dnssd(void) {
    MatterSrv* srv = matter_global_srv;
    if (srv != nullptr && srv->m_thread == vesk_thread_get_current_id()) {
        restart_dnssd_now(srv);  // already where the event would go, and its queue may be full
        return;
    }
    chip::DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceEventType::kDnssdRestartNeeded;
    const CHIP_ERROR err = chip::DeviceLayer::PlatformMgr().PostEvent(&event);
    if (err != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelError, TAG, "DNS-SD restart not posted: 0x%lx",
                              error_code(err));
}

int32_t matter_srv(void* context) {
    (void)context;
    chip::DeviceLayer::PlatformManagerImpl::Install();
    auto* srv = new MatterSrv();
    matter_global_srv = srv;
    while (!srv->init())
        wait_for_reset_and_erase(srv);
    srv->run();
    srv->deinit();
    return 0;
}
