#pragma once

// A GATT service whose shape is built in and whose values belong to the other side: its
// characteristics, the service-data packs (Init and Update) it exchanges with the other side on
// the Ble channel, and the central's writes. Messages run on the BLE service thread; a central's
// write runs on the worker thread. Both under the service lock.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/ble/ble.h"
#include "applications/services/ble/service/ble_characteristic.h"

typedef enum : uint16_t {
    BleServiceIndexGenericAccess = 0,
    BleServiceIndexGenericAttribute = 1,
    BleServiceIndexDeviceInfo = 2,
    BleServiceIndexBattery = 3,
    BleServiceIndexNordicUart = 4,
    BleServiceIndexHm10Uart = 5,
    BleServiceIndexCount = 6,
} BleServiceIndex;

typedef enum : uint8_t {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandDeinit = 2,
    BleServiceCommandRun = 3,
    BleServiceCommandUpdate = 4,
} BleServiceCommandEnum;

typedef uint32_t BleCharacteristicCountType;

typedef struct BleServiceObject BleServiceObject;
typedef struct IntercomChannel IntercomChannel;
typedef struct VeskMessageQueue VeskMessageQueue;

typedef struct {
    Char_UUID_t uuid;
    uint8_t uuid_size;  // 2 or 16
    BleServiceIndex index;
    uint16_t char_count;
    const BleCharacteristicConfig* char_configs;  // char_count entries, intercom_index 0, 1, ...
    const char* name;
    bool (*init)(BleServiceObject* service);                                   // optional
    bool (*run)(BleServiceObject* service, size_t size, const uint8_t* data);  // optional, unused
} BleServiceConfig;

// Sends size bytes on the Ble channel within timeout_ms; the bytes handed over (intercom_tx).
typedef size_t (*BleIntercomTx)(IntercomChannel* channel, const void* data, size_t size,
                                uint32_t timeout_ms);

// Where a service's frames go: the Ble channel and the call that sends on it.
typedef struct {
    IntercomChannel* channel;
    BleIntercomTx tx;
} BleIntercomLink;

// A received Service frame waiting on the service queue.
typedef struct {
    BleServiceObject* service;
    size_t data_size;  // bytes of frame held
    bool malformed;    // the frame's length did not match its header; only the header is kept
    bool internal;     // queued by this side (a Run), not received
    BleIntercomFrameHeader header;
    uint8_t data[];  // header.data_size bytes (none when malformed)
} BleServiceObjectMessage;

typedef struct {
    bool result;
    BleServiceObject* service;
} BleServiceObjectResult;

// How a central's write ends: confirmed at once, confirmed when the other side acknowledges it, or
// refused with att_error at once.
typedef enum : uint8_t {
    BleWriteStatusConfirmed = 0,
    BleWriteStatusPending = 1,
    BleWriteStatusRefused = 2,
} BleWriteStatus;

typedef struct {
    BleWriteStatus status;
    uint8_t att_error;  // when refused: the ATT error code for the central
} BleWriteResult;

// ATT error codes a refused write carries.
enum : uint8_t {
    BleAttErrorWriteNotPermitted = 0x03,
    BleAttErrorInvalidAttributeValueLength = 0x0D,
    BleAttErrorUnlikely = 0x0E,
    BleAttErrorInsufficientResources = 0x11,
};

// Not ready, one characteristic per config entry; link stays the caller's. Service thread.
BleServiceObject* ble_service_alloc(const BleServiceConfig* config, VeskMessageQueue* message_queue,
                                    const BleIntercomLink* link);

// Link receive thread: copies the frame (size bytes, header first) into a message and queues it
// within 100 ms, or drops it with a warning. A frame whose length does not match its header is
// queued as malformed (answered with result 0).
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size);

// Service thread: runs one message and frees it.
BleServiceObjectResult ble_service_process(BleServiceObjectMessage* message);

// Queues a Run (send the central's changes to the other side). Any thread; false when the queue
// stays full for 100 ms.
bool ble_service_enqueue_run(BleServiceObject* service);

// Service thread: every characteristic back to its initial state, not ready.
void ble_service_deinit(BleServiceObject* service);

bool ble_service_is_ready(BleServiceObject* service);
void ble_service_set_error(BleServiceObject* service, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
const char* ble_service_get_error(BleServiceObject* service);

const BleServiceConfig* ble_service_get_config(BleServiceObject* service);
// index below the config's char_count.
BleCharacteristicObject* ble_service_get_char(BleServiceObject* service, uint16_t index);
uint32_t ble_service_get_sequence_num(BleServiceObject* service);

// The processor's reference and start handle of the registered service; 0 until registered.
void ble_service_set_registration(BleServiceObject* service, void* service_handler,
                                  uint16_t handle);
uint16_t ble_service_get_handle(BleServiceObject* service);

// The service lock, for callers outside the service (the registry). Threads only.
bool ble_service_lock(BleServiceObject* service, uint32_t timeout_ms);
void ble_service_unlock(BleServiceObject* service);

// A central's write of size bytes to handle, which belongs to characteristic index (worker
// thread). A subscription write is stored and confirmed; a value write is stored, sent to the
// other side and pending; a write that cannot be stored is refused.
BleWriteResult ble_service_write_char_data_or_cccd_by_handle(BleServiceObject* service,
                                                             uint16_t index, uint16_t handle,
                                                             const uint8_t* data, size_t size);
