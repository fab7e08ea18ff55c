// The device's connectivity for the Matter stack: the Wi-Fi station's link state from the hub of
// record "wifi", turned into the stack's connectivity events, and DNS-SD advertising renewed
// whenever the IPv6 side changes or a restart of it is asked for.
#pragma once

#include <atomic>

#include "chip/platform/configuration.h"
#include "core/pubsub.h"

struct Network;

namespace chip::DeviceLayer {

class ConnectivityManagerImpl final : public ConnectivityManager {
  public:
    bool IsWiFiStationConnected() override { return mIsConnected.load(); }

    static ConnectivityManagerImpl sInstance;

  protected:
    // Once; opens "network" and "wifi" (waiting for them) and follows the Wi-Fi hub.
    CHIP_ERROR _Init() override;
    void _Shutdown() override;
    // Matter thread.
    void _OnPlatformEvent(const ChipDeviceEvent* event) override;

  private:
    // The Wi-Fi service's thread: one WifiBackendState byte.
    static void WifiEvent(const void* message, void* context);

    Network* mNetwork = nullptr;
    VeskPubSub* mWifiPubSub = nullptr;
    VeskPubSubSubscription* mPubSubSub = nullptr;
    std::atomic<bool> mIsConnected{false};
    bool mIsInitialized = false;
};

inline ConnectivityManagerImpl& ConnectivityMgrImpl() {
    return ConnectivityManagerImpl::sInstance;
}

}  // namespace chip::DeviceLayer
