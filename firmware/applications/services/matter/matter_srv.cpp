/*
 * Runs the life cycle of the Matter stack on the service's thread: bring the stack up, open the
 * channel, then stay in the event loop. The server itself starts later, from the loop, once an
 * Initialization frame has been handled. When the stack cannot come up, the thread waits for a
 * Reset, erases the stored state and tries again. The server flags in MatterSrv are read and
 * changed on the Matter thread, while m_stack_running and the reset semaphore link it to the
 * channel's receive thread.
 */
#include "applications/services/matter/matter_srv.h"

#include "applications/services/intercom/intercom.h"
#include "applications/services/matter/matter.h"
#include "applications/services/matter/matter_providers.h"
#include "applications/services/matter/matter_srv_i.h"
#include "chip/app/dnssd_server.h"
#include "chip/core/memory.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "lwip/tcpip.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "matter_glue/platform/onp/platform_manager_impl.h"
#include "matter_glue/platform/onp/silabs_config.h"
#include "matter_glue/platform/onp/system_layer_impl_vesk.h"

// For callbacks that are given no service pointer, such as the Identify handlers and the scheduled
// frame work. Null until matter_srv has constructed the service.
MatterSrv* matter_global_srv = nullptr;

namespace {

constexpr const char* TAG = MATTER_SRV_TAG;
constexpr uint32_t INITIALIZATION_TIMEOUT_MS = 5000;

// Only reports the delay. An Initialization frame that comes later is still handled and starts the
// server.
void on_initialization_timeout(chip::System::Layer* layer, void* context) {
    (void)layer;
    auto* srv = static_cast<MatterSrv*>(context);
    if (!srv->m_initialization_received)
        vesk_log_print_format(VeskLogLevelError, TAG, "Initialization failed: 0x%lx",
                              matter_srv_error_code(CHIP_ERROR_TIMEOUT));
}

}  // namespace

// Matter thread: providers installed, the server started, the other side told. A failure leaves
// the event loop running without a server; the next Initialization or Reset frame tries again.
void matter_srv_start_server(MatterSrv* srv) {
    const MatterProviders& providers = matter_providers();
    chip::DeviceLayer::SetDeviceInfoProvider(providers.device_info);
    chip::DeviceLayer::SetDeviceInstanceInfoProvider(providers.device_instance_info);
    chip::DeviceLayer::SetCommissionableDataProvider(providers.commissionable_data);
    chip::Credentials::SetDeviceAttestationCredentialsProvider(providers.attestation);

    chip::CommonCaseDeviceServerInitParams& params = srv->m_server_init_params;
    CHIP_ERROR err = CHIP_NO_ERROR;
    // Done once: the flag outlives matter_srv_stop_server, so a start after a Reset reuses the
    // same parameters. If the preparation fails the flag stays false, and the next start repeats
    // it.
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
                              matter_srv_error_code(err));
        return;
    }
    // Registration waits until Init has succeeded. A failed start therefore leaves no handler or
    // delegate behind, which matters because matter_srv_stop_server returns early when the server
    // is not marked started.
    providers.device_info->SetStorageDelegate(&server.GetPersistentStorage());
    (void)chip::DeviceLayer::PlatformMgr().AddEventHandler(matter_device_event,
                                                           reinterpret_cast<intptr_t>(srv));
    (void)server.GetFabricTable().AddFabricDelegate(&srv->m_fabric_delegate);
    // Has to be set before the DNS-SD call below, which does nothing while the flag is false.
    srv->m_server_started = true;
    srv->m_commissioning = false;
    matter_srv_restart_dnssd_now(srv);

    // The switch state and fabric count are sent ahead of BackendReady, so the ready message
    // follows the state it relies on.
    matter_send_current_state();
    matter_send_fabric_count_update();
    matter_send_empty_frame(MatterIntercomFrameTypeBackendReady);
}

void matter_srv_stop_server(MatterSrv* srv) {
    // A Reset stops the server without checking whether it runs, so a stop with nothing started
    // must be harmless.
    if (!srv->m_server_started)
        return;
    chip::Server& server = chip::Server::GetInstance();
    server.GetFabricTable().RemoveFabricDelegate(&srv->m_fabric_delegate);
    // The same function and argument as at registration, since the pair identifies the handler to
    // remove. A leftover entry would make each event run twice after the next start.
    chip::DeviceLayer::PlatformMgr().RemoveEventHandler(matter_device_event,
                                                        reinterpret_cast<intptr_t>(srv));
    server.Shutdown();
    srv->m_server_started = false;
    srv->m_commissioning = false;
}

// The reset semaphore starts empty and holds at most one count, so several Resets sent before the
// erase lead to a single one.
MatterSrv::MatterSrv()
    : m_status_lights(static_cast<StatusLights*>(vesk_record_open(RECORD_STATUS_LIGHTS))),
      m_reset_requested(vesk_semaphore_alloc(1, 0)),
      m_initialization_lock(vesk_mutex_alloc(VeskMutexTypeNormal)),
      m_identify(MATTER_LIGHT_ENDPOINT, matter_start_blinking, matter_stop_blinking,
                 Identify::IdentifyTypeEnum::kVisibleIndicator, nullptr,
                 Identify::EffectIdentifierEnum::kBlink, Identify::EffectVariantEnum::kDefault),
      m_udp(chip::DeviceLayer::PlatformMgr()) {}

// On false, m_stack_running has not been set, so the frame handler accepts nothing but a Reset.
bool MatterSrv::init() {
    CHIP_ERROR err = chip::Platform::MemoryInit();
    if (err == CHIP_NO_ERROR)
        err = chip::DeviceLayer::PlatformMgr().InitChipStack();
    if (err != CHIP_NO_ERROR) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Early initialization failed: 0x%lx",
                              matter_srv_error_code(err));
        return false;
    }
    // Lets matter_restart_dnssd recognise calls made on the Matter thread; this same thread later
    // runs the event loop.
    m_thread = vesk_thread_get_current_id();
    return true;
}

// The Initialization frame is awaited on the event loop, not by blocking here: it arrives as
// Matter-thread work like every frame, and the stack lock stays free meanwhile.
void MatterSrv::init_internal() {
    // Frames become work from the channel's first frame on; the loop takes them once it runs.
    m_stack_running.store(true);
    // Already open if an earlier start failed, with the same handler and context, so it is not
    // opened again.
    if (m_intercom_ch == nullptr) {
        auto* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
        m_intercom_ch =
            intercom_channel_open(intercom, IntercomChannelIdMatter, matter_handle_frame, this);
        matter_set_channel(m_intercom_ch);
    }
    // The stack lock is taken before lwIP's core lock, the order event handlers also follow when
    // they look up the Wi-Fi interface. Reversing it here could deadlock.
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
    // Cleared before the shutdown so that the receive thread stops scheduling work on a stack that
    // is going away.
    m_stack_running.store(false);
    chip::DeviceLayer::PlatformMgr().Shutdown();
    // Parks the thread instead of letting the service entry return.
    vesk_thread_suspend(vesk_thread_get_current_id());
}

namespace {

// The stack could not start (for example, its storage cannot be read): the channel opens so that
// the other side's Reset can erase the Matter storage, and the start is tried again.
void wait_for_reset_and_erase(MatterSrv* srv) {
    if (srv->m_intercom_ch == nullptr) {
        auto* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
        srv->m_intercom_ch =
            intercom_channel_open(intercom, IntercomChannelIdMatter, matter_handle_frame, srv);
        matter_set_channel(srv->m_intercom_ch);
    }
    // Released by matter_handle_frame on the receive thread when a Reset arrives.
    vesk_check(vesk_semaphore_acquire(srv->m_reset_requested, VeskWaitForever) == VeskStatusOk);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Erasing the Matter storage, then starting again");
    // Both stores are erased even if the first fails. A failure is only logged: the caller retries
    // the start regardless, and comes back here for another Reset if that fails too.
    const CHIP_ERROR config = chip::DeviceLayer::Internal::SilabsConfig::FactoryResetConfig();
    const CHIP_ERROR kvs =
        chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
    if (config != CHIP_NO_ERROR || kvs != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelError, TAG, "Erase failed: 0x%lx 0x%lx",
                              matter_srv_error_code(config), matter_srv_error_code(kvs));
}

}  // namespace

void matter_restart_dnssd(void) {
    MatterSrv* srv = matter_global_srv;
    if (srv == nullptr)
        return;  // no stack yet: its start advertises
    // Already where the event would go, whose queue may be full.
    if (srv->m_thread == vesk_thread_get_current_id()) {
        matter_srv_restart_dnssd_now(srv);
        return;
    }
    // Arrives at matter_srv_restart_dnssd_now through matter_device_event, which is registered
    // only while the server runs. A request made before then is not lost, as starting the server
    // advertises anyway.
    chip::DeviceLayer::ChipDeviceEvent event;
    event.Type = chip::DeviceLayer::DeviceEventType::kDnssdRestartNeeded;
    const CHIP_ERROR err = chip::DeviceLayer::PlatformMgr().PostEvent(&event);
    if (err != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelError, TAG, "DNS-SD restart not posted: 0x%lx",
                              matter_srv_error_code(err));
}

int32_t matter_srv(void* context) {
    (void)context;
    // Comes before the constructor, which already passes PlatformMgr() to the UDP endpoint
    // manager.
    chip::DeviceLayer::PlatformManagerImpl::Install();
    auto* srv = new MatterSrv();
    matter_global_srv = srv;
    while (!srv->init())
        wait_for_reset_and_erase(srv);
    srv->run();
    srv->deinit();
    return 0;
}
