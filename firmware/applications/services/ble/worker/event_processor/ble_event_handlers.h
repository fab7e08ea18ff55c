#pragma once

// The worker thread's handler of each event type: bool(data_size, data, worker), data the
// event's own copy (null when data_size is 0). A false result is logged as a failed event.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/ble/worker/event_processor/ble_event_types.h"

typedef struct BleWorker BleWorker;

typedef bool (*BleIncomingNwpEventHandler)(size_t data_size, const void* data, BleWorker* worker);

// Indexed by BleIncomingNwpEventType; null for Unknown and DataTransmit.
extern const BleIncomingNwpEventHandler event_handlers[BleIncomingNwpEventTypeCount];

// Worker commands (ble_event_handlers_cmd.cpp).
bool ble_event_handler_cmd_exit(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_cmd_forget_paired(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_cmd_send(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_cmd_receive_confirm(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_cmd_set_name(size_t data_size, const void* data, BleWorker* worker);

// GAP (ble_event_handlers_gap.cpp).
bool ble_event_handler_gap_connected(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_gap_disconnected(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_gap_phy_update_complete(size_t data_size, const void* data,
                                               BleWorker* worker);
bool ble_event_handler_gap_connection_update(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_gap_length_change(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_gap_receive_remote_features(size_t data_size, const void* data,
                                                   BleWorker* worker);

// GATT (ble_event_handlers_gatt.cpp).
bool ble_event_handler_gatt_read_request_event(size_t data_size, const void* data,
                                               BleWorker* worker);
bool ble_event_handler_gatt_write_event(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_gatt_mtu(size_t data_size, const void* data, BleWorker* worker);

// SMP (ble_device_security.cpp). data is the kit's record of the event type.
bool ble_event_handler_smp_response(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_smp_encrypt_started(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_smp_ltk_request(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_smp_security_keys(size_t data_size, const void* data, BleWorker* worker);
bool ble_event_handler_smp_pairing_failed(size_t data_size, const void* data, BleWorker* worker);
