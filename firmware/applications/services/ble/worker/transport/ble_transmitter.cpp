/*
 * Routes outgoing values and the processor's reports to one of two transmitter types through a
 * table of handlers. The type value indexes both ble_transmitters and contexts, so a handler is
 * given the context that its own alloc made. The CCCD bits pick the type for a chunk, and a report
 * goes to the done handler of its type. Allocation, freeing, reset and the event loop subscription
 * walk the whole table.
 */
#include "applications/services/ble/worker/transport/ble_transmitter.h"

#include "applications/services/ble/service/ble_characteristic.h"
#include "applications/services/ble/worker/transport/ble_transmitter_indicate.h"
#include "applications/services/ble/worker/transport/ble_transmitter_set.h"
#include "core/check.h"
#include "core/log.h"

#define TAG "BleTransmitter"

struct BleTransmitter {
    void* contexts[BleTransmitterTypeCount];  // each type's, made by its alloc
};

// Rows must stand in the order of BleTransmitterType and entries in the field order of the
// contract, as neither is named here. The Indication row has no subscribe handlers because its
// send blocks in the caller and needs no event loop.
const BleTransmitterContract ble_transmitters[BleTransmitterTypeCount] = {
    // BleTransmitterTypeIndication
    {ble_transmitter_indicate_alloc, ble_transmitter_indicate_free, ble_transmitter_indicate_chunk,
     ble_transmitter_indicate_done, ble_transmitter_indicate_reset, nullptr, nullptr},
    // BleTransmitterTypeSet
    {ble_transmitter_set_alloc, ble_transmitter_set_free, ble_transmitter_set_chunk,
     ble_transmitter_set_more_data, ble_transmitter_set_reset, ble_transmitter_set_subscribe,
     ble_transmitter_set_unsubscribe},
};

namespace {

void ble_transmitter_done(BleTransmitter* transmitter, BleTransmitterType type, bool success) {
    vesk_check(transmitter != nullptr && type < BleTransmitterTypeCount);
    if (ble_transmitters[type].done == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Type: %d done not implemented", type);
        return;
    }
    ble_transmitters[type].done(transmitter->contexts[type], success);
}

}  // namespace

BleTransmitter* ble_transmitter_alloc(void) {
    BleTransmitter* transmitter = new BleTransmitter{};
    for (size_t i = 0; i < BleTransmitterTypeCount; i++) {
        transmitter->contexts[i] = ble_transmitters[i].alloc();
    }
    return transmitter;
}

void ble_transmitter_free(BleTransmitter* transmitter) {
    vesk_check(transmitter != nullptr);
    // The Set type's free checks that it is no longer subscribed, so ble_transmitter_unsubscribe
    // must come first if a loop was attached.
    for (size_t i = 0; i < BleTransmitterTypeCount; i++) {
        ble_transmitters[i].free(transmitter->contexts[i]);
    }
    delete transmitter;
}

void ble_transmitter_subscribe(BleTransmitter* transmitter, VeskEventLoop* loop,
                               BleWorker* worker) {
    vesk_check(transmitter != nullptr);
    for (size_t i = 0; i < BleTransmitterTypeCount; i++) {
        if (ble_transmitters[i].subscribe != nullptr) {
            ble_transmitters[i].subscribe(transmitter->contexts[i], loop, worker);
        }
    }
}

void ble_transmitter_unsubscribe(BleTransmitter* transmitter, VeskEventLoop* loop) {
    vesk_check(transmitter != nullptr);
    for (size_t i = 0; i < BleTransmitterTypeCount; i++) {
        if (ble_transmitters[i].unsubscribe != nullptr) {
            ble_transmitters[i].unsubscribe(transmitter->contexts[i], loop);
        }
    }
}

void ble_transmitter_reset(BleTransmitter* transmitter) {
    vesk_check(transmitter != nullptr);
    for (size_t i = 0; i < BleTransmitterTypeCount; i++) {
        ble_transmitters[i].reset(transmitter->contexts[i]);
    }
}

void ble_transmitter_enable_notifications(BleTransmitter* transmitter) {
    vesk_check(transmitter != nullptr);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Notifications enabled");
    // Called directly, not through the table, because the contract has no enable handler; the
    // context must therefore be the Set type's.
    ble_transmitter_set_enable(transmitter->contexts[BleTransmitterTypeSet]);
}

bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t* address,
                                uint16_t handle, size_t size, const uint8_t* data,
                                uint8_t cccd_value) {
    vesk_check(transmitter != nullptr);
    // The indicate bit wins when both are set: 0x03 goes out as an indication, 0x01 as a
    // notification. A value of 0 also goes to the Set transmitter, so the subscription itself is
    // not checked here.
    const BleTransmitterType type =
        (cccd_value & BleCccdIndicate) != 0 ? BleTransmitterTypeIndication : BleTransmitterTypeSet;
    return ble_transmitters[type].send(transmitter->contexts[type], address, handle, size, data);
}

void ble_transmitter_indication_done(BleTransmitter* transmitter, uint16_t status) {
    // Only the outcome is passed on; the status code is neither kept nor logged here.
    ble_transmitter_done(transmitter, BleTransmitterTypeIndication, status == 0);
}

void ble_transmitter_need_more_data(BleTransmitter* transmitter) {
    // The Set type's handler ignores the flag: the report itself is the message.
    ble_transmitter_done(transmitter, BleTransmitterTypeSet, true);
}
