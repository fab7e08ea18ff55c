// GAP events: connection, disconnection and the connection's parameters. Worker thread.
#include <string.h>

#include "applications/services/ble/worker/ble_worker_i.h"
#include "applications/services/ble/worker/device/ble_device.h"
#include "applications/services/ble/worker/event_processor/ble_event_handlers.h"
#include "core/log.h"
#include "rsi_ble_apis.h"
#include "rsi_ble_types.h"

#define TAG "BleGAPEvent"

namespace {

// The kit's record of the event, when the event carries one whole.
template <typename Record>
bool take(size_t data_size, const void* data, Record* record) {
    // On a mismatch the record stays uninitialised, so a caller has to return without reading it.
    if (data_size != sizeof *record) {
        return false;
    }
    memcpy(record, data, sizeof *record);
    return true;
}

// The name goes in as an argument, not as the format, so a percent sign in it would print as it
// is.
void log_name(const char* name) {
    vesk_log_print_format(VeskLogLevelInfo, TAG, "%s", name);
}

}  // namespace

// The connection is opened first, and only then are its timings stored and its security started.
// Either early refusal leaves both of those steps undone.
bool ble_event_handler_gap_connected(size_t data_size, const void* data, BleWorker* worker) {
    rsi_ble_event_enhance_conn_status_t event;
    if (!take(data_size, data, &event)) {
        return false;
    }
    char address[BLE_WORKER_ADDRESS_TEXT_SIZE];
    ble_worker_format_address(event.dev_addr, address);
    // A failed attempt leaves the device untouched. Returning false also makes the queue log the
    // event as failed.
    if (event.status != 0) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Connection failed: 0x%04x, address : %s",
                              event.status, address);
        return false;
    }
    // When the open is refused, the link is ended by address. Its own disconnected event arrives
    // later, and the peer check in that handler keeps it from closing the connection being served.
    if (!ble_device_connection_open(worker->device, BleDeviceAddressTypeOrigin, event.dev_addr)) {
        // A second central: it does not keep a link this device will not serve.
        const int32_t status = rsi_ble_disconnect(event.dev_addr);
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Second central refused: %s, status: %ld",
                              address, static_cast<long>(status));
        return false;
    }
    // These are the values the link starts with; a later connection update event overwrites them
    // through the same call.
    ble_device_connection_set_timings(worker->device, event.conn_interval, event.conn_latency,
                                      event.supervision_timeout);
    ble_device_security_connection_opened(worker->device, worker->event_loop);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Connected, address : %s", address);
    return true;
}

// Closes the connection, then completes whatever was waiting for it to end: a stop, a forget, or
// just the report that the link is down.
bool ble_event_handler_gap_disconnected(size_t data_size, const void* data, BleWorker* worker) {
    rsi_ble_event_disconnect_t event;
    if (!take(data_size, data, &event)) {
        return false;
    }
    char address[BLE_WORKER_ADDRESS_TEXT_SIZE];
    ble_worker_format_address(event.dev_addr, address);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Disconnect, address : %s", address);
    BleDevice* device = worker->device;
    // The address is compared only while a connection is held. With none held, the event goes on
    // to the close and the switch, so a pending stop or forget is still completed.
    if (ble_device_get_connection(device) != nullptr &&
        !ble_device_is_peer(device, event.dev_addr)) {
        // The end of a refused second link: the connected central stays.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Not the connected central, ignored");
        return true;
    }
    // The connection is closed before the state is read, so the handlers called below ask the
    // device again with the link already closed. The result is kept because the return value tells
    // how the close went, not how the stop or forget did.
    const bool result = ble_device_connection_close(device);
    // Run here, not queued: the worker's own queue may be full, and the stop or forget that
    // waited for this disconnection must not be lost.
    switch (ble_device_get_state(device)) {
        case BleDeviceStateStopping:
            // Zero size and null data are fine here because the exit handler reads neither.
            ble_event_handler_cmd_exit(0, nullptr, worker);
            break;
        case BleDeviceStateForgetting:
            // This second pass answers the pending command once the device has left the Forgetting
            // state. The handler reports the disconnection itself, so this case does not.
            ble_event_handler_cmd_forget_paired(0, nullptr, worker);
            break;
        default:
            // No command was waiting: the link ended by itself or from the other side, and only
            // the report remains.
            ble_worker_report_disconnected(worker);
            break;
    }
    return result;
}

bool ble_event_handler_gap_phy_update_complete(size_t data_size, const void* data,
                                               BleWorker* worker) {
    rsi_ble_event_phy_update_t event;
    if (!take(data_size, data, &event)) {
        return false;
    }
    log_name("PhyUpdateComplete");
    // The two directions are stored separately, as the transmit and receive rates can differ.
    ble_device_connection_set_phy(worker->device, event.TxPhy, event.RxPhy);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Tx Phy rate = 0x%x and Rx Phy rate = 0x%x",
                          event.TxPhy, event.RxPhy);
    return true;
}

// Handles updates that succeeded: the kit callback drops those with a non-zero status before they
// reach the queue.
bool ble_event_handler_gap_connection_update(size_t data_size, const void* data,
                                             BleWorker* worker) {
    rsi_ble_event_conn_update_t event;
    if (!take(data_size, data, &event)) {
        return false;
    }
    log_name("ConnUpdate");
    // Replaces the timings stored when the link was opened. This record calls its last field
    // timeout, where the connected record has supervision_timeout, but both fill the same
    // argument.
    ble_device_connection_set_timings(worker->device, event.conn_interval, event.conn_latency,
                                      event.timeout);
    // The numbers are printed just as the event carries them, without conversion to milliseconds.
    vesk_log_print_format(VeskLogLevelInfo, TAG,
                          "Connection parameters update completed \r\n Connection interval = %d, "
                          "Latency = %d, Supervision Timeout = %d",
                          event.conn_interval, event.conn_latency, event.timeout);
    return true;
}

bool ble_event_handler_gap_length_change(size_t data_size, const void* data, BleWorker* worker) {
    rsi_ble_event_data_length_update_t event;
    if (!take(data_size, data, &event)) {
        return false;
    }
    log_name("DataLengthChange");
    // The order matters: octets then time for transmit, followed by the same pair for receive.
    ble_device_connection_set_data_length(worker->device, event.MaxTxOctets, event.MaxTxTime,
                                          event.MaxRxOctets, event.MaxRxTime);
    return true;
}

bool ble_event_handler_gap_receive_remote_features(size_t data_size, const void* data,
                                                   BleWorker* worker) {
    rsi_ble_event_remote_features_t event;
    if (!take(data_size, data, &event)) {
        return false;
    }
    log_name("ReceiveRemoteFeatures");
    // The field is handed over as it came; nothing in this handler interprets the feature bits.
    ble_device_set_peer_features(worker->device, event.remote_features);
    return true;
}
