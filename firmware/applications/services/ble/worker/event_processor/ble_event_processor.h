#pragma once

// The queue between the radio's callbacks (kit thread) or the BLE service thread and the worker
// thread: each event is a record with its own copy of the data, run by its type's handler on the
// worker thread in queue order.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/ble/worker/event_processor/ble_event_types.h"

typedef struct BleIncomingNwpEventProcessor BleIncomingNwpEventProcessor;
typedef struct BleTransmitter BleTransmitter;
typedef struct BleWorker BleWorker;
typedef struct VeskEventLoop VeskEventLoop;

#define BLE_EVENT_QUEUE_SIZE 20

// Refuses events until subscribed. Thread only.
BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(BleWorker* worker);

// Subscribes the queue to loop, then accepts events. The loop's thread.
void ble_incoming_nwp_event_processor_subscribe(BleIncomingNwpEventProcessor* processor,
                                                VeskEventLoop* loop);
// Refuses new events, frees the queued ones, unsubscribes. The loop's thread.
void ble_incoming_nwp_event_processor_unsubscribe(BleIncomingNwpEventProcessor* processor,
                                                  VeskEventLoop* loop);

// Queues an event of type with a copy of size bytes of data. True when queued; false (logged)
// while stopped or when the queue stays full for 100 ms (then counted as dropped). Any thread.
bool ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventProcessor* processor,
                                                  BleIncomingNwpEventType type, size_t size,
                                                  const void* data);

// Events dropped because the queue was full, since allocation. Any thread.
uint32_t ble_incoming_nwp_event_processor_get_dropped(BleIncomingNwpEventProcessor* processor);

// Stores processor and transmitter for the radio's callbacks and registers them with the kit.
// Once per boot.
void ble_nwp_core_config_callbacks(BleIncomingNwpEventProcessor* processor,
                                   BleTransmitter* transmitter);
