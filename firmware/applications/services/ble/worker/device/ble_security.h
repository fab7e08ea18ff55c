#pragma once

// The one bond this peripheral keeps: the central's keys and the encryption record of the link,
// stored unchanged as NVM object 0x10001 (record "nvm"), the bonded central's subscriptions next
// to it (object 0x10003), and the processor's address resolution set up from them. Worker thread,
// except ble_security_pairing_present (any thread: it only reads the encryption record). Every call
// may block on the store or the processor.

#include <stddef.h>
#include <stdint.h>

#include "rsi_ble_types.h"

#define BLE_SECURITY_DATA_VERSION 1

// The stored record, 118 bytes, packed, little-endian.
struct __attribute__((packed)) BleSecurityData {
    uint8_t version;                        // BLE_SECURITY_DATA_VERSION
    uint8_t padding;                        // 0
    rsi_bt_event_le_security_keys_t irk;    // the peer's keys, from the pairing's key exchange
    rsi_bt_event_encryption_enabled_t ltk;  // the encryption record of the pairing
};
typedef struct BleSecurityData BleSecurityData;
static_assert(sizeof(BleSecurityData) == 118);

// A zeroed record with version 1.
BleSecurityData* ble_security_alloc(void);
void ble_security_free(BleSecurityData* security);

// Loads the stored record and sets up address resolution; whether a bond exists (false when
// nothing could be loaded).
bool ble_security_init(BleSecurityData* security);

// Each reports success. Load leaves the record as it was unless a whole record was read.
bool ble_security_load_data(BleSecurityData* security);
// Writes all 118 bytes.
bool ble_security_save_data(BleSecurityData* security);
// Deletes the object (false when there was none) and the subscriptions stored with it; the
// record zeroed, version 1 either way.
bool ble_security_delete_data(BleSecurityData* security);

// One subscription of the bonded central, as stored: packed, little-endian. The object is 1 to
// BLE_SECURITY_CCCD_MAX of them, only the CCCDs whose value is not 0.
struct __attribute__((packed)) BleSecurityCccd {
    uint16_t handle;  // the CCCD's attribute handle
    uint16_t value;   // its two octets: bit 0 notifications, bit 1 indications
};
typedef struct BleSecurityCccd BleSecurityCccd;
static_assert(sizeof(BleSecurityCccd) == 4);

#define BLE_SECURITY_CCCD_MAX 16

// Stores count entries (at most BLE_SECURITY_CCCD_MAX); none deletes the object. Success.
bool ble_security_save_cccds(const BleSecurityCccd* cccds, size_t count);
// The stored entries into cccds; their count, 0 when none are stored or the object's size is not
// a whole number of entries within the maximum (with a warning).
size_t ble_security_load_cccds(BleSecurityCccd cccds[BLE_SECURITY_CCCD_MAX]);

const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* security);
void ble_security_set_rpa_data(BleSecurityData* security,
                               const rsi_bt_event_le_security_keys_t* keys);
const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(
    const BleSecurityData* security);
void ble_security_set_pairing_data(BleSecurityData* security,
                                   const rsi_bt_event_encryption_enabled_t* record);

// Whether any of size bytes is non-zero.
bool ble_security_key_is_present(const uint8_t* key, size_t size);
// A bond exists: the encryption record's key is present.
bool ble_security_pairing_present(const BleSecurityData* security);

// Gives the stored local IRK to the processor and enables resolution, or generates a new IRK
// when none is stored.
void ble_security_rpa_init(BleSecurityData* security);
// The bonded peer on the resolving list, resolution on, privacy mode for it; success.
bool ble_security_rpa_enable(BleSecurityData* security);
// Resolution off, the resolving list cleared, a new IRK; success.
bool ble_security_rpa_disable(BleSecurityData* security);
// 16 random bytes given to the processor as its IRK (not stored).
void ble_security_generate_and_set_irk(void);
