// The radio environment's control: radio files and the control socket's Wi-Fi commands.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nwp_private.h"
#include "vesk_chip_control_socket.h"
#include "vesk_nwp_control.h"
#include "wifi_private.h"

namespace vesk_nwp::wifi {

namespace {

using json = nlohmann::json;

// The passphrase is left out, so a reply to wifi_aps or wifi_ap_set does not carry it. "heard" is
// worked out at the moment of the call from "on" and "rssi", not stored.
json describe(const AccessPoint& ap) {
    return {{"ssid", ap.ssid},
            {"bssid", format_mac(ap.bssid)},
            {"channel", ap.channel},
            {"rssi", ap.rssi},
            {"security", security_name(ap.security)},
            {"hidden", ap.hidden},
            {"on", ap.on},
            {"reflect_multicast", ap.reflect_multicast},
            {"heard", heard(ap)}};
}

// The type is tested before get, which throws on a value that is not text. False covers a missing,
// mistyped or malformed bssid alike, and bssid is then left as it was.
bool get_bssid(const json& request, std::array<uint8_t, 6>& bssid) {
    return request.contains("bssid") && request["bssid"].is_string() &&
           parse_mac(request["bssid"].get<std::string>(), bssid);
}

// Holds the lock over the list and the station together, so the reply shows one moment.
// station_phase_name and station_associated_bssid take no lock of their own and rely on this one.
json command_aps(const json&) {
    std::lock_guard<std::mutex> guard(lock());
    json aps = json::array();
    for (const AccessPoint& ap : environment().access_points) {
        aps.push_back(describe(ap));
    }
    json station = {{"phase", station_phase_name()}};
    // Filled only while the station is associated; in the other phases the reply has no station
    // "bssid".
    std::array<uint8_t, 6> bssid;
    if (station_associated_bssid(bssid)) {
        station["bssid"] = format_mac(bssid);
    }
    return {{"access_points", aps}, {"station", station}};
}

// Parses outside the lock, then checks for a duplicate and appends under one hold of it, so that
// no other command can add the same bssid in between.
json command_ap_add(const json& request) {
    // parse_access_point treats every field as optional, so the two a new access point cannot do
    // without are required here.
    if (!request.contains("ap") || !request["ap"].is_object() || !request["ap"].contains("ssid") ||
        !request["ap"].contains("bssid")) {
        return vesk_chip_control_error(
            "\"ap\" must be an access point with \"ssid\" and \"bssid\"");
    }
    AccessPoint ap;
    std::string error;
    if (!parse_access_point(request["ap"], ap, error)) {
        return vesk_chip_control_error(error);
    }
    {
        std::lock_guard<std::mutex> guard(lock());
        if (find_bssid(ap.bssid) != nullptr) {
            return vesk_chip_control_error("an access point with bssid " + format_mac(ap.bssid) +
                                           " exists");
        }
        // Appending can move the whole list, so a pointer from find_bssid or find_network must not
        // outlive the hold of the lock it was found under.
        environment().access_points.push_back(ap);
    }
    // Called once the block above has released the lock. The link is checked later, on the
    // processor thread.
    station_environment_changed();
    return json::object();
}

// An association with the removed access point does not end here: check_link finds it gone and
// starts the beacon-loss timer.
json command_ap_remove(const json& request) {
    std::array<uint8_t, 6> bssid;
    if (!get_bssid(request, bssid)) {
        return vesk_chip_control_error("\"bssid\" must be six hex bytes as aa:bb:cc:dd:ee:ff");
    }
    {
        std::lock_guard<std::mutex> guard(lock());
        auto& aps = environment().access_points;
        const auto it = std::find_if(aps.begin(), aps.end(),
                                     [&](const AccessPoint& ap) { return ap.bssid == bssid; });
        if (it == aps.end()) {
            return vesk_chip_control_error("no access point with bssid " + format_mac(bssid));
        }
        aps.erase(it);
    }
    station_environment_changed();
    return json::object();
}

// The bssid picks the access point and cannot be changed; the other fields of the request are the
// changes, and fields not named keep their values.
json command_ap_set(const json& request) {
    std::array<uint8_t, 6> bssid;
    if (!get_bssid(request, bssid)) {
        return vesk_chip_control_error("\"bssid\" must be six hex bytes as aa:bb:cc:dd:ee:ff");
    }
    json fields = request;
    // These belong to the command, not to the access point. What is left goes to the same reader
    // that serves the radio file.
    for (const char* name : {"cmd", "id", "bssid"}) {
        fields.erase(name);
    }
    json reply;
    {
        std::lock_guard<std::mutex> guard(lock());
        AccessPoint* ap = find_bssid(bssid);
        if (ap == nullptr) {
            return vesk_chip_control_error("no access point with bssid " + format_mac(bssid));
        }
        // Works on a copy because parse_access_point writes fields as it reads them. A request
        // with a good "channel" and a bad "rssi" would otherwise leave the channel changed behind
        // an error reply.
        AccessPoint changed = *ap;
        std::string error;
        if (!parse_access_point(fields, changed, error)) {
            return vesk_chip_control_error(error);
        }
        // A new key, security or name restarts the access point's service: stations drop off.
        if (changed.passphrase != ap->passphrase || changed.security != ap->security ||
            changed.ssid != ap->ssid) {
            // check_link compares this with the generation noted in join. A new passphrase makes
            // the two differ and drops the station; a change of rssi alone does not, and counts
            // only through heard.
            changed.generation++;
        }
        *ap = changed;
        reply = {{"ap", describe(*ap)}};
    }
    station_environment_changed();
    return reply;
}

// station_deauthenticate takes the lock itself, so it must not be held here. The reply is false
// when the station was not associated.
json command_deauth(const json&) {
    return {{"deauthenticated", station_deauthenticate()}};
}

json command_radio(const json& request) {
    if (!request.contains("environment")) {
        return vesk_chip_control_error("\"environment\" must be a radio environment");
    }
    std::string error;
    // The environment is turned back into text so that it passes the same checks as a radio file.
    // It replaces the whole environment rather than merging into it.
    if (!vesk_nwp_radio_set(request["environment"].dump().c_str(), &error)) {
        return vesk_chip_control_error(error);
    }
    return json::object();
}

json command_air(const json&) {
    const VeskNwpAirCounters c = vesk_nwp_air_counters();
    return {{"to_air", c.to_air},
            {"to_air_dropped", c.to_air_dropped},
            {"from_air", c.from_air},
            {"to_station", c.to_station},
            {"not_for_station", c.not_for_station},
            {"rx_overflow", c.rx_overflow},
            {"reflected", c.reflected}};
}

json command_scan_event_drop(const json&) {
    station_drop_next_scan_event();
    return json::object();
}

}  // namespace

}  // namespace vesk_nwp::wifi

using namespace vesk_nwp;
using namespace vesk_nwp::wifi;

// Parses into a local environment without the lock and moves it in only when all of it is valid;
// after a failure the old environment stays in force. error is written through without a null
// check, so it must point to a string.
bool vesk_nwp_radio_set(const char* json_text, std::string* error) {
    HostHeap host;
    Environment parsed;
    if (!parse_environment(json_text, parsed, *error)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock());
        environment() = std::move(parsed);
    }
    station_environment_changed();
    return true;
}

// Adds the path to whatever went wrong, for example "radio file x.json: not a JSON object", since
// vesk_nwp_radio_set knows only the text.
bool vesk_nwp_radio_load(const char* path, std::string* error) {
    HostHeap host;
    std::ifstream file(path);
    if (!file) {
        *error = std::string("radio file ") + path + ": cannot be read";
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (!vesk_nwp_radio_set(text.str().c_str(), error)) {
        *error = std::string("radio file ") + path + ": " + *error;
        return false;
    }
    return true;
}

// The handlers take the request object and return the reply object. Those that touch the
// environment or the station take the lock themselves or call functions that do.
void vesk_nwp_wifi_control_install(void) {
    vesk_chip_control_add_command("wifi_aps", command_aps);
    vesk_chip_control_add_command("wifi_ap_add", command_ap_add);
    vesk_chip_control_add_command("wifi_ap_remove", command_ap_remove);
    vesk_chip_control_add_command("wifi_ap_set", command_ap_set);
    vesk_chip_control_add_command("wifi_deauth", command_deauth);
    vesk_chip_control_add_command("wifi_radio", command_radio);
    vesk_chip_control_add_command("wifi_air", command_air);
    vesk_chip_control_add_command("wifi_scan_event_drop", command_scan_event_drop);
}
