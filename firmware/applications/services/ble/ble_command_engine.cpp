/*
 * Runs table handlers for System frames, both those handed to ble_command_engine_run directly and
 * those this firmware queues for itself. A queued command is copied to the heap, its pointer goes
 * through the message queue, and the event loop's callback turns it into a request frame and
 * dispatches it. The semaphore and current_command mark the one command in flight.
 * ble_command_engine_unblock_with_result ends it, called by the handler or, failing that, by the
 * queue callback.
 */
#include "applications/services/ble/ble_command_engine.h"

#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/semaphore.h"

#define TAG "BleCmdEng"

namespace {

constexpr uint32_t COMMAND_QUEUE_SIZE = 10;
constexpr uint32_t LOCK_TIMEOUT_MS = 100;
constexpr uint32_t QUEUE_TIMEOUT_MS = 100;
constexpr uint32_t COMMAND_DONE_FLAG = 1;

struct BleCommand {
    BleCommandCode command_code;
    VeskEventFlag* lock;  // for a sender that waits; none here
    size_t data_size;
    uint8_t* data;  // own copy
    bool result;
    bool internal;  // freed by the engine when done
};

}  // namespace

struct BleCommandEngine {
    size_t commands_count;
    const BleCommandItem* commands;       // indexed by BleCommandCode
    void* ble;                            // handler context
    VeskMessageQueue* command_queue;      // BleCommand*
    VeskSemaphore* current_command_lock;  // max 1; taken while a queued command is in flight
    BleCommand* current_command;
    // The frame a queued command is dispatched in; sized for any System frame, since handlers
    // answer in place (GetStatus writes 19 bytes of data whatever the request carried).
    BleIntercomFrameGeneric* frame;
    size_t frame_size;
};

namespace {

void ble_command_free(BleCommand* command) {
    free(command->data);
    free(command);
}

void ble_command_engine_queue_handler(void* object, void* context) {
    (void)object;
    BleCommandEngine* engine = static_cast<BleCommandEngine*>(context);
    // The slot is taken before the queue is read: the other way round, a timeout would leave a
    // command removed but not run.
    if (vesk_semaphore_acquire(engine->current_command_lock, vesk_ms_to_ticks(LOCK_TIMEOUT_MS)) !=
        VeskStatusOk) {
        return;  // stays queued for a later turn
    }
    BleCommand* command = nullptr;
    vesk_check(vesk_message_queue_get(engine->command_queue, &command,
                                      vesk_ms_to_ticks(QUEUE_TIMEOUT_MS)) == VeskStatusOk);
    // Clears all 1019 bytes so that a handler sees nothing of an earlier command. The data copy
    // below fits, since put accepts at most 1019 - 14 = 1005 bytes.
    memset(engine->frame, 0, engine->frame_size);
    BleIntercomFrameHeader& header = engine->frame->header;
    header.result = command->result ? 1 : 0;
    header.command = command->command_code;
    header.source = BleIntercomFrameSourceSystem;
    header.frame_type = BleIntercomFrameTypeRequest;
    header.data_size = static_cast<uint32_t>(command->data_size);
    if (command->data_size > 0) {
        memcpy(engine->frame->data, command->data, command->data_size);
    }
    // Set before the dispatch because unblock acts on current_command, and some handlers, such as
    // Deinit and SetStatus, call it themselves.
    engine->current_command = command;
    const bool result = ble_command_engine_run(engine, engine->frame);
    // A handler that did not finish its command (or could not run) leaves it to the engine.
    if (engine->current_command == command) {
        ble_command_engine_unblock_with_result(engine, nullptr, 0, result);
    }
}

}  // namespace

BleCommandEngine* ble_command_engine_alloc(const BleCommandItem* commands, size_t commands_count,
                                           void* context, VeskEventLoop* loop) {
    vesk_check(commands != nullptr && commands_count > 0 && loop != nullptr);
    BleCommandEngine* engine = new BleCommandEngine{};
    engine->commands = commands;
    engine->commands_count = commands_count;
    engine->ble = context;
    engine->command_queue = vesk_message_queue_alloc(COMMAND_QUEUE_SIZE, sizeof(BleCommand*));
    engine->current_command_lock = vesk_semaphore_alloc(1, 1);
    engine->frame_size = sizeof(BleIntercomFrameGeneric);
    engine->frame = static_cast<BleIntercomFrameGeneric*>(calloc(1, engine->frame_size));
    vesk_event_loop_subscribe_message_queue(loop, engine->command_queue, VeskEventLoopEventIn,
                                            ble_command_engine_queue_handler, engine);
    return engine;
}

void ble_command_engine_put_command_no_wait(BleCommandEngine* engine, BleCommandCode code,
                                            const void* data, size_t size) {
    // With the eight-entry table, codes 1 to 7 pass; 0 is Unknown and has no handler.
    vesk_check(engine != nullptr && code > BleCommandUnknown && code < engine->commands_count);
    vesk_check(size <= sizeof(engine->frame->data) && (size == 0 || data != nullptr));
    // calloc leaves lock null and result false, so the request is dispatched with header.result 0.
    BleCommand* command = static_cast<BleCommand*>(calloc(1, sizeof(BleCommand)));
    command->command_code = code;
    command->internal = true;
    command->data_size = size;
    if (size > 0) {
        command->data = static_cast<uint8_t*>(malloc(size));
        memcpy(command->data, data, size);
    }
    // The queue carries only the pointer; from here on the engine owns the command. On the loop's
    // own thread nothing drains the queue during this wait.
    vesk_check(vesk_message_queue_put(engine->command_queue, &command,
                                      vesk_ms_to_ticks(QUEUE_TIMEOUT_MS)) == VeskStatusOk);
}

bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameGeneric* frame) {
    vesk_check(engine != nullptr && frame != nullptr);
    const BleCommandCode code = frame->header.command;
    const uint8_t frame_type = frame->header.frame_type;
    BleCommandHandler handler = nullptr;
    // The code may come from the other side, so its range is checked before it indexes the table.
    // Code 8 of eight entries, or a SetStatus response, whose entry is null, ends as an unknown
    // frame.
    if (code > BleCommandUnknown && code < engine->commands_count) {
        const BleCommandItem& item = engine->commands[code];
        if (frame_type == BleIntercomFrameTypeRequest) {
            handler = item.request;
        } else if (frame_type == BleIntercomFrameTypeResponse) {
            handler = item.response;
        }
    }
    if (handler == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Unknown frame");
        return false;
    }
    return handler(frame, engine->ble);
}

void ble_command_engine_unblock_with_result(BleCommandEngine* engine, const void* data, size_t size,
                                            bool result) {
    vesk_check(engine != nullptr);
    BleCommand* command = engine->current_command;
    // Reached when a handler ran on a frame outside the queue: no slot was taken, and a release
    // would push the semaphore past its maximum of 1 and fail the check.
    if (command == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "No command, skip");
        return;
    }
    command->result = result;
    if (data != nullptr) {
        // Sizes must match exactly because data overwrites the command's own buffer. On a mismatch
        // the buffer keeps its bytes and the result turns false, even if the caller passed true.
        if (size == command->data_size) {
            memcpy(command->data, data, size);
        } else {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Buffer size not equal to data size!!!");
            command->result = false;
        }
    }
    if (command->internal) {
        ble_command_free(command);
    } else {
        vesk_event_flag_set(command->lock, COMMAND_DONE_FLAG);
    }
    engine->current_command = nullptr;
    // A queued handler works in this same buffer: after unblock its header and data read as zero,
    // so it must send or copy what it needs first.
    memset(engine->frame, 0, engine->frame_size);
    vesk_check(vesk_semaphore_release(engine->current_command_lock) == VeskStatusOk);
}
