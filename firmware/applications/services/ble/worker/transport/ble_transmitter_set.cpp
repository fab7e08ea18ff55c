/*
 * Copies each notification into a heap item, queues the pointer and sends it from the event loop.
 * ble_transmitter_tx_queue_handler empties the queue, but leaves it untouched until
 * ble_transmitter_set_enable has been called. When the processor is full,
 * ble_transmitter_send_item waits on more_data_sem; a timeout sets send_buffer_error, and the
 * handler then discards items until ble_transmitter_set_more_data clears it. The queue holds bare
 * pointers, so whoever takes an item out must free it.
 */
#include "applications/services/ble/worker/transport/ble_transmitter_set.h"

#include <string.h>

#include <atomic>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "rsi_ble_gatt_apis.h"

#define TAG "BleTransmitterSet"

namespace {

constexpr uint32_t TX_QUEUE_SIZE = 20;
constexpr uint32_t QUEUE_PUT_TIMEOUT_MS = 300;
constexpr uint32_t MORE_DATA_TIMEOUT_MS = 500;

struct BleTransmitterSetContext {
    VeskMessageQueue* tx_queue;    // BleDataItem*, oldest first
    VeskSemaphore* more_data_sem;  // max 1, initially 0: released when buffers are free again
    // Atomic because the worker thread sets it while the kit thread clears it.
    std::atomic<bool> send_buffer_error;  // a full processor timed out: drop until restored
    bool enabled;                         // the connection tuning has ended
    VeskEventLoop* event_loop;            // the worker's, while subscribed
};

BleTransmitterSetContext* from(void* context) {
    vesk_check(context != nullptr);
    return static_cast<BleTransmitterSetContext*>(context);
}

// The item was allocated as an array of uint8_t and has to be deleted as one.
void free_item(BleDataItem* item) {
    delete[] reinterpret_cast<uint8_t*>(item);
}

unsigned long status_hex(int32_t status) {
    return static_cast<unsigned long>(static_cast<uint32_t>(status));
}

bool ble_transmitter_send_item(BleTransmitterSetContext* c, const BleDataItem* item) {
    // Tries the same item again after each more-data report, without a limit on the rounds as long
    // as each report comes within 500 ms. A release left from an earlier report only costs one
    // extra try.
    for (;;) {
        const int32_t status =
            rsi_ble_notify_value(item->header.remote_dev_address, item->header.handle,
                                 static_cast<uint16_t>(item->header.data_size), item->data);
        if (status == RSI_SUCCESS) {
            return true;
        }
        // Other errors lose just this item; the handler still tries the ones behind it.
        if (status != RSI_ERROR_BLE_DEV_BUF_FULL) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Notify error: %08lX", status_hex(status));
            return false;
        }
        if (vesk_semaphore_acquire(c->more_data_sem, vesk_ms_to_ticks(MORE_DATA_TIMEOUT_MS)) !=
            VeskStatusOk) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Notify timeout");
            c->send_buffer_error = true;
            return false;
        }
    }
}

void ble_transmitter_tx_queue_handler(void* object, void* context) {
    (void)object;
    BleTransmitterSetContext* c = from(context);
    if (!c->enabled) {
        return;  // they go when the connection tuning has ended
    }
    BleDataItem* item = nullptr;
    // Takes everything in one go, because the edge-triggered subscription gives no new event for
    // items left behind.
    while (vesk_message_queue_get(c->tx_queue, &item, 0) == VeskStatusOk) {
        // Looked at anew for each item. If the first of five times out, the other four are freed
        // without waiting 500 ms each, but a report arriving meanwhile lets the remaining ones be
        // sent.
        if (!c->send_buffer_error) {
            ble_transmitter_send_item(c, item);
        }
        free_item(item);
    }
}

void ble_transmitter_tx_queue_kick(void* context) {
    ble_transmitter_tx_queue_handler(nullptr, context);
}

}  // namespace

void* ble_transmitter_set_alloc(void) {
    BleTransmitterSetContext* c = new BleTransmitterSetContext{};
    c->tx_queue = vesk_message_queue_alloc(TX_QUEUE_SIZE, sizeof(BleDataItem*));
    c->more_data_sem = vesk_semaphore_alloc(1, 0);
    return c;
}

void ble_transmitter_set_free(void* context) {
    BleTransmitterSetContext* c = from(context);
    vesk_check(c->event_loop == nullptr);
    // Frees the items still queued; freeing the queue alone would leak them, as it knows only
    // their pointers.
    ble_transmitter_set_reset(c);
    vesk_message_queue_free(c->tx_queue);
    vesk_semaphore_free(c->more_data_sem);
    delete c;
}

bool ble_transmitter_set_chunk(void* context, const uint8_t* address, uint16_t handle, size_t size,
                               const uint8_t* data) {
    BleTransmitterSetContext* c = from(context);
    vesk_check(address != nullptr && data != nullptr && size <= UINT16_MAX);
    // Header and value share one block. With 4-byte alignment the header takes 16 bytes, so a
    // value of 20 bytes needs 36.
    BleDataItem* item = reinterpret_cast<BleDataItem*>(new uint8_t[sizeof(BleDataItem) + size]);
    item->header.handle = handle;
    item->header.data_size = static_cast<uint32_t>(size);
    memcpy(item->header.remote_dev_address, address, sizeof(item->header.remote_dev_address));
    memcpy(item->data, data, size);
    // On success the item belongs to the queue and must not be touched here again. True means
    // queued, not sent: it may still be dropped later.
    if (vesk_message_queue_put(c->tx_queue, &item, vesk_ms_to_ticks(QUEUE_PUT_TIMEOUT_MS)) !=
        VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "[%04X] - failed to put in queue", handle);
        free_item(item);
        return false;
    }
    return true;
}

void ble_transmitter_set_more_data(void* context, bool success) {
    (void)success;
    BleTransmitterSetContext* c = from(context);
    // The release serves a sender still inside its wait; clearing the flag serves one that has
    // already given up. The exchange logs only when items were really being dropped.
    vesk_semaphore_release(c->more_data_sem);
    if (c->send_buffer_error.exchange(false)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Restore more data");
    }
}

void ble_transmitter_set_reset(void* context) {
    BleTransmitterSetContext* c = from(context);
    BleDataItem* item = nullptr;
    while (vesk_message_queue_get(c->tx_queue, &item, 0) == VeskStatusOk) {
        free_item(item);
    }
    // The next connection starts disabled again, and its chunks wait for a new
    // ble_transmitter_set_enable.
    c->enabled = false;
    c->send_buffer_error = false;
}

void ble_transmitter_set_subscribe(void* context, VeskEventLoop* loop, BleWorker* worker) {
    (void)worker;
    BleTransmitterSetContext* c = from(context);
    vesk_check(loop != nullptr && c->event_loop == nullptr);
    c->event_loop = loop;
    // Edge-triggered: while disabled the chunks stay queued without the loop spinning on them.
    vesk_event_loop_subscribe_message_queue(loop, c->tx_queue,
                                            VeskEventLoopEventIn | VeskEventLoopEventFlagEdge,
                                            ble_transmitter_tx_queue_handler, c);
}

void ble_transmitter_set_unsubscribe(void* context, VeskEventLoop* loop) {
    BleTransmitterSetContext* c = from(context);
    vesk_check(loop != nullptr && c->event_loop == loop);
    vesk_event_loop_unsubscribe(loop, c->tx_queue);
    c->event_loop = nullptr;
}

void ble_transmitter_set_enable(void* context) {
    BleTransmitterSetContext* c = from(context);
    c->enabled = true;
    // Chunks queued while disabled have already used up their event, so the handler must be
    // started once by hand. The callback runs it on the loop's thread; without a loop only the
    // flag is set.
    if (c->event_loop != nullptr) {
        vesk_event_loop_pend_callback(c->event_loop, ble_transmitter_tx_queue_kick, c);
    }
}
