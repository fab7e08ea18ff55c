#pragma once

// The Matter service's private parts, shared by its files: the service object, the start and stop
// of the server, DNS-SD, and the handlers the service installs. Matter thread unless stated.

#include <stdint.h>

#include <atomic>

#include "applications/services/intercom/intercom.h"
#include "applications/services/matter/matter_frame.h"
#include "applications/services/status_lights/status_lights.h"
#include "chip/app/clusters/clusters.h"
#include "chip/app/server.h"
#include "chip/platform/lwip/dnssd_lwip.h"
#include "chip/platform/lwip/udp_endpoint_lwip.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "lwip/netif.h"

inline constexpr const char* MATTER_SRV_TAG = "MatterSrv";
inline constexpr chip::EndpointId MATTER_LIGHT_ENDPOINT = 1;

inline unsigned long matter_srv_error_code(CHIP_ERROR err) {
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
    // The newest Initialization frame from the receive thread, and whether its work is queued.
    VeskMutex* m_initialization_lock;
    MatterIntercomInitializationFrame m_initialization_pending = {};  // m_initialization_lock
    bool m_initialization_posted = false;                             // m_initialization_lock
    chip::CommonCaseDeviceServerInitParams m_server_init_params;
    OnpFabricTableDelegate m_fabric_delegate;
    Identify m_identify;
    chip::Inet::UDPEndPointImplLwIP m_udp;  // the operational port on the local IP stack
    chip::Dnssd::AdvertiserLwIP m_advertiser;
    netif_ext_callback_t m_netif_callback = {};  // IPv6 address changes (lwIP's thread)
    VeskThreadId m_thread = nullptr;             // the Matter thread, once the stack runs
    std::atomic<bool> m_stack_running{false};    // the event loop takes frames as work

    // Matter thread only, stack lock held:
    MatterIntercomInitializationFrame m_initialization_applied = {};  // the one being applied
    bool m_initialization_received = false;  // the first Initialization frame arrived
    bool m_server_started = false;           // the server answers; BackendReady sent
    bool m_resources_ready = false;          // storage, keystore and access control set up
    bool m_advertiser_ready = false;         // DNS-SD runs on the Wi-Fi interface
    // A PASE session opened a commissioning that has not yet ended in Complete or Failed.
    bool m_commissioning = false;
};

// The one service, for callbacks that carry no context.
extern MatterSrv* matter_global_srv;

// Providers installed, the server started on the local IP stack, the other side told (state,
// fabric count, BackendReady). A failure is logged and leaves the loop running without a server.
void matter_srv_start_server(MatterSrv* srv);
// The server stops (peers are told their sessions are closed); the handlers go with it.
void matter_srv_stop_server(MatterSrv* srv);

// The DNS-SD responder on the Wi-Fi interface once it is up, then the server's services again.
void matter_srv_restart_dnssd_now(MatterSrv* srv);
// lwIP's thread, core lock held: address and state changes of the interfaces.
void matter_netif_changed(struct netif* nif, netif_nsc_reason_t reason,
                          const netif_ext_callback_args_t* args);
void matter_device_event(const chip::DeviceLayer::ChipDeviceEvent* event, intptr_t arg);

// Receive callback of the Matter channel, on the link's receive thread.
void matter_handle_frame(const uint8_t* data, size_t data_size, void* context);
