/*
 * Passes the central's Write Requests to the GATT service and sends the answers. A request takes
 * receive_sem and goes to the service, whose result decides the rest: a confirmed or refused write
 * is answered and gives the semaphore back at once, while a pending one keeps it and stores its
 * handle. ble_receiver_transfer_confirm later matches that handle and answers, or only notes the
 * acknowledgement while the receiver is disabled; ble_receiver_enable then sends the answer.
 */
#include "applications/services/ble/worker/transport/ble_receiver.h"

#include <string.h>

#include "applications/services/ble/service/ble_service.h"
#include "core/check.h"
#include "core/log.h"
#include "core/semaphore.h"
#include "rsi_ble_gatt_apis.h"

#define TAG "BleReceiver"

struct BleReceiverContext {
    VeskSemaphore* receive_sem;  // max 1, initially 1: taken while a value write waits
    // 0 can stand for none because ATT reserves handle 0x0000 as invalid.
    uint16_t rx_pending_handle;  // handle of that write, 0 when none
    bool rx_confirm_waiting;     // the acknowledgement came before the receiver was enabled
    uint8_t peer_addr[6];
    bool enabled;
};

namespace {

constexpr uint8_t ATT_WRITE_REQUEST = 0x12;
constexpr uint8_t WRITE_RESPONSE_TYPE_WRITE = 0;

// The step through uint32_t keeps a negative status at eight digits where long is 64 bits wide: -1
// prints as FFFFFFFF.
unsigned long status_hex(int32_t status) {
    return static_cast<unsigned long>(static_cast<uint32_t>(status));
}

// The two fields describe the same write and go together: a leftover rx_confirm_waiting would make
// the acknowledgement of the next write be dropped.
void ble_receiver_clear_pending(BleReceiverContext* receiver) {
    receiver->rx_pending_handle = 0;
    receiver->rx_confirm_waiting = false;
}

// A Write Request is owed a Write Response whatever reads the value: an indication's
// confirmation is the central's PDU, never the server's answer.
void ble_receiver_send_write_response(BleReceiverContext* receiver) {
    const int32_t status =
        rsi_ble_gatt_write_response(receiver->peer_addr, WRITE_RESPONSE_TYPE_WRITE);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Write request confirm fail %08lX",
                              status_hex(status));
    }
}

void ble_receiver_send_error(BleReceiverContext* receiver, uint16_t handle, uint8_t error) {
    const int32_t status =
        rsi_ble_att_error_response(receiver->peer_addr, handle, ATT_WRITE_REQUEST, error);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Write error response fail %08lX",
                              status_hex(status));
    }
}

// Ends the wait that a Pending result began. The semaphore is given back even when the response
// could not be sent, since otherwise each later write on this connection would be refused.
void ble_receiver_confirm_pending(BleReceiverContext* receiver) {
    ble_receiver_send_write_response(receiver);
    ble_receiver_clear_pending(receiver);
    vesk_semaphore_release(receiver->receive_sem);
}

}  // namespace

BleReceiverContext* ble_receiver_alloc(const uint8_t peer_addr[6]) {
    vesk_check(peer_addr != nullptr);
    BleReceiverContext* receiver = new BleReceiverContext{};
    receiver->receive_sem = vesk_semaphore_alloc(1, 1);
    memcpy(receiver->peer_addr, peer_addr, sizeof(receiver->peer_addr));
    return receiver;
}

void ble_receiver_free(BleReceiverContext* receiver) {
    vesk_check(receiver != nullptr);
    vesk_semaphore_free(receiver->receive_sem);
    delete receiver;
}

bool ble_receiver_process_write_request(BleReceiverContext* receiver, BleServiceObject* service,
                                        uint16_t index, uint16_t handle, size_t size,
                                        const uint8_t* data) {
    vesk_check(receiver != nullptr && service != nullptr);
    // The acknowledgement of a waiting write arrives on this same thread, so waiting here could
    // only time out; the processor lets a central have one request outstanding anyway.
    if (vesk_semaphore_acquire(receiver->receive_sem, 0) != VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "receive_sem timeout!");
        // The semaphore is not released here: it belongs to the write still waiting, whose handle
        // stays stored.
        ble_receiver_send_error(receiver, handle, BleAttErrorUnlikely);
        return false;
    }
    const BleWriteResult result =
        ble_service_write_char_data_or_cccd_by_handle(service, index, handle, data, size);
    switch (result.status) {
        case BleWriteStatusConfirmed:
            ble_receiver_send_write_response(receiver);
            vesk_semaphore_release(receiver->receive_sem);
            return true;
        case BleWriteStatusPending:
            // Returns with receive_sem still taken; ble_receiver_confirm_pending gives it back.
            // Until then a further write gets an Error Response.
            receiver->rx_pending_handle = handle;
            return true;
        // An unknown status takes the refusal path too, so the central still gets an answer and
        // the semaphore is returned.
        case BleWriteStatusRefused:
        default:
            vesk_log_print_format(VeskLogLevelWarn, TAG, "[%04X] - write refused: %02X", handle,
                                  result.att_error);
            ble_receiver_send_error(receiver, handle, result.att_error);
            vesk_semaphore_release(receiver->receive_sem);
            return false;
    }
}

bool ble_receiver_transfer_confirm(BleReceiverContext* receiver, uint16_t handle,
                                   uint8_t cccd_value) {
    vesk_check(receiver != nullptr);
    // Dropped are an acknowledgement with no write waiting, one for another handle, and a second
    // one for a write already acknowledged while disabled. With 0x0012 pending, an acknowledgement
    // of 0x0015 changes nothing and 0x0012 goes on waiting.
    if (receiver->rx_pending_handle == 0 || handle != receiver->rx_pending_handle ||
        receiver->rx_confirm_waiting) {
        vesk_log_print_format(VeskLogLevelWarn, TAG,
                              "[%04X] - acknowledgement dropped, waiting: %04X", handle,
                              receiver->rx_pending_handle);
        return false;
    }
    // The answer is a Write Response whatever the subscription bits say.
    (void)cccd_value;
    if (!receiver->enabled) {
        // The handle and the semaphore stay held, so the write still counts as pending until
        // ble_receiver_enable.
        receiver->rx_confirm_waiting = true;
        return true;
    }
    ble_receiver_confirm_pending(receiver);
    return true;
}

void ble_receiver_enable(BleReceiverContext* receiver) {
    vesk_check(receiver != nullptr);
    // Stays set for the life of this object; a receiver is disabled again only by making a new
    // one.
    receiver->enabled = true;
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Enabled");
    // A write that has no acknowledgement yet is left alone and is answered later, directly from
    // ble_receiver_transfer_confirm.
    if (receiver->rx_confirm_waiting) {
        ble_receiver_confirm_pending(receiver);
    }
}

bool ble_receiver_is_enabled(const BleReceiverContext* receiver) {
    vesk_check(receiver != nullptr);
    return receiver->enabled;
}

uint16_t ble_receiver_get_pending_handle(const BleReceiverContext* receiver) {
    vesk_check(receiver != nullptr);
    return receiver->rx_pending_handle;
}
