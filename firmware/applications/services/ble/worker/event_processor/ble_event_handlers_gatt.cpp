// GATT events: the central's reads and writes, and the link's MTU. Worker thread.
#include <string.h>

#include <algorithm>

#include "applications/services/ble/worker/ble_worker_i.h"
#include "applications/services/ble/worker/device/ble_device.h"
#include "applications/services/ble/worker/event_processor/ble_event_handlers.h"
#include "core/log.h"
#include "rsi_ble_types.h"

#define TAG "BleGATTEvent"

namespace {

// Handles the firmware's GATT database gives the session characteristics.
constexpr uint16_t SUBSCRIBED_HANDLE = 29;
// Like the handle above, it only selects a log line. A write to another handle is processed in the
// same way, so a changed database would make the log misleading but would not stop writes.
constexpr uint16_t SESSION_HANDLE = 31;
// This value and the next extend the kit's packet types in the write handler's switch, so that
// both kinds get a log line of their own.
constexpr uint8_t PACKET_NOTIFICATION = 3;
constexpr uint8_t PACKET_INDICATION = 4;

}  // namespace

// The handler only unpacks the record. The device gets the reader's address with the request, and
// its answer becomes the handler's result.
bool ble_event_handler_gatt_read_request_event(size_t data_size, const void* data,
                                               BleWorker* worker) {
    rsi_ble_read_req_t event;
    if (data_size != sizeof event) {
        return false;
    }
    memcpy(&event, data, sizeof event);
    return ble_device_process_read_request(worker->device, event.dev_addr, event.type, event.handle,
                                           event.offset);
}

// Only a write request reaches the device. The other packet types return false, so the queue logs
// them as failed events in addition to any line written here.
bool ble_event_handler_gatt_write_event(size_t data_size, const void* data, BleWorker* worker) {
    rsi_ble_event_write_t event;
    if (data_size != sizeof event) {
        return false;
    }
    memcpy(&event, data, sizeof event);
    switch (event.pkt_type) {
        case RSI_BLE_WRITE_REQUEST: {
            // The handle arrives low byte first: bytes 0x1F and 0x00 give 31, while 0x23 and 0x01
            // give 0x0123.
            const uint16_t handle = static_cast<uint16_t>(event.handle[0] | event.handle[1] << 8);
            // The length byte can claim more than the record holds.
            const size_t length = std::min<size_t>(event.length, sizeof event.att_value);
            // The write is processed before the log lines below, which therefore appear even when
            // the device rejected it. The result still goes back to the queue.
            const bool result = ble_device_process_write_request(worker->device, event.dev_addr,
                                                                 handle, length, event.att_value);
            if (handle == SUBSCRIBED_HANDLE) {
                vesk_log_print_format(VeskLogLevelWarn, TAG, "Subscribed!");
            } else if (handle == SESSION_HANDLE) {
                vesk_log_print_format(VeskLogLevelWarn, TAG, "Session modified!");
            }
            return result;
        }
        case RSI_BLE_WRITE_CMD:
            vesk_log_print_format(VeskLogLevelWarn, TAG, "CMD event");
            return false;
        case PACKET_NOTIFICATION:
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Notification event");
            return false;
        case PACKET_INDICATION:
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Indication event");
            return false;
        default:
            return false;
    }
}

bool ble_event_handler_gatt_mtu(size_t data_size, const void* data, BleWorker* worker) {
    rsi_ble_event_mtu_t event;
    if (data_size != sizeof event) {
        return false;
    }
    memcpy(&event, data, sizeof event);
    // Stores the size the event reports, unchanged and without a range check here.
    ble_device_set_mtu(worker->device, event.mtu_size);
    return true;
}
