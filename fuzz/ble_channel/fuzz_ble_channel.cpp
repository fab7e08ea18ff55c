// Ble channel Service frames through the GATT service model as the BLE thread runs them: the
// frame's length against its header, the pack walk, each entry's checks and the packs sent back.
// The first byte picks which of the six services gets the frame (its service_index is kept as
// sent). After each input every characteristic is either free or holds its lock for a change
// it is waiting on, which a Deinit must give back: a second Deinit and a fresh Init then work.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/ble/service/ble_service.h"
#include "applications/services/ble/service/ble_service_config.h"
#include "ble_fake_worker.h"
#include "core/message_queue.h"
#include "core/thread.h"
#include "fuzz_expect.h"
#include "fuzz_task.h"

namespace {

VeskMessageQueue* queue;
BleServiceObject* services[BleServiceIndexCount];

size_t discard_tx(IntercomChannel*, const void*, size_t size, uint32_t) {
    return size;
}

const BleIntercomLink fuzz_link = {reinterpret_cast<IntercomChannel*>(1), discard_tx};

void start_services(const uint8_t*, size_t) {
    queue = vesk_message_queue_alloc(6, sizeof(BleServiceObjectMessage*));
    for (size_t i = 0; i < BleServiceIndexCount; i++) {
        services[i] = ble_service_alloc(&service_config[i], queue, &fuzz_link);
    }
}

void run_queued() {
    BleServiceObjectMessage* message = nullptr;
    while (vesk_message_queue_get(queue, &message, 0) == VeskStatusOk) {
        ble_service_process(message);
    }
}

void run_input(const uint8_t* data, size_t size) {
    if (size < 1 + BLE_INTERCOM_FRAME_HEADER_SIZE) {
        return;
    }
    BleServiceObject* service = services[data[0] % BleServiceIndexCount];
    // A buffer of the frame's own size, so that any read past it is caught.
    const size_t frame_size = size - 1;
    uint8_t* frame = static_cast<uint8_t*>(malloc(frame_size));
    memcpy(frame, data + 1, frame_size);
    ble_service_process_mailbox(service, frame, frame_size);
    free(frame);
    run_queued();
    // Deinit gives every lock back once; the service then takes a whole Init again.
    ble_service_deinit(service);
    const BleServiceConfig* config = ble_service_get_config(service);
    for (uint16_t i = 0; i < config->char_count; i++) {
        BleCharacteristicObject* c = ble_service_get_char(service, i);
        EXPECT(ble_characteristic_get_state(c) == BleCharacteristicStateInit);
        EXPECT(
            ble_characteristic_set_data_from_remote(c, reinterpret_cast<const uint8_t*>("1"), 1));
    }
    ble_service_deinit(service);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_task::log_crashes_only();
    vesk_thread_init();
    fuzz_task::start(run_input);
    fuzz_task::handover->run = start_services;
    fuzz_task::run(nullptr, 0);
    fuzz_task::handover->run = run_input;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_task::run(data, size);
    return 0;
}
