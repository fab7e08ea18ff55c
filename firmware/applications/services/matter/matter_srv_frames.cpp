#include <string.h>

#include "applications/services/matter/matter.h"
#include "applications/services/matter/matter_frame.h"
#include "applications/services/matter/matter_providers.h"
#include "applications/services/matter/matter_srv_i.h"
#include "chip/app/onboarding_codes.h"
#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "matter_glue/platform/onp/configuration_manager_impl.h"

namespace {

constexpr const char* TAG = MATTER_SRV_TAG;
constexpr chip::EndpointId LIGHT_ENDPOINT = MATTER_LIGHT_ENDPOINT;
constexpr chip::System::Clock::Seconds16 COMMISSIONING_WINDOW{900};
constexpr const char* WRONG_FRAME =
    "Wrong frame type, even though protocol version had been verified by Intercom";

// Held for a copy into or out of the Initialization slot, never while waiting for anything.
class InitializationLock {
  public:
    explicit InitializationLock(VeskMutex* mutex) : mutex_(mutex) {
        vesk_check(vesk_mutex_acquire(mutex_, VeskWaitForever) == VeskStatusOk);
    }
    ~InitializationLock() { vesk_check(vesk_mutex_release(mutex_) == VeskStatusOk); }
    InitializationLock(const InitializationLock&) = delete;
    InitializationLock& operator=(const InitializationLock&) = delete;

  private:
    VeskMutex* mutex_;
};

void handle_initialization(MatterSrv* srv, const MatterIntercomInitializationFrame& init) {
    const MatterProviders& providers = matter_providers();
    const CHIP_ERROR err = providers.set_certification_declaration(init.cd.data, init.cd.length);
    if (err != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Certification declaration not taken: 0x%lx",
                              matter_srv_error_code(err));
    providers.set_hardware_version(init.hardware_version_num, init.hardware_version_str);
    srv->m_initialization_received = true;
    if (!srv->m_server_started)
        matter_srv_start_server(srv);
}

void handle_switch_state(uint8_t state) {
    const chip::CommandId command = state == MatterSwitchStateOn ? 1 : 0;
    (void)OnOffServer::Instance().setOnOffValue(LIGHT_ENDPOINT, command, false);
}

void handle_startup_mode(uint8_t mode) {
    using chip::app::Clusters::StartUpOnOffEnum;
    namespace OnOff = chip::app::Clusters::OnOff::Attributes;
    switch (mode) {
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
    matter_srv_stop_server(srv);
    chip::DeviceLayer::ConfigurationManagerImpl::DoFactoryReset(0);
    if (srv->m_initialization_received)
        matter_srv_start_server(srv);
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
                                      "Commissioning window not opened: 0x%lx",
                                      matter_srv_error_code(err));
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

// Matter thread: the latest Initialization frame the receive thread left.
void initialization_work(intptr_t arg) {
    (void)arg;
    MatterSrv* srv = matter_global_srv;
    {
        InitializationLock lock(srv->m_initialization_lock);
        srv->m_initialization_applied = srv->m_initialization_pending;
        srv->m_initialization_posted = false;
    }
    handle_initialization(srv, srv->m_initialization_applied);
}

// Matter thread: one frame from the other side, its type and first payload byte in arg.
void frame_work(intptr_t arg) {
    MatterSrv* srv = matter_global_srv;
    const auto type = static_cast<uint8_t>(arg);
    const auto value = static_cast<uint8_t>(arg >> 8);
    const bool started = srv->m_server_started;
    switch (type) {
        case MatterIntercomFrameTypeSwitchState:
            if (started)
                handle_switch_state(value);
            break;
        case MatterIntercomFrameTypeSwitchStartupMode:
            if (started)
                handle_startup_mode(value);
            break;
        case MatterIntercomFrameTypeReset:
            handle_reset(srv);
            return;
        case MatterIntercomFrameTypeCommission:
            handle_commission(srv);
            return;
        default:
            return;  // parsing lets no other type through
    }
    if (!started)
        vesk_log_print_format(VeskLogLevelWarn, TAG, "No Matter server: frame %u not acted on",
                              unsigned{type});
}

// Receive thread. The frame's data waits in one slot, the newest winning, so that no burst of
// frames can take the heap or the queue; only the first of a burst is queued.
CHIP_ERROR post_initialization(MatterSrv* srv, const MatterIntercomInitializationFrame& init) {
    bool post;
    {
        InitializationLock lock(srv->m_initialization_lock);
        srv->m_initialization_pending = init;
        post = !srv->m_initialization_posted;
        srv->m_initialization_posted = true;
    }
    if (!post)
        return CHIP_NO_ERROR;
    const CHIP_ERROR err = chip::DeviceLayer::PlatformMgr().ScheduleWork(initialization_work, 0);
    if (err != CHIP_NO_ERROR) {
        InitializationLock lock(srv->m_initialization_lock);
        srv->m_initialization_posted = false;
    }
    return err;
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

}  // namespace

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
    CHIP_ERROR err;
    if (parsed.type == MatterIntercomFrameTypeInitialization) {
        err = post_initialization(srv, parsed.payload.initialization);
    } else {
        // The other frames carry at most one byte: they travel in the work's argument.
        const intptr_t arg = parsed.type | intptr_t{parsed.payload.bytes[0]} << 8;
        err = chip::DeviceLayer::PlatformMgr().ScheduleWork(frame_work, arg);
    }
    if (err != CHIP_NO_ERROR)
        vesk_log_print_format(VeskLogLevelError, TAG, "Matter queue full: %s dropped",
                              FRAME_LOGS[parsed.type]);
}
