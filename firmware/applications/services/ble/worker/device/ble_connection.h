#pragma once

// The one connection to a central: its peer, its parameters, and the tuning that follows
// encryption (2M PHY, data length, the processor's notification buffers), one step at a time on
// the worker's loop with up to ten retries 500 ms apart. Worker thread.

#include <stdint.h>

#include "applications/services/ble/worker/device/ble_device.h"

typedef struct BleConnectionContext BleConnectionContext;

// Processor units: interval 1.25 ms, latency in events, supervision timeout 10 ms.
typedef struct {
    uint16_t interval;
    uint16_t latency;
    uint16_t timeout;
} BleConnectionTimings;

typedef struct {
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;  // µs
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;  // µs
} BleConnectionDataLength;

// PHYs as bits.
typedef enum : uint8_t {
    phy_le_1m = 1 << 0,
    phy_le_2m = 1 << 1,
    phy_le_coded = 1 << 2,
} BlePhy;

// What the tuning has achieved (current) or waits for (expected).
typedef enum : uint8_t {
    phy_2m_update_done = 1 << 0,
    length_update_done = 1 << 1,
    dle_done = 1 << 2,
} BleConnectionUpdateStatus;

typedef enum : uint8_t {
    BleConnectionCommandUpdatePhy = 0,
    BleConnectionCommandUpdateDataLength = 1,
    BleConnectionCommandEnableNwpDLE = 2,
} BleConnectionCommand;

#define BLE_CONNECTION_UPDATE_RETRIES 10
#define BLE_CONNECTION_UPDATE_RETRY_MS 500

// The connection to the central at address (its peer record has role Central).
BleConnectionContext* ble_connection_alloc(BleDeviceAddressType type,
                                           const uint8_t address[BLE_DEVICE_ADDRESS_SIZE]);
// Ends a running tuning without calling its end and frees the context with its timer.
void ble_connection_free(BleConnectionContext* context);

BleDeviceBase* ble_connection_get_peer(BleConnectionContext* context);
void ble_connection_set_timings(BleConnectionContext* context, BleConnectionTimings timings);
BleConnectionTimings ble_connection_get_timings(const BleConnectionContext* context);

// The PHY update event: HCI PHY values (1 LE 1M, 2 LE 2M, 3 LE Coded). A transmit PHY of 2M
// completes the PHY step.
void ble_connection_set_phy(BleConnectionContext* context, uint8_t tx_phy, uint8_t rx_phy);
// The data length event: completes the data length step.
void ble_connection_set_data_length(BleConnectionContext* context,
                                    BleConnectionDataLength data_length);
BleConnectionDataLength ble_connection_get_data_length(const BleConnectionContext* context);
// TxPhy and RxPhy as BlePhy bits.
uint8_t ble_connection_get_tx_phy(const BleConnectionContext* context);
uint8_t ble_connection_get_rx_phy(const BleConnectionContext* context);

// Starts the tuning on loop (whose thread this is); done(done_ctx) runs once when every expected
// step is done or after the tenth retry. Once per connection: false on a second call.
bool ble_connection_start_update_parameters(BleConnectionContext* context, VeskEventLoop* loop,
                                            BleDeviceUpdateDone done, void* done_ctx);

// BleConnectionUpdateStatus bits achieved so far and expected.
uint8_t ble_connection_get_current_status(const BleConnectionContext* context);
uint8_t ble_connection_get_expected_status(const BleConnectionContext* context);
