// The device's side of the data transport: the central's reads and writes looked up in the
// registry and answered, values from the other side cut into chunks for the transmitter, and the
// other side's acknowledgements of the central's writes. Worker thread.
#include "applications/services/ble/service/ble_characteristic.h"
#include "applications/services/ble/service/ble_service.h"
#include "applications/services/ble/worker/ble_status.h"
#include "applications/services/ble/worker/device/ble_device_i.h"
#include "applications/services/ble/worker/device/ble_service_registry.h"
#include "applications/services/ble/worker/transport/ble_receiver.h"
#include "applications/services/ble/worker/transport/ble_transmitter.h"
#include "core/check.h"
#include "core/log.h"
#include "rsi_ble_gatt_apis.h"

// Handles tie this code together: a registry entry turns a handle into a service and a
// characteristic index, and reads, writes and outgoing values start from that lookup. A read is
// finished here, under the service's lock. A write is passed to the receiver, and the other side's
// acknowledgement reaches the same receiver later through ble_device_receive_confirm. Outgoing
// values take the opposite way, through the transmitter, and only if the central's subscription
// and the characteristic's properties agree on a kind.
#define TAG "BleDevice"

namespace {

// An ATT error response names the request it refuses, so the opcode passed to refuse must match
// what the central sent.
constexpr uint8_t ATT_READ_REQUEST = 0x0A;
constexpr uint8_t ATT_READ_BLOB_REQUEST = 0x0C;
constexpr uint8_t ATT_WRITE_REQUEST = 0x12;
constexpr uint8_t ATT_ERROR_INVALID_HANDLE = 0x01;
constexpr uint8_t ATT_ERROR_INVALID_OFFSET = 0x07;
constexpr uint8_t ATT_ERROR_UNLIKELY = 0x0E;
constexpr uint8_t READ_TYPE_BLOB = 1;
constexpr uint32_t SERVICE_LOCK_TIMEOUT_MS = 100;

// A failure to send the refusal is only logged. Callers return false either way, so false does not
// prove that the central received an error.
void refuse(const uint8_t* address, uint16_t handle, uint8_t opcode, uint8_t error) {
    const int32_t status = rsi_ble_att_error_response(address, handle, opcode, error);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Error response failed status: %08lX",
                              ble_status_hex(status));
    }
}

// Stopping and Forgetting count as not connected, even while the disconnection is still
// outstanding. The peer test is what lets ble_device_send_data dereference device->peer.
bool connected(const BleDevice* device) {
    return ble_device_get_state(device) == BleDeviceStateConnected && device->peer != nullptr;
}

// The transmitter that may carry the value now: what the central subscribed to and the
// characteristic allows, indications first. 0 when neither.
uint8_t push_kind(const BleDevice* device, uint16_t handle, uint8_t cccd_value) {
    const BleServiceRegistryEntry* entry =
        ble_service_registry_get_service_entry(device->registry, handle);
    // An unknown handle gives 0, the same as no subscription, so ble_device_send_data reports
    // success and sends nothing.
    if (entry == nullptr) {
        return 0;
    }
    const BleCharacteristicConfig* config =
        ble_characteristic_get_config(ble_service_get_char(entry->service, entry->char_index));
    // Both sides must agree on the kind. A central that set both bits on a characteristic offering
    // only notifications fails this test and is served by the next one.
    if ((cccd_value & BleCccdIndicate) != 0 &&
        (config->char_properties & BleCharPropertyIndicate) != 0) {
        return BleCccdIndicate;
    }
    if ((cccd_value & BleCccdNotify) != 0 &&
        (config->char_properties & BleCharPropertyNotify) != 0) {
        return BleCccdNotify;
    }
    return 0;
}

}  // namespace

bool ble_device_process_write_request(BleDevice* device,
                                      const uint8_t address[BLE_DEVICE_ADDRESS_SIZE],
                                      uint16_t handle, size_t size, const uint8_t* data) {
    vesk_check(device != nullptr && address != nullptr && (data != nullptr || size == 0));
    if (!connected(device) || device->receiver == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "[%04X] - write without a connection", handle);
        return false;
    }
    const BleServiceRegistryEntry* entry =
        ble_service_registry_get_service_entry(device->registry, handle);
    if (entry == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Not found: %04X", handle);
        refuse(address, handle, ATT_WRITE_REQUEST, ATT_ERROR_INVALID_HANDLE);
        return false;
    }
    if (size > RSI_BLE_MAX_ATT_DATA) {
        // More than the event can carry: the length is not the value's.
        refuse(address, handle, ATT_WRITE_REQUEST, BleAttErrorInvalidAttributeValueLength);
        return false;
    }
    // From here the outcome is the receiver's; this function sends no reply of its own on this
    // path.
    const bool done = ble_receiver_process_write_request(device->receiver, entry->service,
                                                         entry->char_index, handle, size, data);
    // A value handle and its CCCD handle lead to the same entry, so only this comparison tells a
    // subscription from a value.
    const bool subscription = handle == ble_characteristic_get_cccd_handle(ble_service_get_char(
                                            entry->service, entry->char_index));
    // Reported only after the receiver accepted the write, because the security code reads the
    // subscriptions in force back from the registry to store them.
    if (done && subscription) {
        ble_device_security_subscription_written(device);
    }
    return done;
}

bool ble_device_process_read_request(BleDevice* device,
                                     const uint8_t address[BLE_DEVICE_ADDRESS_SIZE], uint8_t type,
                                     uint16_t handle, uint16_t offset) {
    vesk_check(device != nullptr && address != nullptr);
    // Needed for refusals only; the successful response takes type itself.
    const uint8_t opcode = type == READ_TYPE_BLOB ? ATT_READ_BLOB_REQUEST : ATT_READ_REQUEST;
    const BleServiceRegistryEntry* entry =
        ble_service_registry_get_service_entry(device->registry, handle);
    if (entry == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Not found: %04X", handle);
        refuse(address, handle, opcode, ATT_ERROR_INVALID_HANDLE);
        return false;
    }
    // The lock is held from reading the size until the response call returns, so size and data
    // belong to the same value.
    if (!ble_service_lock(entry->service, SERVICE_LOCK_TIMEOUT_MS)) {
        refuse(address, handle, opcode, ATT_ERROR_UNLIKELY);
        return false;
    }
    BleCharacteristicObject* c = ble_service_get_char(entry->service, entry->char_index);
    const size_t size = ble_characteristic_get_data_size(c);
    bool answered = false;
    // An offset at the end reads nothing, which is an answer too.
    if (offset <= size) {
        // The whole remainder is handed over: for a 300-byte value, offset 239 gives 61 bytes and
        // offset 300 gives 0, while 301 never gets here.
        const int32_t status = rsi_ble_gatt_read_response(address, type, handle, offset,
                                                          static_cast<uint16_t>(size - offset),
                                                          ble_characteristic_get_data(c) + offset);
        answered = status == RSI_SUCCESS;
        if (!answered) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Read response failed status: %08lX",
                                  ble_status_hex(status));
        }
    }
    ble_service_unlock(entry->service);
    // Refused after the unlock; size is a local copy, so the characteristic is not touched again.
    if (offset > size) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Wrong offset");
        refuse(address, handle, opcode, ATT_ERROR_INVALID_OFFSET);
    }
    return answered;
}

bool ble_device_send_data(BleDevice* device, uint16_t handle, size_t size, const uint8_t* data,
                          uint8_t cccd_value) {
    vesk_check(device != nullptr && (data != nullptr || size == 0));
    if (!connected(device)) {
        return false;
    }
    // Chosen once per value, so its chunks all go out the same way.
    const uint8_t kind = push_kind(device, handle, cccd_value);
    if (kind == 0 || size == 0) {
        return true;  // not subscribed, or nothing to carry: nothing goes to the central
    }
    const size_t chunk = device->max_payload_size;
    // A zero chunk would make n zero, and the loop would never advance.
    vesk_check(chunk > 0);
    for (size_t offset = 0; offset < size;) {
        // With an MTU of 240 a chunk is 237 bytes, so a 500-byte value goes out as 237, 237 and
        // 26.
        const size_t n = size - offset < chunk ? size - offset : chunk;
        // Chunks sent before a failure are not taken back: false can mean that the central holds
        // the start of the value.
        if (!ble_transmitter_send_chunk(device->transmitter, device->peer->dev_addr, handle, n,
                                        data + offset, kind)) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "[%04X] - Tx terminated!", handle);
            return false;
        }
        offset += n;
    }
    return true;
}

bool ble_device_receive_confirm(BleDevice* device, uint16_t handle, uint8_t cccd_value) {
    vesk_check(device != nullptr);
    // The receiver exists only during a connection, so an acknowledgement queued before a
    // disconnection may find nothing left to complete.
    if (!connected(device) || device->receiver == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG,
                              "[%04X] - acknowledgement dropped, not connected", handle);
        return false;
    }
    return ble_receiver_transfer_confirm(device->receiver, handle, cccd_value);
}
