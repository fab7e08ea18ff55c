// The worker's own commands: exit, forget the bond, and the BLE service thread's sends,
// confirmations and name changes. Worker thread.
#include <string.h>

#include "applications/services/ble/worker/ble_worker_i.h"
#include "applications/services/ble/worker/device/ble_device.h"
#include "applications/services/ble/worker/event_processor/ble_event_handlers.h"
#include "core/event_loop.h"
#include "core/log.h"

#define TAG "BleEvent"

// Can run twice for one stop. If the device neither stops at once nor reports an error, the loop
// keeps running, and the disconnected handler calls this again while the state is still Stopping.
bool ble_event_handler_cmd_exit(size_t data_size, const void* data, BleWorker* worker) {
    (void)data_size;
    (void)data;
    if (ble_device_stop(worker->device)) {
        vesk_event_loop_stop(worker->event_loop);
    } else if (ble_device_get_state(worker->device) == BleDeviceStateError) {
        // The disconnect request did not go out, so no disconnected event will finish the stop:
        // the connection is dropped here rather than the Disable waiting for ever.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Stop without disconnection");
        ble_device_connection_release(worker->device);
        // Reported before the loop is stopped, because no disconnected event will come to do it.
        ble_worker_report_disconnected(worker);
        vesk_event_loop_stop(worker->event_loop);
    }
    return true;
}

// Like the exit handler, this may need a second pass: while the state is Forgetting, the pending
// command stays unanswered until the disconnected handler calls back here.
bool ble_event_handler_cmd_forget_paired(size_t data_size, const void* data, BleWorker* worker) {
    (void)data_size;
    (void)data;
    const bool result = ble_device_forget_paired(worker->device);
    if (ble_device_get_state(worker->device) != BleDeviceStateForgetting) {
        if (BleWorkerCmdEventData* command = worker->pending_command) {
            // The pointer is cleared and the result stored before the flag is set, since the
            // waiting thread may go on as soon as it sees the flag. The command is not touched
            // afterwards.
            worker->pending_command = nullptr;
            command->result = result;
            vesk_event_flag_set(command->api_lock, VESK_API_LOCK_EVENT);
        }
        ble_worker_report_disconnected(worker);
    }
    return true;
}

bool ble_event_handler_cmd_send(size_t data_size, const void* data, BleWorker* worker) {
    BleWorkerSendData head;
    // Must come before the subtraction below, which would wrap on a record shorter than the head.
    // The packed head is 2 + 1 + 4 = 7 bytes, so a 20-byte value needs a data_size of exactly 27.
    if (data_size < sizeof head) {
        return false;
    }
    memcpy(&head, data, sizeof head);
    if (data_size - sizeof head != head.size) {
        return false;
    }
    // Points into the queued record, which is freed once this handler returns.
    const uint8_t* value = static_cast<const uint8_t*>(data) + sizeof head;
    return ble_device_send_data(worker->device, head.handle, head.size, value, head.cccd_value);
}

bool ble_event_handler_cmd_receive_confirm(size_t data_size, const void* data, BleWorker* worker) {
    BleWorkerConfirmData confirm;
    if (data_size != sizeof confirm) {
        return false;
    }
    memcpy(&confirm, data, sizeof confirm);
    return ble_device_receive_confirm(worker->device, confirm.handle, confirm.cccd_value);
}

bool ble_event_handler_cmd_set_name(size_t data_size, const void* data, BleWorker* worker) {
    const char* name = static_cast<const char*>(data);
    // The size is tested first: an empty event has null data, and size - 1 would wrap. The final
    // NUL keeps string reads inside the record.
    if (data_size == 0 || name[data_size - 1] != '\0') {
        return false;
    }
    ble_device_set_name(worker->device, name);
    return true;
}
