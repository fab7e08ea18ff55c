#pragma once

// Values from the other side to the connected central: notifications through a queue drained on
// the worker thread with the processor's buffer flow control (the Set transmitter), indications
// one at a time, each confirmed by the central (the Indication transmitter). Notifications wait
// until the connection tuning has ended. Worker thread unless a call says otherwise.

#include <stddef.h>
#include <stdint.h>

typedef struct BleTransmitter BleTransmitter;
typedef struct BleWorker BleWorker;
typedef struct VeskEventLoop VeskEventLoop;

typedef enum : uint8_t {
    BleTransmitterTypeIndication = 0,
    BleTransmitterTypeSet = 1,
    BleTransmitterTypeCount = 2,
} BleTransmitterType;

// One transmitter type's handlers; context is what its alloc made. Handlers marked optional may
// be null.
typedef struct {
    void* (*alloc)(void);
    void (*free)(void* context);
    // One chunk of at most MTU - 3 bytes to the central at address.
    bool (*send)(void* context, const uint8_t* address, uint16_t handle, size_t size,
                 const uint8_t* data);
    // The processor's report for the type (kit thread); success false when it reports a failure.
    void (*done)(void* context, bool success);  // optional
    void (*reset)(void* context);
    void (*subscribe)(void* context, VeskEventLoop* loop, BleWorker* worker);  // optional
    void (*unsubscribe)(void* context, VeskEventLoop* loop);                   // optional
} BleTransmitterContract;

extern const BleTransmitterContract ble_transmitters[BleTransmitterTypeCount];

// Each type's alloc, in table order. BLE service thread (Init).
BleTransmitter* ble_transmitter_alloc(void);
void ble_transmitter_free(BleTransmitter* transmitter);

// With the worker's event loop when its thread starts and ends. The loop's thread.
void ble_transmitter_subscribe(BleTransmitter* transmitter, VeskEventLoop* loop, BleWorker* worker);
void ble_transmitter_unsubscribe(BleTransmitter* transmitter, VeskEventLoop* loop);

// The connection closed: queued notifications dropped, a waiting indication failed.
void ble_transmitter_reset(BleTransmitter* transmitter);
// The connection tuning ended: queued notifications go out.
void ble_transmitter_enable_notifications(BleTransmitter* transmitter);

// One chunk: bit 1 of cccd_value (indications enabled) picks the Indication transmitter, else
// the Set one. Indications block until confirmed (at most 4 x 100 ms + 1,000 ms).
bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t* address,
                                uint16_t handle, size_t size, const uint8_t* data,
                                uint8_t cccd_value);

// The central confirmed the indication (status 0) or it failed (any other status, as at a
// disconnection). Kit thread.
void ble_transmitter_indication_done(BleTransmitter* transmitter, uint16_t status);
// The processor's notification buffers are free again. Kit thread.
void ble_transmitter_need_more_data(BleTransmitter* transmitter);
