#pragma once

// The Wi-Fi station service: the other side scans, joins and leaves networks on the "Wifi"
// channel; Ethernet frames cross on "WifiData", IPv6 terminating in the local stack. Every change
// of the three-state link view is published on the hub of record "wifi".

#include <stdint.h>

#define RECORD_WIFI "wifi"

// The link as the service sees it; the hub's message points to this one byte.
typedef enum : uint8_t {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,  // the access point was lost; the processor tries again
} WifiBackendState;

// Service entry of "WifiSrv": allocates the service, starts the processor and runs the event loop
// for ever. Waits for records "network" and "intercom", and for the link, before record "wifi"
// exists.
int32_t wifi_srv(void* context);
