// Events of the device layer: the stack's internal ones (work, lambdas, wake-ups) and the
// public ones that applications register for. One event fits a 40-byte queue slot.
#pragma once

#include <cstdint>

#include "chip/transport/message_header.h"

namespace chip::DeviceLayer {

using AsyncWorkFunct = void (*)(intptr_t arg);

namespace DeviceEventType {

// Values below 0x8000 are internal to the stack; those from 0x8000 up are public.
enum : uint16_t {
    kNoOp = 1,
    kCallWorkFunct = 2,
    kChipLambdaEvent = 3,

    // Marks the start of the public range and shares its value with kWiFiConnectivityChange, so
    // one switch cannot have a case for both.
    kRange_Public = 0x8000,
    kWiFiConnectivityChange = 0x8000,
    kThreadConnectivityChange = 0x8001,
    kInternetConnectivityChange = 0x8002,
    kServiceConnectivityChange = 0x8003,
    kServiceProvisioningChange = 0x8004,
    kTimeSyncChange = 0x8005,
    kCHIPoBLEConnectionEstablished = 0x8006,
    kCHIPoBLEConnectionClosed = 0x8007,
    kCloseAllBleConnections = 0x8008,
    kWiFiDeviceAvailable = 0x8009,
    kOperationalNetworkStarted = 0x800A,
    kThreadStateChange = 0x800B,
    kThreadInterfaceStateChange = 0x800C,
    kCHIPoBLEAdvertisingChange = 0x800D,
    kInterfaceIpAddressChanged = 0x800E,
    kCommissioningComplete = 0x800F,
    kFailSafeTimerExpired = 0x8010,
    kOperationalNetworkEnabled = 0x8011,
    kDnssdInitialized = 0x8012,
    kDnssdRestartNeeded = 0x8013,
    kBindingsChangedViaCluster = 0x8014,
    kOtaStateChanged = 0x8015,
    kServerReady = 0x8016,
    kChipMsgSentEvent = 0x8017,
    kSecureSessionEstablished = 0x8018,
    kCommissioningWindowStatusChanged = 0x8019,
};

// The bound is inclusive: 0x8000 is public, while kChipLambdaEvent (3) is not.
constexpr bool IsPublic(uint16_t type) {
    return type >= kRange_Public;
}

}  // namespace DeviceEventType

// The one-byte underlying type keeps the event payloads small; it is signed because a loss is -1.
enum ConnectivityChange : int8_t {
    kConnectivity_Lost = -1,
    kConnectivity_NoChange = 0,
    kConnectivity_Established = 1,
};

enum class InterfaceIpChangeType : uint8_t {
    kIpV4_Assigned = 0,
    kIpV4_Lost = 1,
    kIpV6_Assigned = 2,
    kIpV6_Lost = 3,
};

// Type tells which union member is valid. The sender must set both to match, and a receiver must
// check Type before it reads a payload.
struct ChipDeviceEvent {
    // The default 0 matches no listed event, since the internal ones start at 1.
    uint16_t Type = 0;
    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunct;
        // The system layer's scheduled work: Function(Context) on the stack's thread.
        struct {
            void (*Function)(void* context);
            void* Context;
        } LambdaEvent;
        struct {
            ConnectivityChange Result;
        } WiFiConnectivityChange;
        // The two families are reported separately, so one can be established while the other
        // carries kConnectivity_NoChange.
        struct {
            ConnectivityChange IPv4;
            ConnectivityChange IPv6;
        } InternetConnectivityChange;
        struct {
            // Tells which address family changed and how; it is distinct from the event's outer
            // Type.
            InterfaceIpChangeType Type;
        } InterfaceIpAddressChanged;
        struct {
            NodeId nodeId;
            FabricIndex fabricIndex;
        } CommissioningComplete;
        struct {
            FabricIndex fabricIndex;
            bool addNocCommandHasBeenInvoked;
            bool updateNocCommandHasBeenInvoked;
        } FailSafeTimerExpired;
        struct {
            NodeId PeerNodeId;
            // The type is qualified because the member has the same name and would otherwise
            // change what that name means inside the struct.
            chip::FabricIndex FabricIndex;
            uint8_t SecureSessionType;  // 1 PASE, 2 CASE
            uint8_t TransportType;
            uint16_t LocalSessionId;
        } SecureSessionEstablished;
        struct {
            bool open;
        } CommissioningWindowStatusChanged;
    };
    // Only one union member can be initialized, so a new event starts with a null work function;
    // any other payload has to be filled in after construction.
    ChipDeviceEvent() : CallWorkFunct{nullptr, 0} {}
};

// The union is as big as its largest member, so one wide payload enlarges every event and can
// break this limit.
static_assert(sizeof(ChipDeviceEvent) <= 40, "a device event must fit its 40-byte queue slot");

}  // namespace chip::DeviceLayer
