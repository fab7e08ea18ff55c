// Types of the network processor's Wi-Fi interface shared by the station calls, the network
// manager and the boot configuration.
#ifndef SL_WIFI_TYPES_H
#define SL_WIFI_TYPES_H

#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Processor statuses of the Wi-Fi calls beyond the common ones.
#define SL_STATUS_SI91X_SCAN_NOT_POSSIBLE ((sl_status_t)0x10002)
#define SL_STATUS_SI91X_NO_AP_FOUND ((sl_status_t)0x10003)
#define SL_STATUS_SI91X_AUTHENTICATION_FAILED ((sl_status_t)0x10008)
#define SL_STATUS_SI91X_NOT_CONNECTED ((sl_status_t)0x10021)
#define SL_STATUS_SI91X_HANDSHAKE_FAILED ((sl_status_t)0x10028)

/// Security of a network as the processor names it.
typedef enum {
    SL_WIFI_OPEN = 0,
    SL_WIFI_WPA = 1,
    SL_WIFI_WPA2 = 2,
    SL_WIFI_WEP = 3,
    SL_WIFI_WPA_ENTERPRISE = 4,
    SL_WIFI_WPA2_ENTERPRISE = 5,
    SL_WIFI_WPA_WPA2_MIXED = 6,
    SL_WIFI_WPA3 = 7,
    SL_WIFI_WPA3_TRANSITION = 8,
    SL_WIFI_WPA3_ENTERPRISE = 9,
    SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
} sl_wifi_security_t;

/// A network name: length bytes of value, not terminated.
typedef struct {
    uint8_t value[32];
    uint8_t length;
} sl_wifi_ssid_t;

/// What the station joins: the network, its security and the credential slot holding its key.
typedef struct {
    sl_wifi_ssid_t ssid;
    uint8_t bssid[6];             // all zero: any access point of the network
    uint16_t channel;             // 0: any
    sl_wifi_security_t security;  // what the station asks for
    uint32_t credential_id;       // slot set with sl_net_set_credential; 0 for an open network
} sl_wifi_client_configuration_t;

#ifdef __cplusplus
}
#endif

#endif
