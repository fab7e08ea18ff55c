// The radio environment: the access points around the station, from the built-in default or a
// radio file (JSON, see vesk_nwp_control.h), changed at run time through the control socket.
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "nwp_private.h"
#include "wifi_private.h"

namespace vesk_nwp::wifi {

namespace {

using json = nlohmann::json;

// One row ties a security value to its name in JSON; the table is read in both directions.
struct SecurityName {
    sl_wifi_security_t security;
    const char* name;
};

// A value without a row is shown as "unknown" and cannot be set from JSON. The error text in
// parse_access_point lists names by hand and has to follow changes here.
constexpr SecurityName SECURITY_NAMES[] = {
    {SL_WIFI_OPEN, "open"},
    {SL_WIFI_WPA, "wpa"},
    {SL_WIFI_WPA2, "wpa2"},
    {SL_WIFI_WEP, "wep"},
    {SL_WIFI_WPA_ENTERPRISE, "wpa_enterprise"},
    {SL_WIFI_WPA2_ENTERPRISE, "wpa2_enterprise"},
    {SL_WIFI_WPA_WPA2_MIXED, "wpa_wpa2"},
    {SL_WIFI_WPA3, "wpa3"},
    {SL_WIFI_WPA3_TRANSITION, "wpa3_transition"},
    {SL_WIFI_WPA3_ENTERPRISE, "wpa3_enterprise"},
    {SL_WIFI_WPA3_TRANSITION_ENTERPRISE, "wpa3_transition_enterprise"},
};

// Fields that are absent keep the values timing came with. Values are stored as they are read, so
// after a failure timing may be partly changed; parse_environment then throws its copy away.
bool parse_timing(const json& j, Timing& timing, std::string& error) {
    const std::pair<const char*, uint32_t*> fields[] = {
        {"scan_ms", &timing.scan_ms},
        {"associate_ms", &timing.associate_ms},
        {"beacon_loss_ms", &timing.beacon_loss_ms},
        {"retry_ms", &timing.retry_ms},
        {"deauth_retry_ms", &timing.deauth_retry_ms},
    };
    for (const auto& [name, field] : fields) {
        if (!j.contains(name)) {
            continue;
        }
        const json& value = j[name];
        // Negative numbers and fractions fail the unsigned test. The range is checked at 64 bits,
        // before narrowing: 4294967297 would become 1 in 32 bits and pass.
        if (!value.is_number_unsigned() || value.get<uint64_t>() > 600000) {
            error = std::string("timing.") + name + " must be 0..600000";
            return false;
        }
        *field = value.get<uint32_t>();
    }
    return true;
}

}  // namespace

// One mutex guards the environment, the station and the network manager. It is not recursive: a
// function that takes it must not be called with it held. It is never deleted, so threads can use
// it until the process ends.
std::mutex& lock() {
    static std::mutex* const m = [] {
        HostHeap host;
        return new std::mutex();
    }();
    return *m;
}

// The first call parses the built-in default; later calls return the same object, whose content
// vesk_nwp_radio_set replaces. Callers hold the lock while they use the reference.
Environment& environment() {
    static Environment* const env = [] {
        HostHeap host;
        auto* e = new Environment();
        std::string error;
        // The default goes through the same checks as a radio file. There is nothing to fall back
        // on if it fails, so the process stops.
        if (!parse_environment(default_environment_text(), *e, error)) {
            fprintf(stderr, "nwp: built-in radio environment: %s\n", error.c_str());
            abort();
        }
        return e;
    }();
    return *env;
}

const char* security_name(sl_wifi_security_t security) {
    for (const SecurityName& s : SECURITY_NAMES) {
        if (s.security == security) {
            return s.name;
        }
    }
    return "unknown";
}

// The match is exact, including case. security is written only on a match.
bool security_from_name(const std::string& name, sl_wifi_security_t& security) {
    for (const SecurityName& s : SECURITY_NAMES) {
        if (name == s.name) {
            security = s.security;
            return true;
        }
    }
    return false;
}

std::string format_mac(const std::array<uint8_t, 6>& mac) {
    // 17 characters, six pairs and five colons, plus the terminator.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

// mac is written only after the whole text has been accepted, so a failure leaves it unchanged.
bool parse_mac(const std::string& text, std::array<uint8_t, 6>& mac) {
    unsigned v[6];
    char tail;
    // %2x also accepts a single digit, so the length alone is not enough: "1:22:33:44:55:66x" has
    // 17 characters too. There %c picks up the x, the count becomes 7 instead of 6, and the text
    // is refused.
    if (text.size() != 17 || sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2],
                                    &v[3], &v[4], &v[5], &tail) != 6) {
        return false;
    }
    for (size_t i = 0; i < 6; i++) {
        mac[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

// Fields absent from j keep ap's values, so the same reader serves the radio file and changes.
bool parse_access_point(const json& j, AccessPoint& ap, std::string& error) {
    // ap is changed field by field, so after a failure it can hold some of the new values. Callers
    // pass a fresh object or a copy and drop it on false.
    if (!j.is_object()) {
        error = "an access point must be an object";
        return false;
    }
    if (j.contains("ssid")) {
        // The limit counts bytes, not characters, so accented letters use up more of it. It also
        // bounds the copy into a scan result in finish_scan.
        if (!j["ssid"].is_string() || j["ssid"].get<std::string>().size() > 32) {
            error = "\"ssid\" must be a text of at most 32 bytes";
            return false;
        }
        ap.ssid = j["ssid"].get<std::string>();
    }
    if (j.contains("bssid") &&
        (!j["bssid"].is_string() || !parse_mac(j["bssid"].get<std::string>(), ap.bssid))) {
        error = "\"bssid\" must be six hex bytes as aa:bb:cc:dd:ee:ff";
        return false;
    }
    if (j.contains("channel")) {
        if (!j["channel"].is_number_integer() || j["channel"].get<int>() < 1 ||
            j["channel"].get<int>() > 13) {
            error = "\"channel\" must be 1..13";
            return false;
        }
        ap.channel = static_cast<uint16_t>(j["channel"].get<int>());
    }
    if (j.contains("rssi")) {
        // The range matters beyond this check: the station reports the negated value in an
        // unsigned byte, so -55 becomes 55 and the extremes become 0 and 127.
        if (!j["rssi"].is_number_integer() || j["rssi"].get<int>() < -127 ||
            j["rssi"].get<int>() > 0) {
            error = "\"rssi\" must be -127..0 (dBm)";
            return false;
        }
        ap.rssi = j["rssi"].get<int>();
    }
    if (j.contains("security")) {
        if (!j["security"].is_string() ||
            !security_from_name(j["security"].get<std::string>(), ap.security)) {
            error =
                "\"security\" must be one of open, wpa, wpa2, wep, wpa_wpa2, wpa3, "
                "wpa3_transition or an enterprise kind";
            return false;
        }
    }
    if (j.contains("passphrase")) {
        if (!j["passphrase"].is_string() || j["passphrase"].get<std::string>().size() > 64) {
            error = "\"passphrase\" must be a text of at most 64 bytes";
            return false;
        }
        ap.passphrase = j["passphrase"].get<std::string>();
    }
    const std::pair<const char*, bool*> flags[] = {
        {"hidden", &ap.hidden}, {"on", &ap.on}, {"reflect_multicast", &ap.reflect_multicast}};
    for (const auto& [name, field] : flags) {
        if (j.contains(name)) {
            if (!j[name].is_boolean()) {
                error = std::string("\"") + name + "\" must be true or false";
                return false;
            }
            *field = j[name].get<bool>();
        }
    }
    // Checked last, on the merged result, so the order of fields does not matter. Changing an open
    // access point without a passphrase to wpa2 alone fails here; sending both together works.
    if (ap.security != SL_WIFI_OPEN && ap.passphrase.empty()) {
        error = "a secured access point needs a \"passphrase\"";
        return false;
    }
    return true;
}

// Builds a separate environment and moves it into env at the end, so env is unchanged after any
// failure.
bool parse_environment(const std::string& text, Environment& env, std::string& error) {
    HostHeap host;
    // With exceptions switched off, bad text gives a discarded value, which the next line tests.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    Environment parsed;
    if (j.contains("timing") &&
        (!j["timing"].is_object() || !parse_timing(j["timing"], parsed.timing, error))) {
        // parse_timing has already set its own message when a field was wrong; an empty error
        // means "timing" was not an object. This depends on error being empty on entry.
        if (error.empty()) {
            error = "\"timing\" must be an object";
        }
        return false;
    }
    // The array must be there but may be empty, which gives an environment with no networks.
    if (!j.contains("access_points") || !j["access_points"].is_array()) {
        error = "\"access_points\" must be an array";
        return false;
    }
    for (const json& entry : j["access_points"]) {
        AccessPoint ap;
        if (!entry.is_object() || !entry.contains("ssid") || !entry.contains("bssid")) {
            error = "every access point needs \"ssid\" and \"bssid\"";
            return false;
        }
        if (!parse_access_point(entry, ap, error)) {
            return false;
        }
        // The bssid identifies an access point: find_bssid returns the first match, so a second
        // one with the same bssid could not be reached.
        for (const AccessPoint& other : parsed.access_points) {
            if (other.bssid == ap.bssid) {
                error = "two access points with bssid " + format_mac(ap.bssid);
                return false;
            }
        }
        parsed.access_points.push_back(std::move(ap));
    }
    env = std::move(parsed);
    return true;
}

// Lock held by the caller. The pointer is good only until the list changes or the lock is
// released.
AccessPoint* find_bssid(const std::array<uint8_t, 6>& bssid) {
    for (AccessPoint& ap : environment().access_points) {
        if (ap.bssid == bssid) {
            return &ap;
        }
    }
    return nullptr;
}

// The threshold itself still counts as heard. Scans, joins and link checks all use this one test.
bool heard(const AccessPoint& ap) {
    return ap.on && ap.rssi >= HEARD_RSSI_DBM;
}

// Among several access points of one name the strongest that is heard wins, so -45 beats -60; on a
// tie the earlier in the list stays. Hidden ones are included, so they can be joined although
// scans do not show them.
AccessPoint* find_network(const std::string& ssid) {
    AccessPoint* best = nullptr;
    for (AccessPoint& ap : environment().access_points) {
        if (ap.ssid == ssid && heard(ap) && (best == nullptr || ap.rssi > best->rssi)) {
            best = &ap;
        }
    }
    return best;
}

}  // namespace vesk_nwp::wifi
