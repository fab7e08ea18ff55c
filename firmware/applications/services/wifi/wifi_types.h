#pragma once

// The "Wifi" channel's payloads (little-endian, packed, one-byte enumerations) and the service's
// internal event. Fields of a request are raw wire bytes until wifi_request_check accepted them.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/wifi/wifi.h"

typedef enum : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,  // the type of the unsolicited link report
    WifiRequestTypeForget = 5,
    WifiRequestTypeDeinit = 6,
} WifiRequestType;

typedef enum : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
} WifiStatus;

typedef enum : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
    WifiSecurityModeCount = 8,
} WifiSecurityMode;

// Field sizes of the wire texts, terminator included.
#define WIFI_SSID_FIELD_SIZE 34
#define WIFI_PASSPHRASE_FIELD_SIZE 64
// Longest SSID the air carries.
#define WIFI_SSID_MAX_LENGTH 32
#define WIFI_SCAN_RESULTS_MAX 28

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_FIELD_SIZE];              // NUL-terminated
    char passphrase[WIFI_PASSPHRASE_FIELD_SIZE];  // NUL-terminated
    WifiSecurityMode security_mode;
} WifiCredentials;

typedef struct __attribute__((packed)) {
    WifiCredentials credentials;
} WifiConnectRequest;

// One "Wifi" frame from the other side: exactly 100 bytes.
typedef struct __attribute__((packed)) {
    WifiRequestType type;
    WifiConnectRequest connect;  // Connect only; other types ignore it
} WifiRequest;
static_assert(sizeof(WifiRequest) == 100, "WifiRequest is a 100-byte wire payload");

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_FIELD_SIZE];  // NUL-terminated
    WifiSecurityMode security_mode;
    uint8_t rssi;  // as the processor reports it: the magnitude in dBm (45 means -45 dBm)
} WifiScanResult;
static_assert(sizeof(WifiScanResult) == 36);

typedef struct __attribute__((packed)) {
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;  // entries filled, 0..28
} WifiScanResults;

typedef struct __attribute__((packed)) {
    WifiBackendState state;
    uint8_t bssid[6];
    uint8_t padding;
    int32_t rssi;  // dBm, as the processor reports the signal strength
    uint16_t channel;
} WifiBackendInfo;
static_assert(sizeof(WifiBackendInfo) == 14);

// One "Wifi" frame to the other side: always 1016 bytes, zero where unused.
typedef struct __attribute__((packed)) {
    WifiRequestType type;  // the request answered, or BackendInfo for a link report
    WifiStatus status;
    uint8_t reserved[2];
    union __attribute__((packed)) {
        uint8_t hw_address[6];  // Init
        WifiScanResults scan_results;
        WifiBackendInfo backend_info;
        uint8_t raw[1012];
    };
} WifiResponse;
static_assert(sizeof(WifiResponse) == 1016, "WifiResponse is a 1016-byte wire payload");
static_assert(offsetof(WifiResponse, scan_results) + offsetof(WifiScanResults, count) == 1012);
static_assert(offsetof(WifiResponse, backend_info) + offsetof(WifiBackendInfo, rssi) == 12);
static_assert(offsetof(WifiResponse, backend_info) + offsetof(WifiBackendInfo, channel) == 16);

typedef enum : uint8_t {
    WifiEventTypeScanFinished = 0,
    WifiEventTypeModuleStats = 1,
} WifiEventType;

// What the processor's callbacks queue for the service thread: 8 bytes.
typedef struct {
    WifiEventType type;
    union {
        struct {
            uint32_t status;  // processor status; 0 when the scan succeeded
        } scan_finished;
        struct {
            uint8_t state_code;
            uint8_t reason_code;
        } module_stats;
    };
} WifiEvent;
static_assert(sizeof(WifiEvent) == 8);
