#pragma once

// The peripheral as the worker thread sees it: the device state machine, advertising, the one
// connection and its tuning, and the entry points through which radio events and values reach
// the security and transport code. Every call runs on the worker thread unless it says otherwise.

#include <stddef.h>
#include <stdint.h>

typedef struct BleConnectionContext BleConnectionContext;
typedef struct BleDevice BleDevice;
typedef struct BleServiceRegistry BleServiceRegistry;
typedef struct BleTransmitter BleTransmitter;
typedef struct VeskEventLoop VeskEventLoop;

#define BLE_DEVICE_ADDRESS_SIZE 6
#define BLE_DEVICE_FEATURES_SIZE 8
#define BLE_DEVICE_DEFAULT_MTU 240

typedef enum : uint8_t {
    BleDeviceStateIdle = 0,
    BleDeviceStateAdvertising = 1,
    BleDeviceStateConnected = 2,
    BleDeviceStateStopping = 3,
    BleDeviceStateForgetting = 4,
    BleDeviceStateError = 5,
} BleDeviceState;

typedef enum : uint8_t {
    BleDeviceRoleUnknown = 0,
    BleDeviceRoleRemote = 1,   // this device
    BleDeviceRoleCentral = 2,  // the connected peer
} BleDeviceRole;

typedef enum : uint8_t {
    BleDeviceAddressTypeUnknown = 0,
    BleDeviceAddressTypeOrigin = 1,
    BleDeviceAddressTypeResolvable = 2,
} BleDeviceAddressType;

// Bit n of the 8 LE feature bytes: byte n / 8, bit n % 8.
typedef enum : uint8_t {
    BleDeviceFeaturesLEEncryption = 0,
    BleDeviceFeaturesConnectionParametersRequestProcedure = 1,
    BleDeviceFeaturesExtendedRejectIndication = 2,
    BleDeviceFeaturesPeripheralInitiatedFeaturesExchange = 3,
    BleDeviceFeaturesLEPing = 4,
    BleDeviceFeaturesLEDataPacketLengthExtension = 5,
    BleDeviceFeaturesLLPrivacy = 6,
    BleDeviceFeaturesExtendedScanningFilterPolicies = 7,
    BleDeviceFeaturesLE2MPhy = 8,
    BleDeviceFeaturesStableModulationIndexTransmitter = 9,
    BleDeviceFeaturesStableModulationIndexReceiver = 10,
    BleDeviceFeaturesLECodedPhy = 11,
    BleDeviceFeaturesLEExtendedAdvertising = 12,
    BleDeviceFeaturesLEPeriodicAdvertising = 13,
    BleDeviceFeaturesChannelSelectionAlgorithm2 = 14,
    BleDeviceFeaturesLEPowerClass1 = 15,
} BleDeviceFeatures;

// One end of the link.
typedef struct {
    BleDeviceRole role;
    BleDeviceAddressType addr_type;
    uint8_t dev_addr[BLE_DEVICE_ADDRESS_SIZE];         // the Origin address
    uint8_t resolvable_addr[BLE_DEVICE_ADDRESS_SIZE];  // the private address it used, or zero
    uint8_t features[BLE_DEVICE_FEATURES_SIZE];        // LE feature bits the peer reported
} BleDeviceBase;

// The end of the connection tuning, or any call back with its context; worker thread.
typedef void (*BleDeviceUpdateDone)(void* context);

// --- Lifecycle, state machine, advertising (ble_device.cpp) --------------------------------------

// Idle (or Error when the chip's address cannot be read or set), the registry, MTU 240, the bond
// loaded. transmitter is the worker's and outlives the device. BLE service thread (Init).
BleDevice* ble_device_alloc(BleTransmitter* transmitter);

// From Idle only: advertising starts; true when the device is now Advertising.
bool ble_device_start(BleDevice* device);
// Not connected: advertising stops, Idle, true. Connected: the central is disconnected (Stopping,
// or Error when the request cannot go out) and false: the stop ends at the disconnection.
bool ble_device_stop(BleDevice* device);
// Advertising for anyone, or only for the bonded central with the reduced data.
bool ble_device_start_advertise(BleDevice* device);
bool ble_device_stop_advertise(BleDevice* device);

// The radio's connected event: false (the link is not taken) when a central is already connected.
bool ble_device_connection_open(BleDevice* device, BleDeviceAddressType type,
                                const uint8_t address[BLE_DEVICE_ADDRESS_SIZE]);
// Interval, latency and supervision timeout of the connection, processor units; no-op without one.
void ble_device_connection_set_timings(BleDevice* device, uint16_t interval, uint16_t latency,
                                       uint16_t timeout);
// The radio's disconnected event for the connected central: the per-connection state is freed and
// advertising restarts unless the device stops or forgets. False in Idle.
bool ble_device_connection_close(BleDevice* device);
// Frees the per-connection state of a central whose disconnected event will not be run (the
// worker ends after a disconnect request failed); the state stays.
void ble_device_connection_release(BleDevice* device);
// Starts the tuning (PHY, data length, processor buffers) on loop's timers; done runs once at its
// end, after the receiver and notifications are enabled. False when one runs or none is connected.
bool ble_device_connection_update(BleDevice* device, VeskEventLoop* loop, BleDeviceUpdateDone done,
                                  void* context);
// Radio events of the tuning.
void ble_device_connection_set_phy(BleDevice* device, uint8_t tx_phy, uint8_t rx_phy);
void ble_device_connection_set_data_length(BleDevice* device, uint16_t max_tx_octets,
                                           uint16_t max_tx_time, uint16_t max_rx_octets,
                                           uint16_t max_rx_time);
void ble_device_set_peer_features(BleDevice* device,
                                  const uint8_t features[BLE_DEVICE_FEATURES_SIZE]);
// Asks the connected central to go; true unless in Error.
bool ble_device_disconnect(BleDevice* device);
// Clears the bond; when connected it disconnects first (Forgetting, false) and the worker calls it
// again at the disconnection.
bool ble_device_forget_paired(BleDevice* device);
// The advertised name (cut to fit); advertising restarts with it when it runs.
void ble_device_set_name(BleDevice* device, const char* name);
void ble_device_set_mtu(BleDevice* device, uint16_t mtu);

BleDeviceState ble_device_get_state(const BleDevice* device);
// Error back to Idle, so that a restarted worker tries again. BLE service thread, worker stopped.
void ble_device_clear_error(BleDevice* device);
// The connected central's Origin address, or null.
const uint8_t* ble_device_get_peer_address(const BleDevice* device);
// Whether address is the connected central's Origin address (false when none is connected).
bool ble_device_is_peer(const BleDevice* device, const uint8_t address[BLE_DEVICE_ADDRESS_SIZE]);
BleServiceRegistry* ble_device_get_registry(BleDevice* device);
uint16_t ble_device_get_mtu(const BleDevice* device);
uint16_t ble_device_get_max_payload(const BleDevice* device);
// The connection while a central is connected, else null.
BleConnectionContext* ble_device_get_connection(BleDevice* device);

// --- Security (ble_device_security.cpp) ----------------------------------------------------------

// Whether a bond is stored. Any thread (reads the stored encryption record only).
bool ble_device_is_paired(BleDevice* device);
// A central connected: it is disconnected unless its link is encrypted in time. loop is the
// worker's. Worker thread.
void ble_device_security_connection_opened(BleDevice* device, VeskEventLoop* loop);
// The connection is gone (disconnection, or the worker thread ending): the deadline goes with it.
// Worker thread.
void ble_device_security_connection_closed(BleDevice* device);
// The connected central's subscription write was confirmed: stored when it is the bonded central
// and its subscriptions changed. Worker thread.
void ble_device_security_subscription_written(BleDevice* device);

// --- Transport (ble_device_transport.cpp) --------------------------------------------------------

// A central's Write Request; false when the handle is unknown or the write is refused.
bool ble_device_process_write_request(BleDevice* device,
                                      const uint8_t address[BLE_DEVICE_ADDRESS_SIZE],
                                      uint16_t handle, size_t size, const uint8_t* data);
// A central's read; answered from the stored value.
bool ble_device_process_read_request(BleDevice* device,
                                     const uint8_t address[BLE_DEVICE_ADDRESS_SIZE], uint8_t type,
                                     uint16_t handle, uint16_t offset);
// A value to the connected central in MTU - 3 chunks (the worker's queued send).
bool ble_device_send_data(BleDevice* device, uint16_t handle, size_t size, const uint8_t* data,
                          uint8_t cccd_value);
// The other side acknowledged the central's write on handle (the worker's queued confirmation).
bool ble_device_receive_confirm(BleDevice* device, uint16_t handle, uint8_t cccd_value);
