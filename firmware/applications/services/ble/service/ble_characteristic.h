#pragma once

// One GATT characteristic whose value belongs to the other side: its stored value, the central's
// subscription bits and the state machine that has every change acknowledged exactly once. All
// calls run under the owning service's lock (BLE service thread, or the worker thread for a
// central's write); the value lock is a semaphore taken when a value is stored and released when
// its acknowledgement arrives, possibly on the other thread.

#include <stddef.h>
#include <stdint.h>

// GATT property bits of a characteristic.
enum : uint8_t {
    BleCharPropertyRead = 0x02,
    BleCharPropertyWrite = 0x08,
    BleCharPropertyNotify = 0x10,
    BleCharPropertyIndicate = 0x20,
};

// Client characteristic configuration bits (the central's subscription).
enum : uint8_t {
    BleCccdNotify = 0x01,
    BleCccdIndicate = 0x02,
};

// Largest value a characteristic holds: what one attribute carries in the GATT database.
#define BLE_CHARACTERISTIC_MAX_DATA_SIZE 240u

typedef enum : uint8_t {
    BleCharacteristicStateInit = 0,
    BleCharacteristicStateIdle = 1,
    BleCharacteristicStateModifiedLocal = 2,   // written by the central, not yet sent
    BleCharacteristicStateModifiedRemote = 3,  // set by the other side, not yet acknowledged
    BleCharacteristicStateWaitResponse = 4,  // sent to the other side, awaiting its acknowledgement
} BleCharacteristicState;

// A 16-bit UUID, or a 128-bit one in its written order (most significant byte first).
typedef union {
    uint16_t Char_UUID_16;
    uint8_t Char_UUID_128[16];
} Char_UUID_t;

typedef struct {
    uint16_t intercom_index;  // place in the service's characteristic array and on the wire
    Char_UUID_t uuid;         //
    uint8_t uuid_size;        // 2 or 16
    uint8_t char_properties;  // BleCharProperty bits
    uint16_t
        initial_data_size;   // bytes of zeros held from the start; 0: empty until the first value
    uint16_t max_data_size;  // largest value accepted, at most BLE_CHARACTERISTIC_MAX_DATA_SIZE
    const char* name;
} BleCharacteristicConfig;

// Service-data entry header on the wire, then data_size value bytes.
typedef struct __attribute__((packed)) {
    uint16_t index;      // intercom_index within the service
    uint16_t data_size;  // value bytes that follow (0 for an acknowledgement)
    uint8_t frame_type;  // BleIntercomFrameType: Request a new value, Response an acknowledgement
    uint32_t seq_num;    // the characteristic's sequence number at the sender
} BleCharacteristicDataHeader;
static_assert(sizeof(BleCharacteristicDataHeader) == 9);

typedef struct BleCharacteristicObject BleCharacteristicObject;
typedef struct BleServiceObject BleServiceObject;

// A value the other side set, to push to the central. Called under the service lock.
typedef void (*BleDataUpdatedCallback)(size_t size, const uint8_t* data, void* context);
// The other side acknowledged a value the central wrote. Called under the service lock.
typedef void (*BleDataTransmitDoneCallback)(void* context);

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicConfig* config,
                                                  BleServiceObject* service);
// The value lock must be free (no change waits for an acknowledgement).
void ble_characteristic_free(BleCharacteristicObject* characteristic);

// A central's write: stores the value (taking the value lock for up to 250 ms), state
// ModifiedLocal. False, with nothing changed, when the value cannot be stored (busy, empty or
// larger than the maximum).
bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const uint8_t* data,
                                 size_t size);

// A value from the other side: state ModifiedRemote, then the update callback. False, with
// nothing changed, when the value cannot be stored.
bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* characteristic,
                                             const uint8_t* data, size_t size);

// Whether the entry (header, its data_size value bytes) would be accepted by decode now, without
// changing anything. Logs why not.
bool ble_characteristic_check_entry(BleCharacteristicObject* characteristic,
                                    const BleCharacteristicDataHeader* header);

// Applies one entry that check_entry accepted.
bool ble_characteristic_decode(BleCharacteristicObject* characteristic,
                               const BleCharacteristicDataHeader* header, const uint8_t* data);

// Whether the characteristic has a change to send (ModifiedLocal or ModifiedRemote).
bool ble_characteristic_is_modified(BleCharacteristicObject* characteristic);

// Writes the characteristic's entry to out (at least ble_characteristic_encoded_size bytes) and
// moves it on: Init and ModifiedRemote give an acknowledgement, ModifiedLocal a Request. Idle and
// WaitResponse cannot be encoded (failed check). Returns the bytes written.
size_t ble_characteristic_encode(BleCharacteristicObject* characteristic, uint8_t* out);
size_t ble_characteristic_encoded_size(BleCharacteristicObject* characteristic);

// Back to the state after alloc: value zeroed at its initial size, sequence 0, state Init, the
// value lock released if a change held it. Handles, subscription and callbacks stay.
void ble_characteristic_reset(BleCharacteristicObject* characteristic);

const BleCharacteristicConfig* ble_characteristic_get_config(BleCharacteristicObject* c);
const uint8_t* ble_characteristic_get_data(BleCharacteristicObject* c);
size_t ble_characteristic_get_data_size(BleCharacteristicObject* c);
BleCharacteristicState ble_characteristic_get_state(BleCharacteristicObject* c);
uint32_t ble_characteristic_get_sequence_num(BleCharacteristicObject* c);
uint16_t ble_characteristic_get_handle(BleCharacteristicObject* c);
uint16_t ble_characteristic_get_cccd_handle(BleCharacteristicObject* c);
uint8_t ble_characteristic_get_cccd_value(BleCharacteristicObject* c);
void ble_characteristic_set_cccd_value(BleCharacteristicObject* c, uint8_t value);

// Each attribute handle is set once (from 0); a second set is a failed check.
void ble_characteristic_set_handle(BleCharacteristicObject* c, uint16_t handle);
void ble_characteristic_set_cccd_handle(BleCharacteristicObject* c, uint16_t handle);

// Null clears; a callback never replaces one already set.
void ble_characteristic_register_update_callback(BleCharacteristicObject* c,
                                                 BleDataUpdatedCallback callback, void* context);
// Sets or clears.
void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* c,
                                                  BleDataTransmitDoneCallback callback,
                                                  void* context);
