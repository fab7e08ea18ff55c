#pragma once

// The device's map from attribute handles to the service objects and characteristics they belong
// to, filled as the other side initialises each service: the service, its characteristic
// declarations, values and subscription descriptors are written into the processor's GATT
// database, handles consecutive from the service's start handle. Entries are never removed.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/ble/service/ble_service.h"
#include "rsi_ble_gatt_apis.h"

typedef struct BleServiceRegistry BleServiceRegistry;

typedef struct {
    BleServiceObject* service;
    uint16_t char_index;  // the characteristic's intercom_index
} BleServiceRegistryEntry;

BleServiceRegistry* ble_service_registry_alloc(void);

// Registers service and all its characteristics; false when the processor refuses the service.
// The thread that registers services (one at a time).
bool ble_service_registry_add_service_entry(BleServiceRegistry* registry,
                                            BleServiceObject* service);

// The entry of a value or descriptor handle; null for any other handle. Any thread once the
// service is registered.
const BleServiceRegistryEntry* ble_service_registry_get_service_entry(BleServiceRegistry* registry,
                                                                      uint16_t handle);

// A characteristic's subscription: its descriptor's handle and the central's bits.
typedef struct {
    uint16_t handle;
    uint8_t value;
} BleServiceRegistryCccd;

// The subscriptions in force (value not 0), in rising handle order: at most max into out, their
// number to count. False when a service's lock cannot be had (count 0). Worker thread.
bool ble_service_registry_get_subscriptions(BleServiceRegistry* registry,
                                            BleServiceRegistryCccd* out, size_t max, size_t* count);

// Every characteristic's subscription value back to 0 (at disconnection). Takes each service's
// lock in turn, skipping a service whose lock cannot be had.
void ble_service_registry_reset_cccds(BleServiceRegistry* registry);

// The kit's UUID record of a UUID (uuid_size 2 or 16, written byte order).
uuid_t ble_service_registry_uuid_record(const Char_UUID_t* uuid, uint8_t uuid_size);

// The UUID as it goes on the air, least significant byte first; returns 2 or 16 bytes written.
size_t ble_service_registry_uuid_air_bytes(const Char_UUID_t* uuid, uint8_t uuid_size,
                                           uint8_t out[16]);
