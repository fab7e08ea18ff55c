// The Wi-Fi station: boot, scans, association, loss and re-association, link information, and
// the module-state reports that tell the firmware about each step.
#include <string.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "nwp_private.h"
#include "sl_si91x_driver.h"
#include "sl_wifi.h"
#include "vesk_cpu.h"
#include "vesk_cpu_host.h"
#include "vesk_nwp_control.h"
#include "wifi_private.h"

// sl_wifi_start_scan requires that a configuration is given but reads none of its fields, so these
// values do not alter a scan.
const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {SL_WIFI_SCAN_TYPE_ACTIVE, 0,
                                                                      0, 0x1FFF};

namespace vesk_nwp::wifi {

namespace {

// sl_wifi_connect moves Idle to Associating. join leads to Associated, and lose from there to
// Retrying. Retrying ends in Associated again, or in Idle after the last allowed try or a
// disconnect. A failed first attempt goes back to Idle without retries.
enum class Phase { Idle, Associating, Associated, Retrying };

enum class Outcome { Joined, NotFound, AuthFailed };

// SlotCount is not a slot; it sizes the callback array and has to stay last.
enum CallbackSlot { SlotScan = 0, SlotStats = 1, SlotCount = 2 };

struct Callback {
    sl_wifi_callback_function_t function = nullptr;
    void* context = nullptr;
};

// Guarded by lock(). Work is timed with posted functions that are not cancelled: each remembers
// the epoch it was posted in and compares it when it runs.
struct Station {
    bool initialised = false;
    Callback callbacks[SlotCount];
    sl_wifi_advanced_client_configuration_t advanced = {0xFFFFFFFF, 5, 40, 0};
    bool scanning = false;
    // Works once: the next scan to finish clears it.
    bool drop_next_scan_event = false;
    std::vector<sl_wifi_extended_scan_result_t> results;  // last scan, strongest first
    Phase phase = Phase::Idle;
    uint32_t epoch = 0;  // bumped on every phase change; a timer of an older epoch does nothing
    sl_wifi_client_configuration_t target{};  // the network being joined or kept
    std::string key;                          // the credential it is joined with
    std::array<uint8_t, 6> bssid{};           // the access point, while Associated
    // Compared in check_link to notice that the access point was reconfigured while its bssid
    // stayed the same.
    uint32_t ap_generation = 0;               // its generation when joined
    // Keeps repeated environment changes from starting a second timer for the same loss.
    bool loss_pending = false;                // a beacon-loss timer runs
    uint32_t retries = 0;                     // re-association tries since the loss
};

Station& station() {
    static Station* const s = [] {
        HostHeap host;
        return new Station();
    }();
    return *s;
}

// Tests a bit instead of comparing, so an interface value that has other bits set as well still
// counts as a client.
bool is_client(sl_wifi_interface_t interface) {
    return (interface & SL_WIFI_CLIENT_INTERFACE) != 0;
}

// The 32-bit count wraps after about 49.7 days (4294967296 ms), so only differences between nearby
// timestamps mean anything.
uint32_t now_ms() {
    return static_cast<uint32_t>(vesk_cpu_monotonic_ns() / 1000000u);
}

// Delivers event to the group's callback on the kit thread; the callback is looked up then, so
// one installed later still gets it.
void post_event(CallbackSlot slot, sl_wifi_event_t event, std::vector<uint8_t> data) {
    HostHeap host;
    // The bytes move into the posted function, which owns them until the callback has returned. It
    // is mutable so that the callback can be given a writable pointer.
    kit_post([slot, event, data = std::move(data)]() mutable {
        Callback callback;
        {
            HostHeap inner;
            std::lock_guard<std::mutex> guard(lock());
            // Copied under the lock but called after its release: a callback may well call back
            // into the sl_wifi functions, which take the same lock and would block on it.
            callback = station().callbacks[slot];
        }
        if (callback.function != nullptr) {
            // An event without data is delivered as a null pointer and length 0.
            callback.function(event, data.empty() ? nullptr : data.data(),
                              static_cast<uint32_t>(data.size()), callback.context);
        }
    });
}

// Lock held.
void post_module_state(uint8_t state_code, uint8_t reason_code, const AccessPoint* ap) {
    // Starts zeroed, so a report without an access point has channel, rssi and bssid all zero.
    sl_wifi_module_state_stats_response_t record{};
    record.timestamp = now_ms();
    record.state_code = state_code;
    record.reason_code = reason_code;
    if (ap != nullptr) {
        record.channel = static_cast<uint8_t>(ap->channel);
        // The signal goes out as a positive magnitude: -55 dBm is sent as 55.
        record.rssi = static_cast<uint8_t>(-ap->rssi);
        memcpy(record.bssid, ap->bssid.data(), 6);
    }
    HostHeap host;
    // The record is copied byte for byte into the event, since it is gone before the kit thread
    // delivers it.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    post_event(SlotStats, SL_WIFI_STATS_MODULE_STATE_EVENT,
               std::vector<uint8_t>(bytes, bytes + sizeof record));
}

// Uses the stored length, capped at the array, because the ssid bytes need not end in a
// terminator.
std::string target_ssid(const sl_wifi_client_configuration_t& target) {
    return std::string(reinterpret_cast<const char*>(target.ssid.value),
                       std::min<size_t>(target.ssid.length, sizeof target.ssid.value));
}

// Whether a station asking for wanted can join a network of offered security.
bool security_compatible(sl_wifi_security_t wanted, sl_wifi_security_t offered) {
    if (wanted == offered) {
        return true;
    }
    // Looks at mixed modes from both sides. A station asking for WPA2 can join a WPA/WPA2 network,
    // and one asking for WPA/WPA2 can join a plain WPA one. WPA3 asked of a plain WPA2 network
    // fails.
    switch (offered) {
        case SL_WIFI_WPA_WPA2_MIXED:
            return wanted == SL_WIFI_WPA || wanted == SL_WIFI_WPA2;
        case SL_WIFI_WPA3_TRANSITION:
            return wanted == SL_WIFI_WPA2 || wanted == SL_WIFI_WPA3;
        // The mixed WPA/WPA2 request fits either of the two; the WPA3 transition request fits WPA2
        // only, hence the extra test on offered.
        case SL_WIFI_WPA:
        case SL_WIFI_WPA2:
            return wanted == SL_WIFI_WPA_WPA2_MIXED ||
                   (offered == SL_WIFI_WPA2 && wanted == SL_WIFI_WPA3_TRANSITION);
        case SL_WIFI_WPA3:
            return wanted == SL_WIFI_WPA3_TRANSITION;
        // The kinds not listed above, open and WEP among them, are joined only by asking for
        // exactly the same kind.
        default:
            return false;
    }
}

// evaluate turns these down even when the station asks for the same kind, as only a passphrase can
// be compared here.
bool enterprise(sl_wifi_security_t security) {
    return security == SL_WIFI_WPA_ENTERPRISE || security == SL_WIFI_WPA2_ENTERPRISE ||
           security == SL_WIFI_WPA3_ENTERPRISE || security == SL_WIFI_WPA3_TRANSITION_ENTERPRISE;
}

// Lock held.
Outcome evaluate(AccessPoint** joined) {
    // Decides without changing the station, so sl_wifi_connect can also use it just to choose a
    // delay. joined is set only for Joined.
    Station& s = station();
    // Searches by name, not by the earlier bssid, so a retry may end on another access point of
    // the same network.
    AccessPoint* ap = find_network(target_ssid(s.target));
    if (ap == nullptr) {
        return Outcome::NotFound;
    }
    if (enterprise(ap->security) || !security_compatible(s.target.security, ap->security)) {
        return Outcome::AuthFailed;
    }
    // On an open network the key is not looked at, so a leftover credential does no harm.
    if (ap->security != SL_WIFI_OPEN && s.key != ap->passphrase) {
        return Outcome::AuthFailed;
    }
    *joined = ap;
    return Outcome::Joined;
}

// Lock held.
void join(AccessPoint* ap) {
    Station& s = station();
    s.phase = Phase::Associated;
    // Makes timers posted for the earlier phase do nothing when they run.
    s.epoch++;
    s.bssid = ap->bssid;
    s.ap_generation = ap->generation;
    s.loss_pending = false;
    s.retries = 0;
    post_module_state(SL_WIFI_MODULE_STATE_ASSOCIATED, SL_WIFI_MODULE_REASON_NONE, ap);
}

// A retry_ms of 0 in the environment hands the choice to the firmware's own setting, which is in
// seconds: a scan_interval of 5 gives 5000 ms.
uint32_t retry_interval_ms() {
    const Timing& t = environment().timing;
    return t.retry_ms != 0 ? t.retry_ms : station().advanced.scan_interval * 1000u;
}

// Declared ahead because retry and schedule_retry call each other.
void schedule_retry(uint32_t delay_ms);

// Processor thread: one re-association try of the lost network.
void retry(uint32_t epoch) {
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    Station& s = station();
    // The station may have been disconnected, or joined and lost again, since this try was posted;
    // then the try belongs to an old loss and must not act.
    if (s.epoch != epoch || s.phase != Phase::Retrying) {
        return;
    }
    AccessPoint* ap = nullptr;
    switch (evaluate(&ap)) {
        case Outcome::Joined:
            join(ap);
            return;
        case Outcome::NotFound:
            post_module_state(SL_WIFI_MODULE_STATE_SCANNING, SL_WIFI_MODULE_REASON_AP_NOT_FOUND,
                              nullptr);
            break;
        case Outcome::AuthFailed:
            post_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED,
                              SL_WIFI_MODULE_REASON_DEAUTHENTICATED, nullptr);
            break;
    }
    // 0xFFFFFFFF means no limit, and tries are then not counted at all. With a limit of 3, the
    // third failed try makes retries 3 and the station gives up.
    if (s.advanced.max_retry_attempts != 0xFFFFFFFF &&
        ++s.retries >= s.advanced.max_retry_attempts) {
        s.phase = Phase::Idle;
        s.epoch++;
        post_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_MODULE_REASON_AP_NOT_FOUND,
                          nullptr);
        return;
    }
    // A failed try leaves the epoch alone, so the next one posted here is still valid.
    schedule_retry(retry_interval_ms());
}

// Lock held.
void schedule_retry(uint32_t delay_ms) {
    const uint32_t epoch = station().epoch;
    // The time an association takes is added to the wait, so even a delay of 0 gives the firmware
    // associate_ms between the report and the outcome.
    processor_post([epoch] { retry(epoch); }, delay_ms + environment().timing.associate_ms);
}

// Lock held: the association ends with the report (group, reason); tries follow.
void lose(uint8_t group, uint8_t reason, uint32_t first_retry_ms) {
    // Target and key are kept, since the retries need them. The epoch is raised before
    // schedule_retry reads it; the other way round, the new try would see itself as outdated and
    // stop.
    Station& s = station();
    s.phase = Phase::Retrying;
    s.epoch++;
    s.loss_pending = false;
    s.retries = 0;
    post_module_state(group, reason, nullptr);
    schedule_retry(first_retry_ms);
}

// Lock held: the access point of the association, or null when not associated.
AccessPoint* associated_ap() {
    // Does not ask whether the access point is heard, so link information stays available while
    // the beacon-loss timer runs. It is also null if the access point has been removed from the
    // environment.
    Station& s = station();
    return s.phase == Phase::Associated ? find_bssid(s.bssid) : nullptr;
}

// Lock held: the access point the station is associated with, if it is still usable.
AccessPoint* current_ap() {
    // Stricter than associated_ap: switched off, too weak or renamed all count as unusable. The
    // phase is not tested here, so callers make sure the station is associated.
    Station& s = station();
    AccessPoint* ap = find_bssid(s.bssid);
    if (ap == nullptr || !heard(*ap) || ap->ssid != target_ssid(s.target)) {
        return nullptr;
    }
    return ap;
}

// Processor thread.
void check_link() {
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    Station& s = station();
    if (s.phase != Phase::Associated) {
        return;
    }
    // This case comes first because a reconfigured access point that is still heard ends the link
    // at once. One that cannot be heard gives no such sign and is left to the beacon-loss timer
    // below.
    AccessPoint* ap = find_bssid(s.bssid);
    if (ap != nullptr && ap->generation != s.ap_generation && heard(*ap)) {
        // The access point was reconfigured: it drops its stations.
        lose(SL_WIFI_MODULE_STATE_SCANNING, SL_WIFI_MODULE_REASON_DEAUTHENTICATED,
             environment().timing.deauth_retry_ms);
        return;
    }
    // Nothing to do when the link is fine or its loss is already being timed.
    if (current_ap() != nullptr || s.loss_pending) {
        return;
    }
    s.loss_pending = true;
    const uint32_t epoch = s.epoch;
    processor_post(
        [epoch] {
            HostHeap inner;
            std::lock_guard<std::mutex> g(lock());
            Station& st = station();
            // The association this timer was started for has ended in the meantime, by disconnect
            // or deauthentication.
            if (st.epoch != epoch || st.phase != Phase::Associated) {
                return;
            }
            st.loss_pending = false;
            // Looks again when the time is up: an access point switched off and back on within
            // beacon_loss_ms keeps its station, and no report is sent.
            if (current_ap() == nullptr) {
                lose(SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_MODULE_REASON_NO_RESPONSE, 0);
            }
        },
        environment().timing.beacon_loss_ms);
}

// Processor thread.
void finish_scan() {
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    Station& s = station();
    s.results.clear();
    for (const AccessPoint& ap : environment().access_points) {
        // Hidden networks are left out of the results, though a connect by name still finds them.
        if (!heard(ap) || ap.hidden) {
            continue;
        }
        sl_wifi_extended_scan_result_t r{};
        r.rf_channel = static_cast<uint8_t>(ap.channel);
        r.security_mode = static_cast<uint8_t>(ap.security);
        r.rssi = static_cast<uint8_t>(-ap.rssi);
        r.network_type = 1;
        // The result was zeroed above, so bytes after a shorter name stay zero.
        memcpy(r.ssid, ap.ssid.data(), ap.ssid.size());
        memcpy(r.bssid, ap.bssid.data(), 6);
        s.results.push_back(r);
    }
    // rssi is a magnitude here, so ascending order puts the strongest first: -45 dBm (45) comes
    // before -70 dBm (70). The stable sort keeps equal signals in the environment's order.
    std::stable_sort(s.results.begin(), s.results.end(),
                     [](const auto& a, const auto& b) { return a.rssi < b.rssi; });
    // Cleared before any of the ways out below, so a new scan can be started even when this one's
    // event is dropped.
    s.scanning = false;
    // Reads and resets the flag in one step. The results are already stored and can be fetched
    // although no event announces them.
    if (std::exchange(s.drop_next_scan_event, false)) {
        return;
    }
    if (s.results.empty()) {
        // Nothing heard: the scan reports a failure with the not-found status.
        const sl_status_t status = SL_STATUS_SI91X_NO_AP_FOUND;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&status);
        post_event(SlotScan, SL_WIFI_SCAN_RESULT_EVENT | SL_WIFI_EVENT_FAIL_INDICATION,
                   std::vector<uint8_t>(bytes, bytes + sizeof status));
        return;
    }
    post_event(SlotScan, SL_WIFI_SCAN_RESULT_EVENT, {});
}

// Processor thread: the end of an association attempt begun in epoch.
void finish_connect(NwpReply* reply, uint32_t epoch) {
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    Station& s = station();
    // The reply is completed on this path as well, because sl_wifi_connect is blocked waiting for
    // it.
    if (s.epoch != epoch || s.phase != Phase::Associating) {
        reply->complete(SL_STATUS_FAIL);
        return;
    }
    AccessPoint* ap = nullptr;
    // Evaluated afresh at the end of the delay, so a change made to the environment in the
    // meantime decides the outcome.
    switch (evaluate(&ap)) {
        case Outcome::Joined:
            join(ap);
            reply->complete(SL_STATUS_OK);
            return;
        case Outcome::NotFound:
            // Set back before the reply is completed, so that the woken caller can connect again
            // straight away.
            s.phase = Phase::Idle;
            s.epoch++;
            post_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_MODULE_REASON_AP_NOT_FOUND,
                              nullptr);
            reply->complete(SL_STATUS_SI91X_NO_AP_FOUND);
            return;
        case Outcome::AuthFailed:
            s.phase = Phase::Idle;
            s.epoch++;
            post_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED,
                              SL_WIFI_MODULE_REASON_DEAUTHENTICATED, nullptr);
            reply->complete(SL_STATUS_SI91X_AUTHENTICATION_FAILED);
            return;
    }
}

}  // namespace

void station_environment_changed() {
    // Posted rather than called, as check_link belongs to the processor thread and takes the lock
    // itself.
    processor_post(check_link);
}

// Acts as if the access point had sent the station away. The first try to return comes after
// deauth_retry_ms plus associate_ms. In any phase but Associated it changes nothing.
bool station_deauthenticate() {
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    if (station().phase != Phase::Associated) {
        return false;
    }
    lose(SL_WIFI_MODULE_STATE_SCANNING, SL_WIFI_MODULE_REASON_DEAUTHENTICATED,
         environment().timing.deauth_retry_ms);
    return true;
}

// Takes no lock: the caller holds it, as command_aps does. bssid is written only when the result
// is true.
bool station_associated_bssid(std::array<uint8_t, 6>& bssid) {
    if (station().phase != Phase::Associated) {
        return false;
    }
    bssid = station().bssid;
    return true;
}

bool station_scanning() {
    return station().scanning;
}

// Lock held by the caller. The names go out in the wifi_aps reply; Retrying is shown there as
// "reassociating".
const char* station_phase_name() {
    switch (station().phase) {
        case Phase::Idle:
            return "idle";
        case Phase::Associating:
            return "associating";
        case Phase::Associated:
            return "associated";
        case Phase::Retrying:
            return "reassociating";
    }
    return "idle";
}

// If a scan is running it is that one's event that is dropped, otherwise the next one's. Setting
// it twice still drops one.
void station_drop_next_scan_event() {
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    station().drop_next_scan_event = true;
}

}  // namespace vesk_nwp::wifi

using namespace vesk_nwp;
using namespace vesk_nwp::wifi;

// Only scan and statistics events have a slot; other groups are refused. A later call replaces the
// earlier callback, and a null function stops delivery, since post_event then calls nothing.
extern "C" sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group,
                                             sl_wifi_callback_function_t function, void* context) {
    CallbackSlot slot;
    switch (group) {
        case SL_WIFI_SCAN_RESULT_EVENTS:
            slot = SlotScan;
            break;
        case SL_WIFI_STATS_RESPONSE_EVENTS:
            slot = SlotStats;
            break;
        default:
            return SL_STATUS_INVALID_PARAMETER;
    }
    kit_start();
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    station().callbacks[slot] = {function, context};
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, void* data,
                                                     uint32_t data_length, void* arg) {
    (void)event;
    (void)data;
    (void)data_length;
    (void)arg;
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration,
                                    void* context, sl_wifi_event_handler_t handler) {
    (void)context;
    (void)handler;
    if (configuration == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // Only this one pairing of boot option and operating mode is accepted. The configuration is
    // checked but not kept.
    if (configuration->boot_option != 0x31 || configuration->boot_config.oper_mode != 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    kit_start();
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    // A second init changes nothing and is answered with its own status.
    if (station().initialised) {
        return SL_STATUS_ALREADY_INITIALIZED;
    }
    station().initialised = true;
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration) {
    if (configuration == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // A scan_interval of 0 would leave retry_interval_ms with no pause between tries whenever the
    // environment sets none.
    if (!is_client(interface) || configuration->scan_interval == 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    if (!station().initialised) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    station().advanced = *configuration;
    return SL_STATUS_OK;
}

// Only starts the scan: the answer is IN_PROGRESS, finish_scan stores the results after scan_ms,
// and the scan callback announces them. optional_ssid does not narrow the results.
extern "C" sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface,
                                          const sl_wifi_ssid_t* optional_ssid,
                                          const sl_wifi_scan_configuration_t* configuration) {
    (void)optional_ssid;
    if (configuration == nullptr || !is_client(interface)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    Station& s = station();
    if (!s.initialised) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // One scan at a time, and none during a first association. Scanning while associated or
    // retrying is allowed.
    if (s.scanning || s.phase == Phase::Associating) {
        return SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    }
    s.scanning = true;
    processor_post(finish_scan, environment().timing.scan_ms);
    return SL_STATUS_IN_PROGRESS;
}

extern "C" sl_status_t sl_wifi_get_stored_scan_results(
    sl_wifi_interface_t interface, sl_wifi_extended_scan_result_parameters_t* parameters) {
    // A null array is fine as long as its length is 0; the call then reports a count of 0.
    if (parameters == nullptr || parameters->result_count == nullptr ||
        (parameters->scan_results == nullptr && parameters->array_length != 0)) {
        return SL_STATUS_NULL_POINTER;
    }
    if (!is_client(interface)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    const std::vector<sl_wifi_extended_scan_result_t>& results = station().results;
    // The count tells how many were copied, not how many were found: with 5 stored and room for 3,
    // the strongest 3 are copied and the count is 3. The stored results remain and can be read
    // again.
    const size_t n = std::min<size_t>(results.size(), parameters->array_length);
    std::copy_n(results.begin(), n, parameters->scan_results);
    *parameters->result_count = static_cast<uint16_t>(n);
    return SL_STATUS_OK;
}

extern "C" void sli_wifi_flush_scan_results_database(void) {
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    station().results.clear();
}

extern "C" sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                                       const sl_wifi_client_configuration_t* configuration,
                                       uint32_t timeout_ms) {
    if (configuration == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if (!is_client(interface) || configuration->ssid.length > sizeof configuration->ssid.value) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Lives on this stack and is captured by reference below, so once a function has been posted
    // this call must not return before wait does. The early returns all come before posting.
    NwpReply reply;
    {
        HostHeap host;
        std::lock_guard<std::mutex> guard(lock());
        Station& s = station();
        if (!s.initialised) {
            return SL_STATUS_NOT_INITIALIZED;
        }
        // A station that is associated or still retrying has to be disconnected before it can
        // connect again.
        if (s.phase != Phase::Idle) {
            return SL_STATUS_INVALID_STATE;
        }
        s.target = *configuration;
        if (configuration->credential_id == 0 ||
            !credential_get(configuration->credential_id, s.key)) {
            // Without this, a key from an earlier connect would be tried. An empty key still joins
            // an open network.
            s.key.clear();
        }
        s.phase = Phase::Associating;
        // The posted function carries this new epoch, which ties it to this attempt.
        const uint32_t epoch = ++s.epoch;
        AccessPoint* ap = nullptr;
        // Finding no network takes a whole scan; a found one, the association.
        const Timing& t = environment().timing;
        // This first look only picks the delay; finish_connect decides the result. A wrong key
        // takes associate_ms, as a successful join does.
        const uint32_t delay = evaluate(&ap) == Outcome::NotFound ? t.scan_ms : t.associate_ms;
        // An attempt that cannot end in time is not tried at all. With associate_ms at 500 and a
        // timeout of 300, the caller gets TIMEOUT after 300 ms; with a timeout of 500 the attempt
        // goes ahead.
        if (delay > timeout_ms) {
            processor_post(
                [&reply, epoch] {
                    HostHeap inner;
                    std::lock_guard<std::mutex> g(lock());
                    if (station().epoch == epoch) {
                        station().phase = Phase::Idle;
                        station().epoch++;
                    }
                    // Completed whether or not the epoch still matches, since the caller is
                    // waiting either way.
                    reply.complete(SL_STATUS_TIMEOUT);
                },
                timeout_ms);
        } else {
            processor_post([&reply, epoch] { finish_connect(&reply, epoch); }, delay);
        }
    }
    // The lock is released by now. Waiting with it held would block the posted function, which
    // needs it to finish.
    return static_cast<sl_status_t>(reply.wait());
}

extern "C" sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
    if (!is_client(interface)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    NwpReply reply;
    {
        HostHeap host;
        std::lock_guard<std::mutex> guard(lock());
        Station& s = station();
        // Retrying counts as connected here, so a disconnect is also the way to stop the tries
        // after a loss.
        if (s.phase == Phase::Idle || s.phase == Phase::Associating) {
            return SL_STATUS_SI91X_NOT_CONNECTED;
        }
        s.phase = Phase::Idle;
        // Turns any pending retry or beacon-loss timer into a no-op.
        s.epoch++;
        // Overwritten with zeroes first, because clear by itself leaves the key's bytes in the
        // buffer.
        s.key.assign(s.key.size(), '\0');
        s.key.clear();
        post_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_MODULE_REASON_USER_DISCONNECT,
                          nullptr);
        // The deauthentication frame goes out before the answer.
        processor_post([&reply] { reply.complete(SL_STATUS_OK); }, 20);
    }
    // Waits outside the lock, and must wait because the posted function refers to reply on this
    // stack.
    return static_cast<sl_status_t>(reply.wait());
}

extern "C" sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface,
                                                  sl_wifi_interface_info_t* info) {
    if (info == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if (!is_client(interface)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    // Null while the station is retrying, so the firmware sees not connected from the moment lose
    // has run.
    const AccessPoint* ap = associated_ap();
    if (ap == nullptr) {
        return SL_STATUS_SI91X_NOT_CONNECTED;
    }
    *info = {};
    memcpy(info->bssid, ap->bssid.data(), 6);
    // Channel and security are the access point's present values, while the name is the one given
    // to sl_wifi_connect.
    info->channel = ap->channel;
    info->ssid = station().target.ssid;
    info->security = ap->security;
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
    if (rssi == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if (!is_client(interface)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    // Reads the present value in the environment, so a change made by wifi_ap_set shows at the
    // next call without a new association.
    const AccessPoint* ap = associated_ap();
    if (ap == nullptr) {
        return SL_STATUS_SI91X_NOT_CONNECTED;
    }
    *rssi = ap->rssi;
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                                   uint16_t data_length) {
    if (data == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    // Both limits are included: frames of 14 and of 1514 bytes pass.
    if (!is_client(interface) || data_length < 14 || data_length > 1514) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    bool reflect = false;
    {
        HostHeap host;
        std::lock_guard<std::mutex> guard(lock());
        const AccessPoint* current = associated_ap();
        if (current == nullptr) {
            return SL_STATUS_SI91X_NOT_CONNECTED;
        }
        // Copied out under the lock, as the access point may be changed or removed once it is
        // released.
        reflect = current->reflect_multicast;
    }
    // Sent without the lock. A false result means the frame was not taken, and the caller is told
    // so as a failed allocation.
    if (!air_from_station(static_cast<const uint8_t*>(data), data_length, reflect)) {
        return SL_STATUS_ALLOCATION_FAILED;
    }
    return SL_STATUS_OK;
}
