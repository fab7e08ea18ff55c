// The network processor's identity: its firmware version and its MAC addresses. Both answer at
// any time, from any task; neither blocks.
#ifndef SL_WIFI_DEVICE_H
#define SL_WIFI_DEVICE_H

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Interface selectors (bit sets): the client (station) role, the 2.4 GHz band, both.
typedef uint32_t sl_wifi_interface_t;
#define SL_WIFI_CLIENT_INTERFACE ((sl_wifi_interface_t)1u)
#define SL_WIFI_2_4GHZ_INTERFACE ((sl_wifi_interface_t)4u)
#define SL_WIFI_CLIENT_2_4GHZ_INTERFACE (SL_WIFI_CLIENT_INTERFACE | SL_WIFI_2_4GHZ_INTERFACE)

/// Six MAC bytes in transmission order.
typedef struct {
    uint8_t octet[6];
} sl_mac_address_t;

typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
} sl_wifi_firmware_version_t;

/// The station MAC of a client interface; SL_STATUS_INVALID_PARAMETER for another interface or a
/// null pointer.
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);
/// The processor's firmware version; SL_STATUS_NULL_POINTER for a null pointer.
sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);

#ifdef __cplusplus
}
#endif

#endif
