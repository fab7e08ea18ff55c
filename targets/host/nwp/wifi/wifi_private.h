// Inside the simulated processor's Wi-Fi block: the radio environment, the station and the air
// share these. Never included by firmware.
//
// Model: the access points of the environment are heard with their RSSI; one weaker than
// HEARD_RSSI_DBM is not heard at all. The station's state machine runs on the processor thread;
// every change of the environment is re-evaluated there, so a lost access point is noticed after
// the beacon-loss time and a returning one at the next re-association try. All state sits behind
// one mutex; callbacks into the firmware are posted to the kit thread and never run under it.
#ifndef VESK_NWP_WIFI_PRIVATE_H
#define VESK_NWP_WIFI_PRIVATE_H

#include <stdint.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sl_wifi_types.h"

namespace vesk_nwp::wifi {

/// Weaker signals than this are below the radio's sensitivity.
constexpr int HEARD_RSSI_DBM = -95;

struct AccessPoint {
    std::string ssid;                // 0..32 bytes
    std::array<uint8_t, 6> bssid{};  // unique in the environment
    uint16_t channel = 1;            // 1..13
    int rssi = -50;                  // dBm
    sl_wifi_security_t security = SL_WIFI_OPEN;
    std::string passphrase;         // empty for an open network
    bool hidden = false;            // not in scan results, but joinable by name
    bool on = true;                 // switched off: neither heard nor joinable
    bool reflect_multicast = true;  // group frames from the station come back to it
    uint32_t generation = 0;        // bumped on every change that ends an association
};

/// Timing of the processor's radio work, in milliseconds.
struct Timing {
    uint32_t scan_ms = 1200;          // one scan of all channels
    uint32_t associate_ms = 900;      // authentication and association with a heard network
    uint32_t beacon_loss_ms = 4096;   // missed beacons before a silent access point counts lost
    uint32_t retry_ms = 5000;         // between re-association tries (overridden at start-up)
    uint32_t deauth_retry_ms = 1000;  // first try after being deauthenticated
};

struct Environment {
    std::vector<AccessPoint> access_points;
    Timing timing;
};

/// The one lock of the block.
std::mutex& lock();
/// The environment; lock held.
Environment& environment();
/// Parses the radio file's JSON into env; false with a reason.
bool parse_environment(const std::string& text, Environment& env, std::string& error);
/// The built-in default environment (default_radio.json).
const char* default_environment_text();
/// Applies the fields present in j to ap (the radio file's access-point object); false with a
/// reason, ap then partly changed.
bool parse_access_point(const nlohmann::json& j, AccessPoint& ap, std::string& error);
/// The access point with bssid, or null; lock held.
AccessPoint* find_bssid(const std::array<uint8_t, 6>& bssid);
/// The strongest heard, switched-on access point of the network, or null; lock held.
AccessPoint* find_network(const std::string& ssid);
/// Whether the access point can be heard now; lock held.
bool heard(const AccessPoint& ap);
/// Text names of securities in the radio file and the control socket.
const char* security_name(sl_wifi_security_t security);
bool security_from_name(const std::string& name, sl_wifi_security_t& security);
std::string format_mac(const std::array<uint8_t, 6>& mac);
bool parse_mac(const std::string& text, std::array<uint8_t, 6>& mac);

/// Re-evaluates the station after a change of the environment (from any thread).
void station_environment_changed();
/// Deauthenticates the station if it is associated; false when it is not.
bool station_deauthenticate();
/// The associated access point's BSSID; false when not associated. Lock held.
bool station_associated_bssid(std::array<uint8_t, 6>& bssid);
/// Station phase name for the control socket; lock held.
const char* station_phase_name();
// A scan runs (its results not yet delivered).
bool station_scanning();
/// Makes the next scan end without its event (a lost event).
void station_drop_next_scan_event();
/// The key stored in credential slot id; false when the slot is empty. Lock held.
bool credential_get(uint32_t id, std::string& key);
/// Forgets every credential (their memory is wiped). Lock held.
void credentials_clear();

/// A frame from the station to the associated access point (lock not held); reflect: a group
/// frame also comes back to the station, as access points repeat them to the whole cell. False
/// when every transmit buffer is taken (the frame is not sent).
bool air_from_station(const uint8_t* frame, size_t length, bool reflect);
/// A frame from the access point's network for the station (lock not held): delivered to the
/// firmware when the station is associated and the frame is for it.
void air_to_station(const uint8_t* frame, size_t length);

}  // namespace vesk_nwp::wifi

#endif
