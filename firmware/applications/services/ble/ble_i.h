#pragma once

// Inside the BLE service (and its tests): the service object, split at the link so that the
// service can be driven with a link of the caller's choosing.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "applications/services/ble/ble.h"
#include "applications/services/ble/ble_command_engine.h"
#include "applications/services/ble/service/ble_service.h"
#include "applications/services/intercom/intercom.h"

typedef struct BleWorker BleWorker;
typedef struct VeskEventLoop VeskEventLoop;
typedef struct VeskMessageQueue VeskMessageQueue;
typedef struct VeskMutex VeskMutex;
typedef struct VeskSemaphore VeskSemaphore;
typedef struct VeskState VeskState;
typedef struct VeskStateSub VeskStateSub;
typedef struct VeskString VeskString;

// Opens the Ble channel with the receive callback (intercom_channel_open).
typedef IntercomChannel* (*BleIntercomChannelOpen)(Intercom* intercom, IntercomChannelId id,
                                                   IntercomRxCallback callback, void* context);

typedef void (*BleServicePostProcessCallback)(BleServiceObject* service, bool result, Ble* ble);

// Custom events of the service's loop.
enum : uint32_t {
    BleEventTypeFrameReceived = 1,
    BleEventTypeFrameLost = 2,
    BleEventTypeIntercomInit = 4,
    BleEventTypeIntercomDeinit = 8,
};

struct Ble {
    std::atomic<BleServiceStatus> status;  // written on the service thread, read anywhere
    VeskMutex* ble_lock;                   // held while custom events are handled
    VeskSemaphore* mailbox_lock;           // max 1; held from a System frame's copy to its run
    BleIntercomFrameGeneric mailbox;       // the System frame waiting to run
    bool mailbox_malformed;  // its length did not match its header; only the header is kept
    BleCommandEngine* engine;
    VeskMessageQueue* service_queue;  // BleServiceObjectMessage*, 6 entries
    VeskEventLoop* event_loop;
    Intercom* intercom;
    BleIntercomChannelOpen channel_open;
    BleIntercomLink link;  // the Ble channel (null until opened) and its sender, for all services
    VeskStateSub* intercom_state_sub;
    VeskString* error;                                 // text of the last error
    BleServiceObject* services[BleServiceIndexCount];  // null until the link is first Ok
    char remote_device_address[BLE_REMOTE_ADDRESS_SIZE];
    BleWorker* worker;                                            // null until Init
    BleServicePostProcessCallback service_post_process_callback;  // or null
};

// Service thread. Everything of the service and record "ble"; link_state is the link's status
// cell, intercom what channel_open is given when it becomes Ok.
Ble* ble_alloc(Intercom* intercom, VeskState* link_state, BleIntercomChannelOpen channel_open,
               BleIntercomTx tx);

// Service thread; never returns.
[[noreturn]] void ble_run(Ble* ble);

// The Ble channel's receive callback (link receive thread).
void ble_backend_intercom_rx_callback(const uint8_t* data, size_t size, void* context);

// The worker's report of a central connected (address text) or gone (worker thread).
void ble_connection_changed_callback(void* context, bool connected, const char* address);

// The system commands, indexed by BleSystemCommand.
extern const BleCommandItem ble_commands[BleCommandCount];

// Sends frame back with source System and the given type: 14 + data_size bytes within 1000 ms.
// True when all went out. Service thread.
bool ble_command_request_process(Ble* ble, BleIntercomFrameGeneric* frame);
bool ble_command_response_process(Ble* ble, BleIntercomFrameGeneric* frame);
