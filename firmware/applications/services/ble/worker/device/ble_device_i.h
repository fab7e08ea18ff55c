#pragma once

// Inside the device: its fields, for the device's own files (state machine, security, transport).
// Worker thread, except where a field says otherwise.

#include <stdint.h>

#include <atomic>

#include "applications/services/ble/worker/device/ble_device.h"

typedef struct BleAdvertiseContext BleAdvertiseContext;
typedef struct BleConnectionContext BleConnectionContext;
typedef struct BleReceiverContext BleReceiverContext;
typedef struct BleSecurityData BleSecurityData;

struct BleDevice {
    BleDeviceBase base;                  // this device: role Remote, the chip's address
    std::atomic<BleDeviceState> state;   // written on the worker thread, read anywhere
    uint16_t mtu_size;                   // ATT_MTU of the link, bytes
    uint16_t max_payload_size;           // mtu_size - 3: one notification or indication
    BleConnectionContext* connection;    // while connected, else null
    BleDeviceBase* peer;                 // the connected central (inside connection), or null
    BleServiceRegistry* registry;        // the GATT database's handles
    BleSecurityData* security_data;      // the bond, loaded at creation
    BleAdvertiseContext* advertise;      // advertising data and name
    BleTransmitter* transmitter;         // the worker's; values to the central
    BleReceiverContext* receiver;        // while connected, else null; the central's writes
    BleDeviceUpdateDone update_done_cb;  // the end of the connection tuning, or null
    void* update_done_context;
};
