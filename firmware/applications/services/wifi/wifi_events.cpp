// The processor's events on the service thread (scan ends, module states and the reactions of
// the link view), the scan watchdog, and the processor's callbacks on the kit thread.
#include <stdlib.h>
#include <string.h>

#include "applications/services/wifi/wifi_i.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"

// Driver callbacks run on the kit thread, reduce each indication to a small WifiEvent and queue
// it; wifi_event_queue_callback then takes it on the service thread and acts on it. Link state and
// the scan flag are read and changed here only on the service thread, so they need no lock. A scan
// is answered either by its end event or by the watchdog: whichever runs first clears
// scan_in_progress, and the other then finds nothing to do. Module state events move the link
// between Connected, Reconnecting and Disconnected, and start or stop the periodic link report.
#define TAG "Wifi"

namespace {

constexpr uint32_t EVENT_POST_TIMEOUT_MS = 200;
constexpr sl_wifi_interface_t CLIENT_2_4GHZ = SL_WIFI_CLIENT_2_4GHZ_INTERFACE;

// False means the queue stayed full for the whole 200 ms and the event is lost. The service thread
// can be busy far longer than that, for instance while bringing the interface up, so the 16 queue
// places have to absorb events meanwhile.
bool wifi_send_event(Wifi* wifi, const WifiEvent* event) {
    return vesk_message_queue_put(wifi->event_queue, event,
                                  vesk_ms_to_ticks(EVENT_POST_TIMEOUT_MS)) == VeskStatusOk;
}

// --- Processor events -----------------------------------------------------------------------

void wifi_scan_finished_event_handler(Wifi* wifi, const WifiEvent* event) {
    // Also reached when the end arrives after the watchdog has already answered; a second response
    // to the same request must not go out.
    if (!wifi->scan_in_progress) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "BUG: Unexpected scan response from NWP");
        return;
    }
    // Cleared before the status is examined, so the error return below also leaves the service
    // free to scan again.
    wifi->scan_in_progress = false;
    vesk_event_loop_timer_stop(wifi->scan_watchdog);
    WifiResponse response{};
    response.type = WifiRequestTypeScan;
    const sl_status_t scan_status = event->scan_finished.status;
    // Judged by the decoded status, so the log can keep the raw processor code while the other
    // side gets a WifiStatus.
    if (wifi_decode_sl_status(scan_status) != WifiStatusOk) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Scan finished with error: 0x%lX",
                              static_cast<unsigned long>(scan_status));
        response.status = wifi_decode_sl_status(scan_status);
        wifi_send_response(wifi, &response);
        return;
    }
    auto* results = static_cast<sl_wifi_extended_scan_result_t*>(
        calloc(WIFI_SCAN_RESULTS_MAX, sizeof(sl_wifi_extended_scan_result_t)));
    uint16_t fetched = 0;
    sl_wifi_extended_scan_result_parameters_t parameters{};
    parameters.scan_results = results;
    parameters.array_length = WIFI_SCAN_RESULTS_MAX;
    parameters.result_count = &fetched;
    // The event carries only a status; the networks found are fetched here from the driver's own
    // store.
    const sl_status_t status = sl_wifi_get_stored_scan_results(CLIENT_2_4GHZ, &parameters);
    uint8_t count = 0;
    if (status == SL_STATUS_OK) {
        // The count is capped at the capacity of the array, which bounds the loop below. If the
        // fetch failed it stays 0, and the response carries the error with an empty list.
        count =
            static_cast<uint8_t>(fetched < WIFI_SCAN_RESULTS_MAX ? fetched : WIFI_SCAN_RESULTS_MAX);
        for (uint8_t i = 0; i < count; i++) {
            WifiScanResult& out = response.scan_results.results[i];
            memcpy(out.ssid, results[i].ssid, WIFI_SSID_MAX_LENGTH + 1);
            // The terminator goes just past the copied bytes, so the text ends even if the source
            // field held no zero.
            out.ssid[WIFI_SSID_MAX_LENGTH + 1] = '\0';
            out.security_mode = wifi_decode_security_mode(results[i].security_mode);
            out.rssi = results[i].rssi;
        }
    }
    response.scan_results.count = count;
    response.status = wifi_decode_sl_status(status);
    sli_wifi_flush_scan_results_database();
    free(results);
    wifi_send_response(wifi, &response);
}

void wifi_log_unhandled_reason_code(uint8_t group, uint8_t reason) {
    vesk_log_print_format(VeskLogLevelError, TAG,
                          "BUG: Unhandled module state 0x%hhX | 0x%hhX, please report", group,
                          reason);
}

// Reconnecting ends for good: the station must stop trying and the interface stay down, or the
// processor would associate behind the Disconnected state.
void wifi_give_up_reconnecting(Wifi* wifi) {
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to bring Wifi interface DOWN: %lX",
                              static_cast<unsigned long>(status));
    }
    // The state changes even when sl_net_down fails. The local stack's interface needs no call
    // here, because the handlers below take it down on entering Reconnecting.
    wifi_set_state(wifi, WifiBackendStateDisconnected);
}

void wifi_module_stats_event_handler(Wifi* wifi, const WifiEvent* event) {
    // The high nibble selects the kind of event and the top bit of the reason is dropped:
    // state_code 0x9A with reason_code 0x81 gives group 0x90, reason 1.
    const uint8_t group = event->module_stats.state_code & 0xF0;
    const uint8_t reason = event->module_stats.reason_code & 0x7F;
    // The state before this event. Log lines that must show the outcome read wifi->state again.
    const WifiBackendState state = wifi->state;
    if (group == 0x80) {
        if (state == WifiBackendStateReconnecting) {
            // Waits up to 5000 ms for an IPv6 address before Connected is published, so
            // subscribers hear of the link only after the interface has been brought up.
            wifi_net_tcpip_netif_up(wifi);
            wifi_set_state(wifi, WifiBackendStateConnected);
        } else if (state == WifiBackendStateDisconnected) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Association while disconnected");
        }
        wifi_start_polling(wifi);
        return;
    }
    if (group == 0x00) {
        switch (reason) {
            case 0:
                break;
            case 1:
                // While reconnecting, a silent access point is an expected result of a retry and
                // is not worth a warning.
                if (state != WifiBackendStateReconnecting) {
                    vesk_log_print_format(VeskLogLevelWarn, TAG,
                                          "No response from AP while connected/disconnected");
                }
                break;
            case 2:
                vesk_log_print_format(VeskLogLevelWarn, TAG, "Forcefully disconnected from AP");
                // Only the first loss acts; a repeated report finds the state already Reconnecting
                // and leaves interface and polling alone.
                if (state == WifiBackendStateConnected) {
                    wifi_set_state(wifi, WifiBackendStateReconnecting);
                    wifi_net_tcpip_netif_down(wifi);
                    wifi_stop_polling(wifi);
                }
                break;
            case 3:
                if (state != WifiBackendStateReconnecting) {
                    vesk_log_print_format(VeskLogLevelWarn, TAG,
                                          "AP not found while connected/disconnected");
                }
                break;
            default:
                wifi_log_unhandled_reason_code(group, reason);
                break;
        }
        return;
    }
    if (group == 0x90) {
        switch (reason) {
            case 1:
            // Reason 16 is what remains of a reason_code of 0x10 or 0x90 after the mask.
            case 16:
                if (state == WifiBackendStateConnected) {
                    wifi_set_state(wifi, WifiBackendStateReconnecting);
                    wifi_net_tcpip_netif_down(wifi);
                }
                vesk_log_print_format(VeskLogLevelDebug, TAG,
                                      "No response from AP, current state: %d",
                                      static_cast<int>(wifi->state));
                break;
            case 2:
            case 8:
                // Rejected credentials end the retries only for a link that had been up before; in
                // the other states the event is just traced.
                if (state == WifiBackendStateReconnecting) {
                    vesk_log_print_format(VeskLogLevelWarn, TAG,
                                          "AP credentials were changed, disconnecting");
                    wifi_give_up_reconnecting(wifi);
                } else {
                    vesk_log_print_format(VeskLogLevelTrace, TAG, "Authentication error");
                }
                break;
            case 3:
                // Unlike reason 3 of group 0x00, which leaves the retries running, this one ends
                // them.
                if (state == WifiBackendStateReconnecting) {
                    wifi_give_up_reconnecting(wifi);
                }
                vesk_log_print_format(VeskLogLevelDebug, TAG, "AP not found, current state: %d",
                                      static_cast<int>(wifi->state));
                break;
            case 6:
                if (state != WifiBackendStateDisconnected) {
                    vesk_log_print_format(VeskLogLevelWarn, TAG,
                                          "Deassociation by user request while disconnected");
                }
                break;
            case 15:
                if (state != WifiBackendStateDisconnected) {
                    vesk_log_print_format(VeskLogLevelWarn, TAG,
                                          "Unknown error while connected/reconnecting");
                }
                break;
            default:
                wifi_log_unhandled_reason_code(group, reason);
                break;
        }
        // Runs for every reason of this group, unhandled ones included, and sends one link report
        // each time.
        wifi_stop_polling(wifi);
        return;
    }
    vesk_log_print_format(VeskLogLevelTrace, TAG, "Module state: 0x%hhX, reason: 0x%hhX",
                          event->module_stats.state_code, event->module_stats.reason_code);
}

}  // namespace

// The processor never delivered the scan's end: answer it and allow the next scan.
void wifi_scan_watchdog_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // The scan's end may have been handled just before this callback ran; its response has then
    // already been sent.
    if (!wifi->scan_in_progress) {
        return;
    }
    vesk_log_print_format(VeskLogLevelError, TAG, "Scan did not finish in %lu ms",
                          static_cast<unsigned long>(WIFI_SCAN_WATCHDOG_MS));
    wifi->scan_in_progress = false;
    // Drops whatever the unfinished scan had stored, so it cannot show up among the next scan's
    // results.
    sli_wifi_flush_scan_results_database();
    WifiResponse response{};
    response.type = WifiRequestTypeScan;
    response.status = wifi_decode_sl_status(WIFI_SL_STATUS_SCAN_TIMEOUT);
    wifi_send_response(wifi, &response);
}

void wifi_event_queue_callback(void* object, void* context) {
    (void)object;
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiEvent event;
    // Zero timeout: the event loop must not block here, and an empty queue is simply left. One
    // event is taken per call.
    if (vesk_message_queue_get(wifi->event_queue, &event, 0) != VeskStatusOk) {
        return;
    }
    switch (event.type) {
        case WifiEventTypeScanFinished:
            wifi_scan_finished_event_handler(wifi, &event);
            break;
        case WifiEventTypeModuleStats:
            wifi_module_stats_event_handler(wifi, &event);
            break;
    }
}

// --- Processor callbacks (kit thread) -------------------------------------------------------

sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg) {
    Wifi* wifi = static_cast<Wifi*>(arg);
    const bool failed = (event & SL_WIFI_EVENT_FAIL_INDICATION) != 0;
    // With the failure bit removed, a failed scan matches the same event value below as a
    // successful one, so both get an answer.
    event &= ~SL_WIFI_EVENT_FAIL_INDICATION;
    uint32_t status = 0;
    if (failed) {
        // Stands when the driver gives no usable payload, so a failure can never be passed on as
        // status 0.
        status = SL_STATUS_FAIL;
        if (data != nullptr && data_length >= sizeof status) {
            memcpy(&status, data, sizeof status);
        }
    }
    if (event == SL_WIFI_SCAN_RESULT_EVENT) {
        WifiEvent posted{};
        posted.type = WifiEventTypeScanFinished;
        posted.scan_finished.status = status;
        // If the post fails, scan_in_progress stays set and the watchdog later answers the request
        // with a timeout.
        if (!wifi_send_event(wifi, &posted)) {
            vesk_log_print_format(VeskLogLevelError, TAG, "BUG: %s failed to deliver event",
                                  "wifi_scan_callback");
        }
    }
    return failed ? 1 : 0;
}

sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length,
                                void* arg) {
    Wifi* wifi = static_cast<Wifi*>(arg);
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
        return 1;
    }
    // The length is checked before the copy, so a short or absent record is ignored rather than
    // read past its end.
    if (event != SL_WIFI_STATS_MODULE_STATE_EVENT || data == nullptr ||
        data_length < sizeof(sl_wifi_module_state_stats_response_t)) {
        return 0;
    }
    sl_wifi_module_state_stats_response_t record;
    memcpy(&record, data, sizeof record);
    WifiEvent posted{};
    posted.type = WifiEventTypeModuleStats;
    posted.module_stats.state_code = record.state_code;
    posted.module_stats.reason_code = record.reason_code;
    if (!wifi_send_event(wifi, &posted)) {
        vesk_log_print_format(VeskLogLevelError, TAG, "BUG: %s failed to deliver event",
                              "wifi_stats_callback");
    }
    return 0;
}
