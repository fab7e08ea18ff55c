#pragma once

// Inside the worker: its object, for the event handlers (worker thread).

#include <stdint.h>
#include "applications/services/ble/worker/ble_worker.h"

#include "core/event_flag.h"

typedef struct BleDevice BleDevice;
typedef struct BleIncomingNwpEventProcessor BleIncomingNwpEventProcessor;
typedef struct BleTransmitter BleTransmitter;
typedef struct VeskEventLoop VeskEventLoop;
typedef struct VeskThread VeskThread;

// A blocking call waiting on the worker thread.
typedef struct {
    VeskEventFlag* api_lock;  // bit 0 set when done
    bool result;
} BleWorkerCmdEventData;

struct BleWorker {
    VeskThread* thread;         // "BleWorker"
    VeskEventLoop* event_loop;  // created on the thread; null while it does not run
    VeskEventFlag* api_lock;    // bit 0: the device started / a command finished
    BleIncomingNwpEventProcessor* event_proc;
    BleTransmitter* transport;
    BleDevice* device;
    BleWorkerCmdEventData* pending_command;  // the caller's, while it waits; else null
    bool start_result;  // whether the device advertised when the thread started it
    BleConnectionStateChanged on_connection_changed_cb;
    void* on_connection_changed_context;
};

extern BleWorker* ble_worker_instance;

// Starts the connection tuning whose end reports the central as connected (after encryption).
// Worker thread; false when the device refuses it.
bool ble_worker_connection_update(BleWorker* worker);

// Reports the central gone to the front-end. Worker thread.
void ble_worker_report_disconnected(BleWorker* worker);

// "AA:BB:CC:DD:EE:FF": the six address bytes most significant first, NUL-terminated.
#define BLE_WORKER_ADDRESS_TEXT_SIZE 18
void ble_worker_format_address(const uint8_t address[6], char text[BLE_WORKER_ADDRESS_TEXT_SIZE]);
