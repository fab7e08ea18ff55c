#pragma once

// The BLE worker: the thread "BleWorker" that owns the radio side of the peripheral (advertising,
// the one connection, pairing, values to and from the central). The BLE service thread calls
// these; the calls marked blocking wait for the worker thread.

#include <stddef.h>
#include <stdint.h>

typedef struct BleWorker BleWorker;
typedef struct BleServiceObject BleServiceObject;

// Called on the worker thread when a central is connected and bonded (address is its Origin
// address as "AA:BB:CC:DD:EE:FF") or has gone (address all zero bytes, 18 of them).
typedef void (*BleConnectionStateChanged)(void* context, bool connected, const char* address);

// Creates the worker (thread not started), its device with the name "ORNEL Pad" and the stored
// bond, and registers the radio callbacks. Once per boot. BLE service thread.
BleWorker* ble_worker_init(BleConnectionStateChanged connect_callback, void* context);

// Starts the worker thread (and with it advertising) unless it runs; blocks until the device has
// started. True when it advertises (or a central is connected); false before ble_worker_init and
// when advertising could not start. BLE service thread.
bool ble_worker_start(void);

// Stops the worker thread if it runs, disconnecting a central first; blocks until it has ended.
// BLE service thread.
void ble_worker_stop(void);

// Adds service and its characteristics to the GATT database; false when the processor refuses the
// service, and before ble_worker_init. BLE service thread.
bool ble_worker_register_service(BleServiceObject* service);

// Pushes a value to the connected central (nothing when none is connected, or before
// ble_worker_init). BLE service thread.
void ble_worker_send(uint16_t handle, size_t size, const uint8_t* data, uint8_t cccd_value);

// Confirms to the central the write on handle that the other side has acknowledged; cccd_value
// bit 1 set confirms an indication. BLE service thread.
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);

// Clears the stored bond (disconnecting a central first); the result of the deletion. Blocks, and
// answers at once when the worker thread does not run. BLE service thread.
bool ble_worker_forget_pairing(void);

// Whether a bond is stored. BLE service thread.
bool ble_worker_pairing_exists(void);

// The new advertised name (NUL-terminated; cut to fit the advertising data). BLE service thread.
void ble_worker_set_name(const char* name);
