#pragma once

// The six built-in GATT services, in BleServiceIndex order: their UUIDs, characteristics,
// properties and value sizes. The values themselves come from the other side.

#include "applications/services/ble/service/ble_service.h"

typedef enum : uint16_t {
    BleGenericAccessCharacterDeviceName = 0,
    BleGenericAccessCharacterAppearance = 1,
} BleGenericAccessCharacterIndex;

typedef enum : uint16_t {
    BleGenericAttributeCharacterServiceChanged = 0,
} BleGenericAttributeCharacterIndex;

typedef enum : uint16_t {
    BleSrvDeviceInfoCharacterIndexSerialNumber = 0,
    BleSrvDeviceInfoCharacterIndexHardwareRevision = 1,
    BleSrvDeviceInfoCharacterIndexSoftwareRevision = 2,
} BleSrvDeviceInfoCharacterIndex;

typedef enum : uint16_t {
    BleSrvBatteryCharacterIndexBatteryLevel = 0,
    BleSrvBatteryCharacterIndexBatteryStatus = 1,
} BleSrvBatteryCharacterIndex;

typedef enum : uint16_t {
    BleUartCharacteristicIndexRx = 0,
    BleUartCharacteristicIndexTx = 1,
    BleUartCharacteristicIndexSession = 2,
} BleUartCharacteristicIndex;

// Indexed by BleServiceIndex.
extern const BleServiceConfig service_config[BleServiceIndexCount];
