#pragma once

// The events the worker thread runs, radio events (copied from the kit's records) and the
// worker's own commands, with the data the commands carry.

#include <stdint.h>

#include "applications/services/ble/worker/device/ble_device.h"

typedef enum : uint8_t {
    BleIncomingNwpEventTypeUnknown = 0,
    BleIncomingNwpEventTypeExit = 1,
    BleIncomingNwpEventTypeForgetPaired = 2,
    BleIncomingNwpEventTypeConnected = 3,
    BleIncomingNwpEventTypeDisconnected = 4,
    BleIncomingNwpEventTypePhyUpdateComplete = 5,
    BleIncomingNwpEventTypeConnUpdate = 6,
    BleIncomingNwpEventTypeDataLengthChange = 7,
    BleIncomingNwpEventTypeReceiveRemoteFeatures = 8,
    BleIncomingNwpEventTypeReadRequest = 9,
    BleIncomingNwpEventTypeWrite = 10,
    BleIncomingNwpEventTypeDataTransmit = 11,
    BleIncomingNwpEventTypeMtu = 12,
    BleIncomingNwpEventTypeSmpResponse = 13,
    BleIncomingNwpEventTypeSmpEncryptStarted = 14,
    BleIncomingNwpEventTypeSmpLtkRequest = 15,
    BleIncomingNwpEventTypeSmpSecurityKeys = 16,
    BleIncomingNwpEventTypeSmpPairingFailed = 17,
    // The BLE service thread's calls, run on the worker thread so that per-connection objects
    // and advertising are touched by one thread only.
    BleIncomingNwpEventTypeSend = 18,            // BleWorkerSendData, then the value
    BleIncomingNwpEventTypeReceiveConfirm = 19,  // BleWorkerConfirmData
    BleIncomingNwpEventTypeSetName = 20,         // the name, NUL-terminated
    BleIncomingNwpEventTypeCount = 21,
} BleIncomingNwpEventType;

#pragma pack(push, 1)

// Head of a Send event; size value bytes follow it.
typedef struct {
    uint16_t handle;
    uint8_t cccd_value;
    uint32_t size;
} BleWorkerSendData;

typedef struct {
    uint16_t handle;
    uint8_t cccd_value;
} BleWorkerConfirmData;

#pragma pack(pop)
