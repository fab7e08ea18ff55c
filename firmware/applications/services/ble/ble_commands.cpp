// The system commands of the Ble channel: their request and response handlers and the table the
// command engine dispatches by. Service thread, under the service's lock.
#include <string.h>

#include "applications/services/ble/ble_i.h"
#include "applications/services/ble/worker/ble_worker.h"
#include "core/log.h"
#include "core/string.h"

#define TAG "BLE"

namespace {

void ble_set_status(Ble* ble, BleServiceStatus status) {
    ble->status.store(status);
}

// Connectable (4) with a stored pairing, Advertising (3) without one; asked afresh at each
// successful Enable.
BleServiceStatus ble_status_after_enable() {
    return ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
}

// Init's wait for the services: a slot still null or not ready ends the pass with the status
// untouched, so a single late service holds back Ready. The result argument does not count, only
// what each service says of itself.
void ble_service_init_wait_callback(BleServiceObject* service, bool result, Ble* ble) {
    (void)service;
    (void)result;
    for (BleServiceObject* s : ble->services) {
        if (s == nullptr || !ble_service_is_ready(s)) {
            return;
        }
    }
    ble_set_status(ble, BleServiceStatusReady);
    // Removes itself, or a service processed after Enable could set the status back from
    // Connectable to Ready.
    ble->service_post_process_callback = nullptr;
}

bool ble_command_init_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    // The worker lives from the first Init on; a later Init finds it there.
    if (ble->worker == nullptr) {
        ble->worker = ble_worker_init(ble_connection_changed_callback, ble);
    }
    // The answer below does not wait for the services; Ready is set later by this callback. A
    // repeated Init arms it again.
    ble->service_post_process_callback = ble_service_init_wait_callback;
    return ble_command_response_process(ble, frame);
}

bool ble_command_deinit_request(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    Ble* ble = static_cast<Ble*>(context);
    if (ble->worker != nullptr) {
        ble_worker_stop();
    }
    // A second Deinit finds Error and skips this block, so the services are not deinitialised
    // twice in a row. The worker object stays, and a later Init reuses it.
    if (ble->status.load() != BleServiceStatusError) {
        vesk_string_set_str(ble->error, "Intercom error");
        ble_set_status(ble, BleServiceStatusError);
        for (BleServiceObject* service : ble->services) {
            if (service != nullptr) {
                ble_service_deinit(service);
            }
        }
    }
    // No answer is sent. The command in flight ends as false, while the handler returns true
    // because the frame was handled.
    ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, false);
    return true;
}

bool ble_command_enable_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    // Before Init there is no worker to start: the answer says so and nothing waits for it.
    if (ble->worker == nullptr) {
        frame->header.result = 0;
    } else if (!ble_worker_start()) {
        // Advertising did not start: nobody can connect, and the answer says so.
        vesk_string_set_str(ble->error, "Advertising failed");
        ble_set_status(ble, BleServiceStatusError);
        frame->header.result = 0;
    } else {
        ble_set_status(ble, ble_status_after_enable());
        frame->header.result = 1;
    }
    // The answer carries one status byte, read after the branches: a start with a pairing gives
    // result 1 and status 4, a failed start 0 and 6, and no worker 0 with the status unchanged.
    frame->header.data_size = 1;
    frame->data[0] = ble->status.load();
    return ble_command_response_process(ble, frame);
}

bool ble_command_disable_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if (ble->worker != nullptr) {
        ble_worker_stop();
    }
    // Error outlasts Disable: the worker is stopped, but the status stays and no answer goes out.
    // The engine then ends a queued command with false.
    if (ble->status.load() == BleServiceStatusError) {
        return false;
    }
    if (ble->worker == nullptr) {
        frame->header.result = 0;
    } else {
        ble_set_status(ble, BleServiceStatusReady);
        frame->header.result = 1;
    }
    frame->header.data_size = 0;
    return ble_command_response_process(ble, frame);
}

bool ble_command_get_status_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleState state{};
    state.status = ble->status.load();
    memcpy(state.remote_device_address, ble->remote_device_address, BLE_REMOTE_ADDRESS_SIZE);
    frame->header.result = 1;
    // Replaces whatever size the request had: 14 + 19 gives a 33-byte answer.
    frame->header.data_size = sizeof state;
    memcpy(frame->data, &state, sizeof state);
    return ble_command_response_process(ble, frame);
}

// May fill state and still return false, so the caller uses it only on true. Needs exactly 19
// bytes, a status of 0 to 6 and a NUL within the 18 address bytes, so that reading the text stops
// inside the array.
bool ble_state_is_valid(const BleIntercomFrameGeneric* frame, BleState* state) {
    if (frame->header.data_size != sizeof(BleState)) {
        return false;
    }
    memcpy(state, frame->data, sizeof *state);
    const char* address = state->remote_device_address;
    return state->status <= BleServiceStatusError &&
           memchr(address, '\0', BLE_REMOTE_ADDRESS_SIZE) != nullptr;
}

bool ble_command_set_status_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleState state;
    if (!ble_state_is_valid(frame, &state)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "SetStatus of %lu bytes refused",
                              static_cast<unsigned long>(frame->header.data_size));
        return false;
    }
    frame->header.result = 1;
    // Kept even when the send below fails, so GetStatus reports the new state either way.
    ble_set_status(ble, static_cast<BleServiceStatus>(state.status));
    memcpy(ble->remote_device_address, state.remote_device_address, BLE_REMOTE_ADDRESS_SIZE);
    // Sent before unblock, which clears the engine's frame, and that is this one when the command
    // came through the queue.
    const bool sent = ble_command_request_process(ble, frame);
    ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, sent);
    return sent;
}

bool ble_command_forget_pairing_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    const bool forgotten = ble->worker != nullptr && ble_worker_forget_pairing();
    frame->header.result = forgotten ? 1 : 0;
    frame->header.data_size = 0;
    // Returns whether the answer went out; whether the pairing was forgotten is told only by
    // header.result, which is also 0 before Init.
    return ble_command_response_process(ble, frame);
}

bool ble_command_accept_response(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    (void)context;
    // Having a handler at all keeps these answers from being logged as unknown frames.
    return true;
}

}  // namespace

// The other side's answers to Init, Enable, Disable, GetStatus and ForgetPairing are only taken.
constexpr BleCommandItem ble_commands[BleCommandCount] = {
    /* Unknown */ {nullptr, nullptr},
    /* Init */ {ble_command_init_request, ble_command_accept_response},
    /* Deinit */ {ble_command_deinit_request, nullptr},
    /* Enable */ {ble_command_enable_request, ble_command_accept_response},
    /* Disable */ {ble_command_disable_request, ble_command_accept_response},
    /* GetStatus */ {ble_command_get_status_request, ble_command_accept_response},
    /* SetStatus */ {ble_command_set_status_request, nullptr},
    /* ForgetPairing */ {ble_command_forget_pairing_request, ble_command_accept_response},
};
