#pragma once

// Inside the Wi-Fi service (and its tests): the service object, the request checks and codecs,
// and the data path shared by wifi.cpp, wifi_request.cpp and wifi_net.cpp.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "applications/services/wifi/wifi_types.h"
#include "lwip/netif.h"
#include "sl_net.h"
#include "sl_si91x_driver.h"
#include "sl_wifi.h"

typedef struct VeskEventLoop VeskEventLoop;
typedef struct VeskEventLoopTimer VeskEventLoopTimer;
typedef struct VeskMessageQueue VeskMessageQueue;
typedef struct VeskPubSub VeskPubSub;
typedef struct VeskSemaphore VeskSemaphore;
typedef struct IntercomChannel IntercomChannel;

struct Wifi {
    VeskEventLoop* event_loop;
    VeskMessageQueue* event_queue;         // 16 WifiEvent, from the processor's callbacks
    VeskMessageQueue* request_queue;       // 1 WifiRequest, from the "Wifi" channel
    VeskEventLoopTimer* info_timer;        // periodic link report while connected
    VeskEventLoopTimer* scan_watchdog;     // answers a scan whose end never came
    VeskPubSub* event_pubsub;              // record "wifi"
    IntercomChannel* intercom_ch_control;  // "Wifi"
    IntercomChannel* intercom_ch_data;     // "WifiData"
    VeskSemaphore* tcpip_lock;             // given by each interface operation on the stack thread
    VeskSemaphore* ipv6_ready_semaphore;   // given when the first address is valid or duplicated
    struct netif netif;                    // the local stack's Wi-Fi interface
    uint8_t mac[6];                        // station MAC read at start
    std::atomic<uint32_t> tx_drop_count;   // frames towards the air that the processor refused
    std::atomic<uint32_t> rx_drop_count;   // frames from the air the other side did not take
    std::atomic<uint32_t> tx_warn_tick;    // tick of the last TX drop warning, for rate limiting
    std::atomic<uint32_t> rx_warn_tick;    // tick of the last RX drop warning
    std::atomic<bool> tx_warned;           // a TX drop warning was ever logged
    std::atomic<bool> rx_warned;
    std::atomic<uint32_t> request_drop_count;  // requests that found the request queue full
    WifiBackendState state;
    bool scan_in_progress;
    bool driver_ready;  // start-up reached the processor and the IP interface
};

// Internal processor-style statuses that decode to WifiStatus values of their own.
#define WIFI_SL_STATUS_ALREADY_CONNECTED ((sl_status_t)0xFFFF0003u)
#define WIFI_SL_STATUS_REFUSED ((sl_status_t)0xFFFF0001u)
#define WIFI_SL_STATUS_SCAN_TIMEOUT ((sl_status_t)0xFFFF0002u)

// A scan of every 2.4 GHz channel ends within a few seconds; past this its event is lost.
#define WIFI_SCAN_WATCHDOG_MS 15000u

// --- The service (wifi.cpp), service thread only ----------------------------------------------

// Sets the link view and publishes it on record "wifi" when it changed.
void wifi_set_state(Wifi* wifi, WifiBackendState state);
// Sends one WifiResponse on "Wifi", waiting without limit for the link.
void wifi_send_response(Wifi* wifi, const WifiResponse* response);
// Starts or stops the 15 s link report; either sends one report at once.
void wifi_start_polling(Wifi* wifi);
void wifi_stop_polling(Wifi* wifi);

// --- Processor events (wifi_events.cpp) ------------------------------------------------------

// Event-loop callbacks of the event queue and the scan watchdog (service thread).
void wifi_event_queue_callback(void* object, void* context);
void wifi_scan_watchdog_callback(void* context);
// Processor callbacks (kit thread): they only queue events, waiting at most 200 ms.
sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);
sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);

// --- Requests and codecs (wifi_request.cpp) --------------------------------------------------

// Lengths of an accepted Connect's texts.
typedef struct {
    size_t ssid_length;
    size_t passphrase_length;
} WifiCredentialLengths;

// Checks a Connect's credentials from the other side: the security mode in the table, each text
// terminated within its field, an SSID of 1..32 bytes, and unless the mode is Open a passphrase
// of 8..63 characters. Logs the reason of a refusal at Warn. Any thread.
bool wifi_credentials_check(const WifiCredentials* credentials, WifiCredentialLengths* lengths);

// Processor security for a checked mode; a mode outside the table is a failed check.
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode);
// Mode for a processor security value; values above 10 are Unsupported.
WifiSecurityMode wifi_decode_security_mode(uint8_t security);
// The credential slot for a mode: none for Open.
sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode);
// WifiStatus of a processor status.
WifiStatus wifi_decode_sl_status(sl_status_t status);
// An SSID of length bytes (at most 32 taken) in the processor's form.
void wifi_encode_ssid(const char* ssid, size_t length, sl_wifi_ssid_t* out);

// --- Data path and IP interface (wifi_net.cpp) -----------------------------------------------

// Shortest frame towards the other side; shorter ones are zero-padded.
#define WIFI_FRAME_MIN_LENGTH 60

typedef enum : uint8_t {
    WifiFrameRouteDrop = 0,   // not a frame: descriptor length below a header or past the buffer
    WifiFrameRouteLocal = 1,  // IPv6: the local stack only
    WifiFrameRouteOtherSide = 2,  // anything else: the other side
} WifiFrameRoute;

// Where a processor receive buffer (descriptor, then the frame; available bytes in all) goes.
// Unless dropped, *frame and *length are what to pass on: a frame under 60 bytes is copied into
// padded and zero-filled to 60. Any thread.
WifiFrameRoute wifi_net_route_frame(const uint8_t* buffer, size_t available,
                                    uint8_t padded[WIFI_FRAME_MIN_LENGTH], const uint8_t** frame,
                                    size_t* length);
// Whether an Ethernet frame is the station's own (source mac) repeated back to it (destination
// not mac) by the access point.
bool wifi_net_is_reflected(const uint8_t* frame, const uint8_t mac[6]);

// "WifiData" receive callback (link receive thread): one frame towards the air.
void wifi_net_intercom_rx_callback(const uint8_t* data, size_t size, void* context);
// A frame from the air for the other side; length at least 60. Kit thread.
void wifi_net_intercom_input(const uint8_t* data, size_t length);
// An IPv6 frame from the air for the local stack. Kit thread.
void wifi_net_tcpip_input(const uint8_t* data, size_t length);
// Adds the interface (down) with mac; stores wifi, which must not be set yet. Service thread.
void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac[6]);
// Brings the interface up and waits up to 5000 ms for a valid IPv6 address. Service thread.
void wifi_net_tcpip_netif_up(Wifi* wifi);
// Takes the interface down. Service thread.
void wifi_net_tcpip_netif_down(Wifi* wifi);
