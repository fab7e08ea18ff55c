#pragma once
// The device information report: the firmware build, the network processor's firmware version
// and addresses, the chip's security configuration from its boot record, and whether the key
// store checks out, as an ordered list of key/value properties. Runs on its caller's thread and
// blocks until the network processor is up ("wifi") and has answered; not for interrupts.
#include <stdint.h>

#include "core/string.h"
#include "toolbox/property.h"

typedef struct {
    VeskString* firmware_version;  // "unknown" until read
    VeskString* mac_ble;           // most significant byte first; "unknown" until read
    VeskString* mac_wifi;          // in transmission order; "unknown" until read
} VeskHalInfoNwp;

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

/// Hands every property to out, in order, keys joined with sep ('_' or '.'); only the last with
/// last true. Nothing without a version record.
void vesk_hal_info_get(PropertyValueCallback out, char sep, void* context);
void vesk_hal_info_get_api_version(uint16_t* major, uint16_t* minor);
/// "none", "ctr", "xts", or "unknown" for any other mode.
const char* vesk_hal_info_get_encryption_mode(uint8_t mode);

VeskHalInfoNwp* vesk_hal_info_nwp_alloc(void);
void vesk_hal_info_nwp_free(VeskHalInfoNwp* instance);
/// Fills the three texts: up to 10 attempts of version, BLE address, Wi-Fi MAC.
void vesk_hal_info_get_nwp(VeskHalInfoNwp* instance);
bool vesk_hal_info_get_nwp_version(VeskString* version_str);
bool vesk_hal_info_get_nwp_ble_mac(VeskString* ble_mac_str);
bool vesk_hal_info_get_nwp_wifi_mac(VeskString* wifi_mac_str);
/// "%x%x.%u.%u.%u.%u.%u.%u": chip id, ROM id, major, minor, security, patch, customer id, build.
void sl_rps_format_nwp_version(VeskString* string, const SlRpsNwpVersion* data);
/// The key store's checks (the backup server's crypto_backup_verify_enclave).
bool vesk_hal_info_verify_crypto_enclave(void);
