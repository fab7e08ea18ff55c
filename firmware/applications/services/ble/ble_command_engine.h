#pragma once

// The BLE service's command engine: dispatches System frames to the handlers of a command table
// and serialises the commands this firmware issues itself, one in flight at a time. Service
// thread only, except ble_command_engine_put_command_no_wait.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/ble/ble.h"

typedef struct BleCommandEngine BleCommandEngine;
typedef struct VeskEventLoop VeskEventLoop;

// A handler gets the frame to act on (it may change and send it back) and the Ble object.
typedef bool (*BleCommandHandler)(BleIntercomFrameGeneric* frame, void* context);

typedef struct {
    BleCommandHandler request;   // or null
    BleCommandHandler response;  // or null
} BleCommandItem;

// commands holds commands_count entries indexed by BleCommandCode; its queue is subscribed to loop.
BleCommandEngine* ble_command_engine_alloc(const BleCommandItem* commands, size_t commands_count,
                                           void* context, VeskEventLoop* loop);

// Queues a command nobody waits for (code 1 to count - 1, data copied, at most the frame's data
// size). Any thread; a queue that stays full for 100 ms is a failed check.
void ble_command_engine_put_command_no_wait(BleCommandEngine* engine, BleCommandCode code,
                                            const void* data, size_t size);

// Dispatches one System frame to its handler; the handler's result, false when none applies.
bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameGeneric* frame);

// Finishes the command in flight with result (data, when given, must be the command's size).
void ble_command_engine_unblock_with_result(BleCommandEngine* engine, const void* data, size_t size,
                                            bool result);
