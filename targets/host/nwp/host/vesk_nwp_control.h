// Outside-world control of the simulated network processor, for pelorix-sim, the control socket
// and tests. Firmware never includes this header. Every function may be called from any host
// thread. The processor's blocks add their controls here (radio environment, air, crypto engine
// and flash, BLE radio), each in its own section.
//
// Control-socket commands (vesk_nwp_control_add_commands):
//   {"cmd":"nwp_power_cut","point":"program|erase","count":N}   power goes after N more flash
//        bytes programmed (or sectors erased): pelorix-sim ends at once with exit status 72 and
//        the common flash keeps what was programmed so far -> "exit_status"
//   {"cmd":"nwp_wrap","supported":true|false}                   a part with(out) key wrapping
#ifndef VESK_NWP_CONTROL_H
#define VESK_NWP_CONTROL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

/// Adds the crypto engine's and the flash's control-socket commands (pelorix-sim, at start-up).
void vesk_nwp_control_add_commands(void);

// --- Kit thread ----------------------------------------------------------------------------------

/// Waits up to timeout_ms until the kit thread has run everything posted to it so far and the
/// processor's own thread everything due by now; true when both were idle in time. For tests that
/// must see an event delivered before they look.
bool vesk_nwp_kit_wait_idle(uint32_t timeout_ms);

// --- Common flash --------------------------------------------------------------------------------

/// Exit status of pelorix-sim when an armed power cut strikes.
#define VESK_NWP_POWER_CUT_EXIT_STATUS 72

/// What an armed power cut counts: flash bytes programmed, or flash sectors erased.
typedef enum {
    VeskNwpPowerCutPointProgram = 0,
    VeskNwpPowerCutPointErase = 1,
} VeskNwpPowerCutPoint;

/// What the cut does: end the process at once (pelorix-sim), or freeze the flash as it is and
/// let the calls report success (unit tests; vesk_nwp_flash_power_restore brings power back).
typedef enum {
    VeskNwpPowerCutActionExit = 0,
    VeskNwpPowerCutActionFreeze = 1,
} VeskNwpPowerCutAction;

/// Raw access to the flash cells, past the NOR rules (tests lay out or damage contents).
void vesk_nwp_flash_read_raw(uint32_t address, void* out, size_t length);
void vesk_nwp_flash_write_raw(uint32_t address, const void* data, size_t length);
/// Every byte 0xFF.
void vesk_nwp_flash_erase_all(void);
/// Programmed bytes so far that asked to set a cleared bit (a firmware fault; each is logged).
uint32_t vesk_nwp_flash_set_bit_attempts(void);
/// Power goes after count more events of point (0: at the next one), before that event's change.
void vesk_nwp_flash_arm_power_cut(VeskNwpPowerCutPoint point, uint32_t count,
                                  VeskNwpPowerCutAction action);
/// Disarms; after a Freeze cut, the flash takes changes again. True if a cut had struck.
bool vesk_nwp_flash_power_restore(void);

// --- Crypto engine -------------------------------------------------------------------------------

/// Whether the part has the key-wrapping engine (default true); without it sl_si91x_wrap answers
/// SL_STATUS_CRYPTO_WRAP_UNSUPPORTED.
void vesk_nwp_crypto_set_wrap_supported(bool supported);
/// The next draws of the random generator answer "repeated words"
/// (SL_STATUS_TRNG_DUPLICATE_ENTROPY).
void vesk_nwp_crypto_report_trng_repeats(uint32_t draws);
/// A new device secret and no wrapped keys: from now on the engine is another chip's, and keys
/// this one wrapped are refused. Not kept in the state directory.
void vesk_nwp_crypto_become_other_device(void);
// --- Wi-Fi: radio environment and air -------------------------------------------------------
//
// The radio file (--radio FILE; the built-in default is targets/host/nwp/wifi/default_radio.json):
//   {"timing": {"scan_ms": 1200, "associate_ms": 900, "beacon_loss_ms": 4096,
//               "retry_ms": 0, "deauth_retry_ms": 1000},          all optional; retry_ms 0: the
//                                                                  firmware's scan interval
//    "access_points": [{"ssid": "...", "bssid": "aa:bb:cc:dd:ee:ff",   both required
//                       "channel": 1..13, "rssi": -127..0 (dBm), "security": "open|wpa|wpa2|wep|
//                       wpa_wpa2|wpa3|wpa3_transition|wpa_enterprise|wpa2_enterprise|
//                       wpa3_enterprise|wpa3_transition_enterprise", "passphrase": "...",
//                       "hidden": false, "on": true, "reflect_multicast": true}, ...]}
// An access point weaker than -95 dBm is not heard. A hidden one is missing from scans but
// joinable by name. reflect_multicast: group frames the station sends come back to it, as an
// access point repeats them to its cell.
//
// Control-socket commands (vesk_nwp_wifi_control_install):
//   {"cmd":"wifi_aps"}    -> "access_points":[{ssid, bssid, channel, rssi, security, hidden, on,
//                            reflect_multicast, heard}], "station":{"phase":"idle|associating|
//                            associated|reassociating", "bssid"}     passphrases are not shown
//   {"cmd":"wifi_ap_add","ap":{...}}            an access point as in the radio file
//   {"cmd":"wifi_ap_remove","bssid":"..."}
//   {"cmd":"wifi_ap_set","bssid":"...", any access-point field but bssid}
//        e.g. "on":false (switch off), "rssi":-70, "passphrase":"..." (the access point then
//        drops its stations, which must join with the new key)
//   {"cmd":"wifi_deauth"}  -> "deauthenticated": false when the station was not associated
//   {"cmd":"wifi_radio","environment":{...}}    replaces the whole environment (radio file form)
//   {"cmd":"wifi_air"}     -> the air counters below, by their field names
//   {"cmd":"wifi_scan_event_drop"}              the next scan ends without its event (a fault)

/// Replaces the radio environment from a radio file; false with a reason in *error.
bool vesk_nwp_radio_load(const char* path, std::string* error);
/// Replaces the radio environment from the radio file's JSON text; false with a reason.
bool vesk_nwp_radio_set(const char* json_text, std::string* error);
/// Joins the associated access point to spec: "none" or "tap:NAME" (an existing TAP device);
/// false with a reason.
bool vesk_nwp_air_open(const char* spec, std::string* error);
/// Adds the Wi-Fi commands above to the control socket.
void vesk_nwp_wifi_control_install(void);

/// Receives every frame the station sends to the air (besides a TAP device), on the sender's
/// thread; null removes it. For tests.
typedef void (*VeskNwpAirSink)(const uint8_t* frame, size_t length, void* context);
void vesk_nwp_air_set_sink(VeskNwpAirSink sink, void* context);
/// A frame from the access point's network, as if read from the TAP device.
void vesk_nwp_air_inject(const uint8_t* frame, size_t length);

/// A receive buffer of exactly these bytes (descriptor included, its length word as given) handed
/// to the firmware on the kit thread: a processor that reports a wrong length. For tests.
void vesk_nwp_air_deliver_buffer(const uint8_t* bytes, size_t length);

typedef struct {
    uint64_t to_air;           // frames the station sent
    uint64_t to_air_dropped;   // of those, with no air to take them
    uint64_t from_air;         // frames read from the air
    uint64_t to_station;       // frames handed to the firmware
    uint64_t not_for_station;  // not delivered: not associated, or unicast for another address
    uint64_t rx_overflow;      // not delivered: every receive buffer was waiting for the kit
    uint64_t reflected;        // group frames of the station repeated back to it
} VeskNwpAirCounters;
VeskNwpAirCounters vesk_nwp_air_counters(void);

#endif
