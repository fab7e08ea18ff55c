// The kit's network manager: it boots the processor for an interface, keeps station profiles and
// credentials, and brings interfaces up and down through the firmware's station operations
// (declared at the end, supplied by the firmware). Calls block the calling task.
#ifndef SL_NET_H
#define SL_NET_H

#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t sl_net_interface_t;
#define SL_NET_WIFI_CLIENT_1_INTERFACE ((sl_net_interface_t)8u)
#define SL_NET_WIFI_AP_1_INTERFACE ((sl_net_interface_t)16u)

typedef uint32_t sl_net_profile_id_t;
#define SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID ((sl_net_profile_id_t)0u)

typedef uint32_t sl_net_credential_id_t;
#define SL_NET_NO_CREDENTIAL_ID ((sl_net_credential_id_t)0u)
#define SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID ((sl_net_credential_id_t)1u)

typedef enum {
    SL_NET_WIFI_PSK = 1,  // a passphrase (8..63 characters) or a 64-digit hex key
} sl_net_credential_type_t;

typedef struct {
    sl_wifi_client_configuration_t config;
} sl_net_wifi_client_profile_t;

/// Boots the processor for interface through the interface's init operation.
sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration,
                        void* network_context, sl_wifi_event_handler_t event_handler);

/// Stores a profile (a copy). SL_STATUS_INVALID_PARAMETER for another interface, a profile id
/// other than 0 or a null profile.
sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               const sl_net_wifi_client_profile_t* profile);
/// Reads a stored profile back; SL_STATUS_NOT_AVAILABLE when none is stored.
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                               sl_net_wifi_client_profile_t* profile);
/// Stores a credential in the processor (the key never leaves it again). Up to 64 bytes.
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length);

/// The interface's up and down operations; SL_STATUS_NOT_SUPPORTED for an interface without one.
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);

// --- Supplied by the firmware ----------------------------------------------------------------

sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration,
                                    void* context, sl_wifi_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration,
                                void* context, sl_wifi_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);

#ifdef __cplusplus
}
#endif

#endif
