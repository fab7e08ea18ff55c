#pragma once

// The Set (notification) transmitter: chunks queued (20 at most) and sent from the worker
// thread's loop once enabled; a full processor waits for its more-data report up to 500 ms, then
// queued chunks are dropped until the processor reports free buffers again.

#include <stddef.h>
#include <stdint.h>

typedef struct BleWorker BleWorker;
typedef struct VeskEventLoop VeskEventLoop;

// Each chunk: this header, then data_size value bytes, in one allocation.
typedef struct {
    uint16_t handle;
    uint32_t data_size;
    uint8_t remote_dev_address[6];
} BleDataHeader;

typedef struct {
    BleDataHeader header;
    uint8_t data[];
} BleDataItem;

void* ble_transmitter_set_alloc(void);
void ble_transmitter_set_free(void* context);
// Queues a copy within 300 ms. Worker thread.
bool ble_transmitter_set_chunk(void* context, const uint8_t* address, uint16_t handle, size_t size,
                               const uint8_t* data);
// Buffers free again. Kit thread.
void ble_transmitter_set_more_data(void* context, bool success);
void ble_transmitter_set_reset(void* context);
void ble_transmitter_set_subscribe(void* context, VeskEventLoop* loop, BleWorker* worker);
void ble_transmitter_set_unsubscribe(void* context, VeskEventLoop* loop);
// Queued chunks go out from now on (on loop's next turn).
void ble_transmitter_set_enable(void* context);
