#pragma once

// The advertising set: its parameters (open, or for the bonded central only), the advertising
// data from a fixed template and the scan response carrying the device name.

#include <stddef.h>
#include <stdint.h>

#include "rsi_ble_types.h"

typedef struct BleAdvertiseContext BleAdvertiseContext;

// Room for the name in the 31-byte scan response: length and type bytes, then the name.
#define BLE_ADVERTISE_NAME_MAX 29
// A longer name keeps this many bytes and gets "..." after them.
#define BLE_ADVERTISE_NAME_CUT 26

typedef enum : uint8_t {
    BleAdvertiseAeDataTypeAdvertise = 1,
    BleAdvertiseAeDataTypeScanResponse = 3,
} BleAdvertiseAeDataType;

// Data-element types used here.
typedef enum : uint8_t {
    BleAdvertiseElementFlags = 0x01,
    BleAdvertiseElementIncomplete16BitUuids = 0x02,
    BleAdvertiseElementShortenedLocalName = 0x08,
    BleAdvertiseElementCompleteLocalName = 0x09,
    BleAdvertiseElementAppearance = 0x19,
    BleAdvertiseElementManufacturerData = 0xFF,
} BleAdvertiseElement;

#pragma pack(push, 1)

typedef struct {
    uint8_t length;  // of type and content
    uint8_t type;    // BleAdvertiseElement
} BleAdvertiseHeader;

typedef struct {
    BleAdvertiseHeader header;
    uint8_t data;
} BleAdvertiseByteData;

typedef struct {
    BleAdvertiseHeader header;
    uint16_t data;
} BleAdvertiseWordData;

typedef struct {
    BleAdvertiseHeader header;
    uint16_t uuid;
} BleAdvertiseServiceClassUUID;

// What everyone may see: flags and the service class.
typedef struct {
    BleAdvertiseByteData flags;
    BleAdvertiseServiceClassUUID service_class;
} BleAdvertiseConfigAnonymous;

typedef struct {
    BleAdvertiseConfigAnonymous anonymous;
    BleAdvertiseWordData appearance;
    BleAdvertiseWordData manufacturer;  // the maker's Bluetooth company identifier
} BleAdvertiseConfigPublic;

typedef struct {
    BleAdvertiseHeader header;
    uint8_t name[BLE_ADVERTISE_NAME_MAX];
} BleAdvertiseLocalName;

#pragma pack(pop)

static_assert(sizeof(BleAdvertiseConfigAnonymous) == 7);
static_assert(sizeof(BleAdvertiseConfigPublic) == 15);
static_assert(sizeof(BleAdvertiseLocalName) == 31);

// The advertising data for anyone.
extern const BleAdvertiseConfigPublic advertise_config_template;

// An empty name until ble_advertise_set_name. Thread only.
BleAdvertiseContext* ble_advertise_alloc(void);

// A name of more than 29 bytes keeps its first 26 (never half a UTF-8 character) and "...", and
// is sent as a shortened name. Any thread.
void ble_advertise_set_name(BleAdvertiseContext* context, const char* name);

// Sets up and enables the advertising set: for anyone, or (paired) with the reduced data for the
// bonded central named by keys only. False when the processor refuses to enable it.
bool ble_advertise_start(BleAdvertiseContext* context, bool paired,
                         const rsi_bt_event_le_security_keys_t* keys);
// Sets advertising data and scan response for paired or not; false when either is refused.
bool ble_advertise_refresh_data(BleAdvertiseContext* context, bool paired);
// Disables the set; the processor's status.
int32_t ble_advertise_stop(BleAdvertiseContext* context);

// The scan response's name element as it is now (length + 1 bytes); for tests and diagnostics.
size_t ble_advertise_get_name_element(BleAdvertiseContext* context,
                                      uint8_t out[sizeof(BleAdvertiseLocalName)]);
