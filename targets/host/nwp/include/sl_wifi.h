// The network processor's Wi-Fi station: scans, association, link information, raw data frames
// and the event callbacks. Calls block the calling task until the processor answers (none may be
// made from an interrupt); callbacks run on the kit thread, one at a time.
#ifndef SL_WIFI_H
#define SL_WIFI_H

#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi_device.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- Events ---------------------------------------------------------------------------------

/// An event identifier: its group's code in the low bits, SL_WIFI_EVENT_FAIL_INDICATION set when
/// the event reports a failure (the data then starts with the 32-bit status).
typedef uint64_t sl_wifi_event_t;
#define SL_WIFI_EVENT_FAIL_INDICATION ((sl_wifi_event_t)1u << 31)
/// A scan ended; the results wait in the processor's store (sl_wifi_get_stored_scan_results).
#define SL_WIFI_SCAN_RESULT_EVENT ((sl_wifi_event_t)0)
/// The station's module state changed; the data is one sl_wifi_module_state_stats_response_t.
#define SL_WIFI_STATS_MODULE_STATE_EVENT ((sl_wifi_event_t)0x50004)

typedef enum {
    SL_WIFI_SCAN_RESULT_EVENTS = 0,
    SL_WIFI_STATS_RESPONSE_EVENTS = 4,
} sl_wifi_event_group_t;

/// Runs on the kit thread; data (data_length bytes) lives only for the call. The return value is
/// the handler's verdict (1 when it saw a failure) and is not acted on by the processor.
typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event, void* data,
                                                   uint32_t data_length, void* arg);

/// Module-state report. state_code's high nibble is the group (0x00 scanning, 0x80 associated,
/// 0x90 unassociated), reason_code the cause within it.
typedef struct __attribute__((packed)) {
    uint32_t timestamp;  // processor milliseconds
    uint8_t state_code;
    uint8_t reason_code;
    uint8_t channel;
    uint8_t rssi;  // magnitude of the signal in dBm (45 means -45 dBm)
    uint8_t bssid[6];
} sl_wifi_module_state_stats_response_t;

/// Module-state groups and reasons the processor reports.
enum {
    SL_WIFI_MODULE_STATE_SCANNING = 0x00,
    SL_WIFI_MODULE_STATE_ASSOCIATED = 0x80,
    SL_WIFI_MODULE_STATE_UNASSOCIATED = 0x90,
    SL_WIFI_MODULE_REASON_NONE = 0,
    SL_WIFI_MODULE_REASON_NO_RESPONSE = 1,
    SL_WIFI_MODULE_REASON_DEAUTHENTICATED = 2,  // group 0x00: forcefully; 0x90: key refused
    SL_WIFI_MODULE_REASON_AP_NOT_FOUND = 3,
    SL_WIFI_MODULE_REASON_USER_DISCONNECT = 6,
};

/// Installs the callback of one event group (replacing an earlier one). Any task.
sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t function,
                                  void* context);

// --- Start-up -------------------------------------------------------------------------------

typedef struct {
    uint32_t max_retry_attempts;   // re-association tries after a loss; all ones: no limit
    uint32_t scan_interval;        // seconds between re-association tries
    uint32_t beacon_missed_count;  // missed beacons that count as a lost access point
    uint32_t first_time_retry_enable;
} sl_wifi_advanced_client_configuration_t;

sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration);

// --- Scan -----------------------------------------------------------------------------------

typedef enum {
    SL_WIFI_SCAN_TYPE_ACTIVE = 0,
    SL_WIFI_SCAN_TYPE_PASSIVE = 1,
    SL_WIFI_SCAN_TYPE_EXTENDED = 2,  // results kept in the processor's store, read afterwards
} sl_wifi_scan_type_t;

typedef struct {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint32_t periodic_scan_interval;
    uint32_t channel_bitmap_2g4;  // bit n-1: channel n
} sl_wifi_scan_configuration_t;

/// Every 2.4 GHz channel, active scan.
extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

/// Starts a scan of the 2.4 GHz client interface. SL_STATUS_IN_PROGRESS: the result follows as
/// SL_WIFI_SCAN_RESULT_EVENT. SL_STATUS_SI91X_SCAN_NOT_POSSIBLE while a scan or an association
/// runs; SL_STATUS_NOT_INITIALIZED before sl_wifi_init; SL_STATUS_INVALID_PARAMETER otherwise.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);

typedef struct {
    uint8_t rf_channel;
    uint8_t security_mode;  // sl_wifi_security_t
    uint8_t rssi;           // magnitude in dBm (45 means -45 dBm)
    uint8_t network_type;   // 1: infrastructure
    uint8_t ssid[34];       // NUL-terminated
    uint8_t bssid[6];
} sl_wifi_extended_scan_result_t;

typedef struct {
    sl_wifi_extended_scan_result_t* scan_results;  // array_length entries, filled in
    uint16_t array_length;
    uint16_t* result_count;  // out: entries written
} sl_wifi_extended_scan_result_parameters_t;

/// Copies the last scan's results, strongest first, at most array_length of them.
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
/// Forgets the stored results.
void sli_wifi_flush_scan_results_database(void);

// --- Association ----------------------------------------------------------------------------

/// The boot configuration (sl_si91x_driver.h) and the default event handler of sl_net_init.
struct sl_wifi_device_configuration_s;
typedef sl_status_t (*sl_wifi_event_handler_t)(sl_wifi_event_t event, void* data,
                                               uint32_t data_length, void* arg);
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, void* data, uint32_t data_length,
                                          void* arg);
/// Boots the processor with configuration. SL_STATUS_ALREADY_INITIALIZED the second time.
sl_status_t sl_wifi_init(const struct sl_wifi_device_configuration_s* configuration, void* context,
                         sl_wifi_event_handler_t handler);

/// Associates and authenticates, waiting up to timeout_ms. SL_STATUS_SI91X_NO_AP_FOUND,
/// SL_STATUS_SI91X_AUTHENTICATION_FAILED (wrong key or security), SL_STATUS_TIMEOUT,
/// SL_STATUS_INVALID_STATE while associated. Success is also reported as a module state 0x80.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                            const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
/// Leaves the network and stops re-association; SL_STATUS_SI91X_NOT_CONNECTED when neither
/// associated nor trying to.
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);

typedef struct {
    uint8_t bssid[6];
    uint16_t channel;
    sl_wifi_ssid_t ssid;
    sl_wifi_security_t security;
} sl_wifi_interface_info_t;

/// The access point the station is associated with; SL_STATUS_SI91X_NOT_CONNECTED otherwise.
sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface,
                                       sl_wifi_interface_info_t* info);
/// The received signal strength in dBm (negative); SL_STATUS_SI91X_NOT_CONNECTED when not
/// associated.
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);

// --- Data -----------------------------------------------------------------------------------

/// Sends one Ethernet II frame (no FCS) of 14..1514 bytes to the associated access point; the
/// data is copied before the call returns. SL_STATUS_SI91X_NOT_CONNECTED when not associated,
/// SL_STATUS_INVALID_PARAMETER for a bad length. Any task; does not wait for the air.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                        uint16_t data_length);

#ifdef __cplusplus
}
#endif

#endif
