// The connectivity manager on the Wi-Fi hub: each link change reaches the stack as its four
// events, in order, on the Matter thread; only Connected counts as connected.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/wifi/wifi.h"
#include "chip/platform/configuration.h"
#include "chip/platform/platform_manager.h"
#include "onp_fixture.h"

using namespace chip;
using namespace chip::DeviceLayer;

namespace {

// Publishes Wi-Fi states and compares the platform events that follow with two expected lists, one
// for the link coming up and one for it going down. Collect, registered as an event handler,
// appends to gSeen and keeps in gOnLoop whether the stack lock was held at each call.
// AfterPublishing empties gSeen, publishes one state and returns a copy. It touches the list only
// on the Matter thread, so the list has no mutex of its own.
struct Seen {
    uint16_t type;
    int value;  // the change, the IPv6 change or the address change; 0 for the restart
};
std::vector<Seen> gSeen;
bool gOnLoop = true;

void Collect(const ChipDeviceEvent* event, intptr_t) {
    // Once false it stays false, so a single check at the end of the test covers each call.
    gOnLoop &= PlatformMgr().IsChipStackLockedByCurrentThread();
    switch (event->Type) {
        case DeviceEventType::kWiFiConnectivityChange:
            gSeen.push_back({event->Type, event->WiFiConnectivityChange.Result});
            break;
        case DeviceEventType::kInternetConnectivityChange:
            // Seen has room for the IPv6 change alone, so the IPv4 half is checked here.
            EXPECT_EQ(event->InternetConnectivityChange.IPv4, kConnectivity_NoChange);
            gSeen.push_back({event->Type, event->InternetConnectivityChange.IPv6});
            break;
        case DeviceEventType::kInterfaceIpAddressChanged:
            gSeen.push_back({event->Type, static_cast<int>(event->InterfaceIpAddressChanged.Type)});
            break;
        case DeviceEventType::kDnssdRestartNeeded:
            gSeen.push_back({event->Type, 0});
            break;
        default:
            break;
    }
}

std::vector<Seen> AfterPublishing(uint8_t state) {
    onp_test::on_matter_thread([] { gSeen.clear(); });
    onp_test::publish_wifi_state(state);
    // This empty round gives work queued by the publishing its turn, so that events posted by that
    // work are queued ahead of the copy below.
    onp_test::on_matter_thread([] {});
    std::vector<Seen> seen;
    onp_test::on_matter_thread([&] { seen = gSeen; });
    return seen;
}

// Lets EXPECT_EQ compare whole vectors, so a missing, extra or misplaced event fails as well.
bool operator==(const Seen& a, const Seen& b) {
    return a.type == b.type && a.value == b.value;
}

TEST(ConnectivityTest, WifiChangesBecomeTheStacksEventsInOrder) {
    onp_test::start();
    onp_test::with_stack_lock(
        [] { ASSERT_EQ(PlatformMgr().AddEventHandler(Collect), CHIP_NO_ERROR); });
    const std::vector<Seen> up{
        {DeviceEventType::kWiFiConnectivityChange, kConnectivity_Established},
        {DeviceEventType::kInternetConnectivityChange, kConnectivity_Established},
        {DeviceEventType::kInterfaceIpAddressChanged,
         static_cast<int>(InterfaceIpChangeType::kIpV6_Assigned)},
        {DeviceEventType::kDnssdRestartNeeded, 0},
    };
    const std::vector<Seen> down{
        {DeviceEventType::kWiFiConnectivityChange, kConnectivity_Lost},
        {DeviceEventType::kInternetConnectivityChange, kConnectivity_Lost},
        {DeviceEventType::kInterfaceIpAddressChanged,
         static_cast<int>(InterfaceIpChangeType::kIpV6_Lost)},
        {DeviceEventType::kDnssdRestartNeeded, 0},
    };
    EXPECT_EQ(AfterPublishing(WifiBackendStateConnected), up);
    EXPECT_TRUE(GetConnectivityManager()->IsWiFiStationConnected());
    EXPECT_EQ(AfterPublishing(WifiBackendStateReconnecting), down);
    EXPECT_FALSE(GetConnectivityManager()->IsWiFiStationConnected());
    // The link comes up again so that Disconnected, like Reconnecting, is seen to end a live
    // connection.
    EXPECT_EQ(AfterPublishing(WifiBackendStateConnected), up);
    EXPECT_EQ(AfterPublishing(WifiBackendStateDisconnected), down);
    EXPECT_TRUE(gOnLoop);
    // Left registered, Collect would go on recording during later tests of the process.
    onp_test::with_stack_lock([] { PlatformMgr().RemoveEventHandler(Collect); });
}

}  // namespace
