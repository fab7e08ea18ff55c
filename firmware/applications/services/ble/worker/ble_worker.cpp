// The worker thread and the calls the BLE service thread makes into it. Everything that touches
// the device while the thread runs is queued to it; the thread is the only one that changes the
// device's state then.
#include "applications/services/ble/worker/ble_worker.h"

#include <stdio.h>
#include <string.h>

#include "applications/services/ble/worker/ble_worker_i.h"
#include "applications/services/ble/worker/device/ble_device.h"
#include "applications/services/ble/worker/device/ble_service_registry.h"
#include "applications/services/ble/worker/event_processor/ble_event_processor.h"
#include "applications/services/ble/worker/transport/ble_transmitter.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/thread.h"

#define TAG "BleWorker"

// Null until ble_worker_init has finished; the public calls take null to mean that there is no
// worker yet.
BleWorker* ble_worker_instance = nullptr;

namespace {

constexpr uint32_t WORKER_STACK_SIZE = 3072;
constexpr const char* DEVICE_NAME = "ORNEL Pad";
// The bit of api_lock that the thread sets once the device start has been tried. Blocked commands
// wait on the same flag object, so each waiter clears its bit before making its request.
constexpr uint32_t STARTED = 1;

// Every state but Stopped counts as running, and a missing worker counts as not running.
bool thread_runs(const BleWorker* worker) {
    return worker != nullptr && vesk_thread_get_state(worker->thread) != VeskThreadStateStopped;
}

int32_t ble_worker_thread(void* context) {
    BleWorker* worker = static_cast<BleWorker*>(context);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Worker Thread Start");
    VeskEventLoop* loop = vesk_event_loop_alloc();
    worker->event_loop = loop;
    // Both subscriptions come before the device starts, so events raised by the start find a loop
    // that listens for them.
    ble_transmitter_subscribe(worker->transport, loop, worker);
    ble_incoming_nwp_event_processor_subscribe(worker->event_proc, loop);
    // The result is stored before the flag is set, because ble_worker_start reads it as soon as it
    // wakes.
    worker->start_result = ble_device_start(worker->device);
    vesk_event_flag_set(worker->api_lock, STARTED);
    // The thread stays here until the loop ends, which ble_worker_stop asks for with an Exit
    // event. The cleanup below then undoes the setup in reverse order.
    vesk_event_loop_run(loop);
    ble_incoming_nwp_event_processor_unsubscribe(worker->event_proc, loop);
    ble_transmitter_unsubscribe(worker->transport, loop);
    // Nothing of a connection may outlive the loop its timer belongs to.
    ble_device_connection_release(worker->device);
    worker->event_loop = nullptr;
    vesk_event_loop_free(loop);
    return 0;
}

// Completion callback of the connection tuning. The central may have gone by then, so without a
// connection nothing is reported.
void report_connected(void* context) {
    BleWorker* worker = static_cast<BleWorker*>(context);
    char address[BLE_WORKER_ADDRESS_TEXT_SIZE] = {};
    const BleConnectionContext* connection = ble_device_get_connection(worker->device);
    if (connection == nullptr || worker->on_connection_changed_cb == nullptr) {
        return;
    }
    ble_worker_format_address(ble_device_get_peer_address(worker->device), address);
    worker->on_connection_changed_cb(worker->on_connection_changed_context, true, address);
}

// The worker, when it exists and its thread runs; else null.
BleWorker* running_worker() {
    BleWorker* worker = ble_worker_instance;
    return thread_runs(worker) ? worker : nullptr;
}

}  // namespace

// The address is stored least significant byte first and printed from the end: 01 02 03 04 05 06
// becomes 06:05:04:03:02:01. That is 17 characters plus the NUL, which fills the 18-byte buffer.
void ble_worker_format_address(const uint8_t address[6], char text[BLE_WORKER_ADDRESS_TEXT_SIZE]) {
    snprintf(text, BLE_WORKER_ADDRESS_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", address[5],
             address[4], address[3], address[2], address[1], address[0]);
}

BleWorker* ble_worker_init(BleConnectionStateChanged connect_callback, void* context) {
    // A second call fails this check instead of replacing a worker that may be in use.
    vesk_check(ble_worker_instance == nullptr);
    BleWorker* worker = new BleWorker{};
    worker->thread =
        vesk_thread_alloc_ex("BleWorker", WORKER_STACK_SIZE, ble_worker_thread, worker);
    worker->api_lock = vesk_event_flag_alloc();
    worker->event_proc = ble_incoming_nwp_event_processor_alloc(worker);
    worker->transport = ble_transmitter_alloc();
    // The device is built on the transport, so the transport must exist first.
    worker->device = ble_device_alloc(worker->transport);
    ble_device_set_name(worker->device, DEVICE_NAME);
    worker->on_connection_changed_cb = connect_callback;
    worker->on_connection_changed_context = context;
    ble_nwp_core_config_callbacks(worker->event_proc, worker->transport);
    // Published last, so that whoever finds the pointer set finds a complete worker.
    ble_worker_instance = worker;
    return worker;
}

bool ble_worker_start(void) {
    BleWorker* worker = ble_worker_instance;
    if (worker == nullptr) {
        return false;
    }
    if (thread_runs(worker)) {
        // A running thread is not started again; the answer is the device's present state. If
        // advertising failed earlier, this returns false until ble_worker_stop has ended the
        // thread and a new start clears the error.
        const BleDeviceState state = ble_device_get_state(worker->device);
        return state == BleDeviceStateAdvertising || state == BleDeviceStateConnected;
    }
    // Advertising that could not start holds the device in Error until the worker restarts.
    ble_device_clear_error(worker->device);
    // A bit left from an earlier start or command would end the wait below at once and return an
    // old start_result.
    vesk_event_flag_clear(worker->api_lock, STARTED);
    vesk_thread_start(worker->thread);
    vesk_event_flag_wait(worker->api_lock, STARTED, VeskFlagWaitAny, VeskWaitForever);
    return worker->start_result;
}

void ble_worker_stop(void) {
    BleWorker* worker = ble_worker_instance;
    if (!thread_runs(worker)) {
        return;
    }
    // Exit must arrive: a queue full of radio events only delays it.
    while (thread_runs(worker) &&
           !ble_incoming_nwp_event_processor_spawn_event(worker->event_proc,
                                                         BleIncomingNwpEventTypeExit, 0, nullptr)) {
    }
    // After the join the thread has released its connection and freed its loop, so a later
    // ble_worker_start can reuse the same worker. Called on the worker thread itself, this would
    // wait for its own end.
    vesk_thread_join(worker->thread);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "BLE Stopped");
}

bool ble_worker_register_service(BleServiceObject* service) {
    BleWorker* worker = ble_worker_instance;
    if (worker == nullptr) {
        return false;
    }
    return ble_service_registry_add_service_entry(ble_device_get_registry(worker->device), service);
}

void ble_worker_send(uint16_t handle, size_t size, const uint8_t* data, uint8_t cccd_value) {
    BleWorker* worker = running_worker();
    // Values for an absent central are dropped, not kept for the next one. The state is read on
    // the calling thread and can change before the worker gets to the event.
    if (worker == nullptr || ble_device_get_state(worker->device) != BleDeviceStateConnected) {
        return;
    }
    vesk_check(size == 0 || data != nullptr);
    // The event is one block, the header followed directly by the value. The header's size field
    // tells how many bytes follow, and with size 0 the header travels alone.
    const BleWorkerSendData head = {handle, cccd_value, static_cast<uint32_t>(size)};
    uint8_t* event = new uint8_t[sizeof head + size];
    memcpy(event, &head, sizeof head);
    if (size > 0) {
        memcpy(event + sizeof head, data, size);
    }
    // The result is not looked at: a value that cannot be queued is lost without a report to the
    // caller.
    ble_incoming_nwp_event_processor_spawn_event(worker->event_proc, BleIncomingNwpEventTypeSend,
                                                 sizeof head + size, event);
    delete[] event;
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    BleWorker* worker = running_worker();
    if (worker == nullptr || ble_device_get_state(worker->device) != BleDeviceStateConnected) {
        return;
    }
    const BleWorkerConfirmData confirm = {handle, cccd_value};
    ble_incoming_nwp_event_processor_spawn_event(
        worker->event_proc, BleIncomingNwpEventTypeReceiveConfirm, sizeof confirm, &confirm);
}

bool ble_worker_forget_pairing(void) {
    BleWorker* worker = ble_worker_instance;
    if (worker == nullptr) {
        return false;
    }
    if (!thread_runs(worker)) {
        // Nothing advertises or is connected: the bond goes at once, on this thread.
        return ble_device_forget_paired(worker->device);
    }
    // Lives on the caller's stack, so it must stay valid until the worker has signalled. That is
    // why the wait below has no timeout.
    BleWorkerCmdEventData command = {worker->api_lock, false};
    vesk_event_flag_clear(worker->api_lock, VESK_API_LOCK_EVENT);
    // Set before the event is queued, because the worker may handle the event before this thread
    // runs on. There is a single slot, so only one such command can be pending.
    worker->pending_command = &command;
    if (!ble_incoming_nwp_event_processor_spawn_event(
            worker->event_proc, BleIncomingNwpEventTypeForgetPaired, 0, nullptr)) {
        // No event is on its way, so the pointer must not outlive this stack frame.
        worker->pending_command = nullptr;
        return false;
    }
    vesk_event_flag_wait(worker->api_lock, VESK_API_LOCK_EVENT, VeskFlagWaitAny, VeskWaitForever);
    return command.result;
}

bool ble_worker_pairing_exists(void) {
    BleWorker* worker = ble_worker_instance;
    return worker != nullptr && ble_device_is_paired(worker->device);
}

void ble_worker_set_name(const char* name) {
    BleWorker* worker = ble_worker_instance;
    if (worker == nullptr || name == nullptr) {
        return;
    }
    if (thread_runs(worker)) {
        // The size includes the NUL, so the name arrives terminated: "Pad" travels as four bytes.
        ble_incoming_nwp_event_processor_spawn_event(
            worker->event_proc, BleIncomingNwpEventTypeSetName, strlen(name) + 1, name);
        return;
    }
    // Nothing advertises: only the stored name changes, under the advertising context's lock.
    ble_device_set_name(worker->device, name);
}

bool ble_worker_connection_update(BleWorker* worker) {
    vesk_check(worker != nullptr && worker->event_loop != nullptr);
    // The central is reported through report_connected when the tuning ends, not when this call
    // returns.
    return ble_device_connection_update(worker->device, worker->event_loop, report_connected,
                                        worker);
}

void ble_worker_report_disconnected(BleWorker* worker) {
    vesk_check(worker != nullptr);
    if (worker->on_connection_changed_cb != nullptr) {
        // The whole 18-byte buffer is zero, so a receiver may copy all of it or read it as an
        // empty string.
        const char zero[BLE_WORKER_ADDRESS_TEXT_SIZE] = {};
        worker->on_connection_changed_cb(worker->on_connection_changed_context, false, zero);
    }
}
