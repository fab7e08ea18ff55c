// The Wi-Fi control service: its start, the requests from the other side, the three-state link
// view and its hub, and the periodic link report. The processor's events are wifi_events.cpp.
#include "applications/services/wifi/wifi.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/intercom/intercom.h"
#include "applications/services/network/network.h"
#include "applications/services/wifi/wifi_i.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/semaphore.h"

#define TAG "Wifi"

namespace {

constexpr uint32_t EVENT_QUEUE_SIZE = 16;
// One request can wait while another is being handled; a further one is dropped and counted in
// wifi_intercom_rx_callback.
constexpr uint32_t REQUEST_QUEUE_SIZE = 1;
constexpr uint32_t INFO_PERIOD_MS = 15000;
constexpr uint32_t CONNECT_ATTEMPTS = 3;
constexpr uint32_t CONNECT_RETRY_PAUSE_MS = 250;
constexpr sl_wifi_interface_t CLIENT_2_4GHZ = SL_WIFI_CLIENT_2_4GHZ_INTERFACE;

// The processor's boot record: client mode beside BLE, world domain, 2.4 GHz.
constexpr sl_wifi_device_configuration_t wifi_config_client = {
    0x31,     // boot option: load the processor firmware
    nullptr,  // no MAC override
    0,        // 2.4 GHz band
    4,        // world domain
    {
        0,           // client
        13,          // Wi-Fi with BLE
        0x00600037,  // feature bitmap
        0x80000001,  // TCP/IP feature bitmap
        0x81001400,  // custom feature bitmap
        0xA0402080,  // extended custom feature bitmap
        0xC0000000,  // BT feature bitmap
        0x80000000,  // extended TCP/IP feature bitmap
        0xE81E1A50,  // BLE feature bitmap
        0x00186C14,  // BLE extended feature bitmap
        1,           // config feature bitmap
    },
    1,  // TX buffer pool ratio
    1,  // RX
    1,  // global
    0,  // efuse data type
    0,  // processor image number
};

constexpr sl_wifi_advanced_client_configuration_t wifi_advanced_client = {
    0xFFFFFFFF,  // re-association tries: no limit
    5,           // seconds between tries
    40,          // missed beacons before the access point counts lost
    0,           // first-time retry off
};

}  // namespace

// Publishes changes only, so setting the current state again is silent. The field is written
// before the publish, and subscribers get a pointer to that live field, not to a snapshot.
void wifi_set_state(Wifi* wifi, WifiBackendState state) {
    if (wifi->state == state) {
        return;
    }
    wifi->state = state;
    vesk_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

// Blocks the calling thread until the link takes the response. A response not taken whole is a
// failed check, unlike in the TLS crypto service, which logs it and goes on.
void wifi_send_response(Wifi* wifi, const WifiResponse* response) {
    vesk_check(intercom_tx(wifi->intercom_ch_control, response, sizeof *response,
                           VeskWaitForever) == sizeof *response);
}

// --- Link report ----------------------------------------------------------------------------

namespace {

// Runs as the periodic timer callback and is also called directly by wifi_start_polling and
// wifi_stop_polling. It sends a report in every state: when not connected, the status is OK and
// the link fields stay zero.
void wifi_backend_info_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiResponse response{};
    response.type = WifiRequestTypeBackendInfo;
    response.backend_info.state = wifi->state;
    sl_status_t status = SL_STATUS_OK;
    if (wifi->state == WifiBackendStateConnected) {
        sl_wifi_interface_info_t info{};
        int32_t rssi = 0;
        status = sl_wifi_get_interface_info(CLIENT_2_4GHZ, &info);
        if (status != SL_STATUS_OK) {
            vesk_log_print_format(VeskLogLevelError, TAG, "Failed to get wireless info: %lX",
                                  static_cast<unsigned long>(status));
        }
        // Asked for even when the interface query failed, so that each failure gets its own log
        // line.
        const sl_status_t rssi_status = sl_wifi_get_signal_strength(CLIENT_2_4GHZ, &rssi);
        if (rssi_status != SL_STATUS_OK) {
            vesk_log_print_format(VeskLogLevelError, TAG, "Failed to get RSSI: %lX",
                                  static_cast<unsigned long>(rssi_status));
        }
        // The report names the first step that failed.
        if (status == SL_STATUS_OK) {
            status = rssi_status;
        }
        // The link fields are filled together or not at all; with a failed query the report still
        // goes out, with its error status and zeros.
        if (status == SL_STATUS_OK) {
            memcpy(response.backend_info.bssid, info.bssid, sizeof info.bssid);
            response.backend_info.rssi = rssi;
            response.backend_info.channel = info.channel;
        }
    }
    response.status = wifi_decode_sl_status(status);
    wifi_send_response(wifi, &response);
}

}  // namespace

// Reports at once as well as arming the timer, so the other side does not wait 15 s for the first
// report.
void wifi_start_polling(Wifi* wifi) {
    vesk_event_loop_timer_start(wifi->info_timer, vesk_ms_to_ticks(INFO_PERIOD_MS));
    wifi_backend_info_callback(wifi);
}

// Sends one last report after stopping the timer. It carries wifi->state as it is now, so a caller
// that wants the new state reported must set it first.
void wifi_stop_polling(Wifi* wifi) {
    vesk_event_loop_timer_stop(wifi->info_timer);
    wifi_backend_info_callback(wifi);
}

namespace {

// --- Requests -------------------------------------------------------------------------------

typedef sl_status_t (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request,
                                          WifiResponse* response);

// Starts nothing: the driver is brought up by wifi_init_driver before the event loop runs. This
// request only fetches the MAC address, and on failure the response keeps its zeroed address.
sl_status_t wifi_init_request_handler(Wifi* wifi, const WifiRequest* request,
                                      WifiResponse* response) {
    (void)wifi;
    (void)request;
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Init");
    sl_mac_address_t mac{};
    const sl_status_t status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to get MAC address: %lX",
                              static_cast<unsigned long>(status));
        return status;
    }
    memcpy(response->hw_address, mac.octet, sizeof mac.octet);
    return status;
}

sl_status_t wifi_scan_request_handler(Wifi* wifi, const WifiRequest* request,
                                      WifiResponse* response) {
    (void)request;
    (void)response;
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Scan");
    // One scan at a time: the running one's results answer its own request only.
    if (wifi->scan_in_progress) {
        return SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    }
    // A copy of the SDK defaults with just the type changed; the null SSID below leaves the scan
    // open to all networks.
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
    const sl_status_t status = sl_wifi_start_scan(CLIENT_2_4GHZ, nullptr, &configuration);
    // IN_PROGRESS is the value for a started scan. Returned to wifi_request_queue_callback, it
    // also suppresses the immediate answer, which is left to whatever ends the scan.
    if (status == SL_STATUS_IN_PROGRESS) {
        wifi->scan_in_progress = true;
        // Armed together with the flag, because a flag left set would have every later Scan
        // refused at the test above.
        vesk_event_loop_timer_start(wifi->scan_watchdog, vesk_ms_to_ticks(WIFI_SCAN_WATCHDOG_MS));
    } else {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to initiate scan: %lX",
                              static_cast<unsigned long>(status));
    }
    return status;
}

// Refuses what it can without touching the driver, then stores the profile, then the passphrase,
// and last brings the interface up. All of it runs on the service thread, so queued events and
// requests wait until it returns.
sl_status_t wifi_connect_request_handler(Wifi* wifi, const WifiRequest* request,
                                         WifiResponse* response) {
    (void)response;
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Connect");
    // Still false if any step of wifi_init_driver failed; the service then keeps running but
    // refuses Connect.
    if (!wifi->driver_ready) {
        return WIFI_SL_STATUS_REFUSED;
    }
    // A second Connect must not replace the profile under a live association.
    if (wifi->state != WifiBackendStateDisconnected) {
        return WIFI_SL_STATUS_ALREADY_CONNECTED;
    }
    const WifiCredentials* credentials = &request->connect.credentials;
    WifiCredentialLengths lengths;
    // Must come before the fields are used: it validates them and supplies the SSID and passphrase
    // lengths that the steps below rely on.
    if (!wifi_credentials_check(credentials, &lengths)) {
        return WIFI_SL_STATUS_REFUSED;
    }
    const WifiSecurityMode mode = credentials->security_mode;
    sl_net_wifi_client_profile_t profile{};
    wifi_encode_ssid(credentials->ssid, lengths.ssid_length, &profile.config.ssid);
    profile.config.security = wifi_encode_security_mode(mode);
    // The profile names its credential by this id, and the passphrase is stored under the same id
    // further down; the two must agree for the association to find it.
    profile.config.credential_id = wifi_get_credential_id(mode);
    sl_status_t status = sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE,
                                            SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID, &profile);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to set Wifi profile: %lX",
                              static_cast<unsigned long>(status));
        return status;
    }
    // An open network has no passphrase, so no credential is stored.
    if (mode != WifiSecurityModeOpen) {
        status = sl_net_set_credential(profile.config.credential_id, SL_NET_WIFI_PSK,
                                       credentials->passphrase,
                                       static_cast<uint32_t>(lengths.passphrase_length));
        if (status != SL_STATUS_OK) {
            vesk_log_print_format(VeskLogLevelError, TAG, "Failed to set Wifi passphrase: %lX",
                                  static_cast<unsigned long>(status));
            return status;
        }
    }
    // Stops at the first success. After three failures status holds the last error, and the pauses
    // alone have added 750 ms.
    for (uint32_t attempt = 0; attempt < CONNECT_ATTEMPTS; attempt++) {
        status = sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID);
        if (status == SL_STATUS_OK) {
            // Subscribers hear of the connection before the other side gets its answer, which is
            // sent after this handler returns.
            wifi_set_state(wifi, WifiBackendStateConnected);
            return status;
        }
        vesk_delay_ms(CONNECT_RETRY_PAUSE_MS);
    }
    vesk_log_print_format(VeskLogLevelError, TAG, "Failed to bring Wifi interface UP: %lX",
                          static_cast<unsigned long>(status));
    return status;
}

// Does not look at the current state: a Disconnect without a link still goes to the SDK, and
// wifi_set_state then publishes nothing.
sl_status_t wifi_disconnect_request_handler(Wifi* wifi, const WifiRequest* request,
                                            WifiResponse* response) {
    (void)request;
    (void)response;
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Disconnect");
    if (!wifi->driver_ready) {
        return WIFI_SL_STATUS_REFUSED;
    }
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    // On failure the state is left as it was, so the link view does not claim a disconnect that
    // the SDK refused.
    if (status == SL_STATUS_OK) {
        wifi_set_state(wifi, WifiBackendStateDisconnected);
    } else {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to bring Wifi interface DOWN: %lX",
                              static_cast<unsigned long>(status));
    }
    return status;
}

// Indexed by the request type from the wire, so the order is part of the protocol. A null entry
// marks a type that is known but not served.
constexpr WifiRequestHandler wifi_request_handlers[] = {
    wifi_init_request_handler,        // Init
    wifi_scan_request_handler,        // Scan
    wifi_connect_request_handler,     // Connect
    wifi_disconnect_request_handler,  // Disconnect
    nullptr,                          // BackendInfo: the report's type, never a request
    nullptr,                          // Forget
    nullptr,                          // Deinit
};
constexpr size_t wifi_request_handlers_count =
    sizeof(wifi_request_handlers) / sizeof(wifi_request_handlers[0]);

// Takes one request per call and answers it here, unless the handler returns IN_PROGRESS. Handlers
// run one after another on this thread, so they need no lock against each other.
void wifi_request_queue_callback(void* object, void* context) {
    (void)object;
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiRequest request;
    if (vesk_message_queue_get(wifi->request_queue, &request, 0) != VeskStatusOk) {
        return;
    }
    // The range test has to come first: the type is a raw wire value, and the null test already
    // indexes the table with it.
    if (request.type >= wifi_request_handlers_count ||
        wifi_request_handlers[request.type] == nullptr) {
        // Not answered: an answer would carry the request's type, and type 4 is what a link
        // report looks like.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Request type %u not served",
                              static_cast<unsigned>(request.type));
        return;
    }
    // Zeroed, so a handler fills in only what it has, and a failed one sends no stale stack bytes.
    WifiResponse response{};
    const sl_status_t status = wifi_request_handlers[request.type](wifi, &request, &response);
    if (status == SL_STATUS_IN_PROGRESS) {
        return;
    }
    response.type = request.type;
    response.status = wifi_decode_sl_status(status);
    wifi_send_response(wifi, &response);
}

// --- Link receive thread ----------------------------------------------------------------------

void wifi_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // Only the exact size is accepted, since the memcpy below reads a whole WifiRequest from data.
    if (size != sizeof(WifiRequest)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Request of %u bytes dropped",
                              static_cast<unsigned>(size));
        return;
    }
    WifiRequest request;
    memcpy(&request, data, sizeof request);
    // A zero timeout keeps the link's receive thread from waiting behind a slow request such as
    // Connect. The sender of a dropped request gets no answer from here.
    if (vesk_message_queue_put(wifi->request_queue, &request, 0) != VeskStatusOk) {
        // fetch_add returns the value before the addition, so the added 1 makes the first drop log
        // a total of 1.
        const uint32_t total = wifi->request_drop_count.fetch_add(1) + 1;
        vesk_log_print_format(
            VeskLogLevelWarn, TAG, "Request %u dropped: one is already waiting (%lu total)",
            static_cast<unsigned>(request.type), static_cast<unsigned long>(total));
    }
}

// --- Start-up ---------------------------------------------------------------------------------

Wifi* wifi_alloc(void) {
    // new runs the constructors, which the atomic request_drop_count needs; calloc would not.
    Wifi* wifi = new Wifi{};
    // Created first, because the timers and queue subscriptions below attach to it.
    wifi->event_loop = vesk_event_loop_alloc();
    wifi->event_queue = vesk_message_queue_alloc(EVENT_QUEUE_SIZE, sizeof(WifiEvent));
    wifi->request_queue = vesk_message_queue_alloc(REQUEST_QUEUE_SIZE, sizeof(WifiRequest));
    wifi->event_pubsub = vesk_pubsub_alloc();
    wifi->info_timer = vesk_event_loop_timer_alloc(wifi->event_loop, wifi_backend_info_callback,
                                                   VeskEventLoopTimerTypePeriodic, wifi);
    wifi->scan_watchdog = vesk_event_loop_timer_alloc(wifi->event_loop, wifi_scan_watchdog_callback,
                                                      VeskEventLoopTimerTypeOnce, wifi);
    wifi->tcpip_lock = vesk_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = vesk_semaphore_alloc(1, 0);
    wifi->state = WifiBackendStateDisconnected;

    Network* network = static_cast<Network*>(vesk_record_open(RECORD_NETWORK));
    // Acts on the calling thread, so wifi_alloc has to run on the service thread itself, as it
    // does from wifi_srv.
    network_init_current_thread(network);
    vesk_event_loop_subscribe_message_queue(wifi->event_loop, wifi->event_queue,
                                            VeskEventLoopEventIn, wifi_event_queue_callback, wifi);
    vesk_event_loop_subscribe_message_queue(wifi->event_loop, wifi->request_queue,
                                            VeskEventLoopEventIn, wifi_request_queue_callback,
                                            wifi);

    // The channels are opened last: their callbacks run on the link's receive thread and may come
    // at once, when the queues must already exist. A request that arrives this early waits in its
    // queue until wifi_srv runs the loop.
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    wifi->intercom_ch_control = intercom_channel_open(intercom, IntercomChannelIdWifiControl,
                                                      wifi_intercom_rx_callback, wifi);
    wifi->intercom_ch_data = intercom_channel_open(intercom, IntercomChannelIdWifiData,
                                                   wifi_net_intercom_rx_callback, wifi);
    return wifi;
}

// Stops at the first failing step and returns its status, leaving driver_ready false. sl_net_init
// has to come first, as the later SDK calls work on the interface it brings up.
sl_status_t wifi_init_driver(Wifi* wifi) {
    sl_status_t status =
        sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_config_client, nullptr, nullptr);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sl_wifi_set_advanced_client_configuration(CLIENT_2_4GHZ, &wifi_advanced_client);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sli_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, wifi);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sli_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, wifi);
    if (status != SL_STATUS_OK) {
        return status;
    }
    sl_mac_address_t mac{};
    status = sl_wifi_get_mac_address(CLIENT_2_4GHZ, &mac);
    if (status != SL_STATUS_OK) {
        return status;
    }
    // Kept for the service and also handed to the TCP/IP set-up, which is why the address is read
    // before that step.
    memcpy(wifi->mac, mac.octet, sizeof wifi->mac);
    wifi_net_tcpip_init(wifi, mac.octet);
    // Set last, so that true means each step above that reports a status has succeeded.
    wifi->driver_ready = true;
    return SL_STATUS_OK;
}

}  // namespace

// A failed driver start is logged and does not end the service: the loop still runs, so requests
// get an error answer instead of silence.
int32_t wifi_srv(void* context) {
    (void)context;
    Wifi* wifi = wifi_alloc();
    const sl_status_t status = wifi_init_driver(wifi);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to initialise Wifi: %lX",
                              static_cast<unsigned long>(status));
    }
    // Published after the driver start has been tried, whatever its result; the supervisor opens
    // the Wi-Fi record before it begins to poll. Clients get the pubsub, not the Wifi object.
    vesk_record_create(RECORD_WIFI, wifi->event_pubsub);
    // Should the event loop ever return, it is entered again, so this thread function does not
    // reach its end without a return value.
    for (;;) {
        vesk_event_loop_run(wifi->event_loop);
    }
}
