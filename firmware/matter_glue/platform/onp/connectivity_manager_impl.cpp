/*
 * Turns messages of the Wi-Fi hub into stack events and restarts DNS-SD advertising when the stack
 * hands such events back. WifiEvent runs on the publisher's thread, stores the link state in an
 * atomic and posts four events in a fixed order; _OnPlatformEvent handles them later on the Matter
 * thread. _Init and _Shutdown bracket the subscription, and release records in the opposite order
 * to opening them.
 */
#include "matter_glue/platform/onp/connectivity_manager_impl.h"

#include "applications/services/network/network.h"
#include "applications/services/wifi/wifi.h"
#include "chip/app/dnssd_server.h"
#include "chip/app/server.h"
#include "chip/core/logging.h"
#include "core/kernel.h"
#include "core/record.h"

namespace chip::DeviceLayer {

ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

namespace {

// 50 tries with 10 ms after each give an event up after about 500 ms. WifiEvent posts four, so a
// queue that stays full holds its thread for about 2 seconds.
constexpr int kPostAttempts = 50;
constexpr uint32_t kPostRetryMs = 10;

// Posted without the stack lock: the loop needs that lock to drain the queue, so a full queue
// is waited out here instead of stopping the firmware.
void PostWithRetry(const ChipDeviceEvent& event) {
    for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
        if (PlatformMgr().PostEvent(&event) == CHIP_NO_ERROR)
            return;
        vesk_delay_ms(kPostRetryMs);
    }
    ChipLogError(DeviceLayer, "Connectivity event %u dropped: the event queue stays full",
                 event.Type);
}

}  // namespace

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    // A repeated call opens nothing again, so _Shutdown has one subscription and one opening of
    // each record to undo.
    if (mIsInitialized)
        return CHIP_NO_ERROR;
    mNetwork = static_cast<Network*>(vesk_record_open(RECORD_NETWORK));
    // Acts on the calling thread, so _Shutdown, with its matching deinit, belongs on the same
    // thread as _Init.
    network_init_current_thread(mNetwork);
    mWifiPubSub = static_cast<VeskPubSub*>(vesk_record_open(RECORD_WIFI));
    // Cleared before subscribing: from then on WifiEvent may store true from its own thread, and a
    // later clear would wipe that out.
    mIsConnected.store(false);
    mPubSubSub = vesk_pubsub_subscribe(mWifiPubSub, WifiEvent, this);
    mIsInitialized = true;
    return CHIP_NO_ERROR;
}

void ConnectivityManagerImpl::_Shutdown() {
    if (!mIsInitialized)
        return;
    // The subscription ends while the hub's record is still open; closing the record first would
    // leave it attached to a hub no longer held.
    vesk_pubsub_unsubscribe(mWifiPubSub, mPubSubSub);
    mPubSubSub = nullptr;
    vesk_record_close(RECORD_WIFI);
    mWifiPubSub = nullptr;
    network_deinit_current_thread(mNetwork);
    vesk_record_close(RECORD_NETWORK);
    mNetwork = nullptr;
    mIsInitialized = false;
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    ChipLogDetail(DeviceLayer, "Platform event of type %hu", event->Type);
    const bool readvertise =
        event->Type == DeviceEventType::kDnssdRestartNeeded ||
        (event->Type == DeviceEventType::kInterfaceIpAddressChanged &&
         event->InterfaceIpAddressChanged.Type == InterfaceIpChangeType::kIpV6_Assigned);
    // On connecting, both the address event and the restart event pass the test above; on a loss
    // only the restart event does.
    if (readvertise && Server::GetInstance().IsInitialized())
        (void)app::DnssdServer::Instance().StartServer();
}

void ConnectivityManagerImpl::WifiEvent(const void* message, void* context) {
    auto* self = static_cast<ConnectivityManagerImpl*>(context);
    const auto state = *static_cast<const uint8_t*>(message);
    // Every state but Connected counts as a loss. The previous state is not compared, so a
    // repeated state posts all four events again.
    const bool connected = state == WifiBackendStateConnected;
    ChipLogDetail(DeviceLayer, "ConnectivityManagerImpl::WifiEvent(%d)", state);
    // Stored before posting, so a handler of these events that asks IsWiFiStationConnected sees
    // this state or a newer one.
    self->mIsConnected.store(connected);

    const ConnectivityChange change = connected ? kConnectivity_Established : kConnectivity_Lost;
    ChipDeviceEvent event;
    event.Type = DeviceEventType::kWiFiConnectivityChange;
    event.WiFiConnectivityChange.Result = change;
    PostWithRetry(event);
    // Reset so that nothing of the previous event's payload is carried into the next.
    event = ChipDeviceEvent();
    event.Type = DeviceEventType::kInternetConnectivityChange;
    event.InternetConnectivityChange.IPv4 = kConnectivity_NoChange;
    // The link state stands in for IPv6 connectivity; no address is looked up here.
    event.InternetConnectivityChange.IPv6 = change;
    PostWithRetry(event);
    event = ChipDeviceEvent();
    event.Type = DeviceEventType::kInterfaceIpAddressChanged;
    event.InterfaceIpAddressChanged.Type =
        connected ? InterfaceIpChangeType::kIpV6_Assigned : InterfaceIpChangeType::kIpV6_Lost;
    PostWithRetry(event);
    event = ChipDeviceEvent();
    event.Type = DeviceEventType::kDnssdRestartNeeded;
    PostWithRetry(event);
}

}  // namespace chip::DeviceLayer
