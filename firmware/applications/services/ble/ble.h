#pragma once

// The BLE service (record "ble"): the Ble channel of the link, the frame format all BLE traffic on
// it shares, the system commands (init, deinit, enable, disable, status, forget pairing) and the
// six GATT services whose values belong to the other side. Runs on "BleSrv".

#include <stddef.h>
#include <stdint.h>

#define RECORD_BLE "ble"

// A Ble channel frame is this header then data_size bytes, at most this many in all.
#define BLE_INTERCOM_FRAME_MAX_SIZE 1004u
#define BLE_INTERCOM_FRAME_HEADER_SIZE 14u
#define BLE_INTERCOM_FRAME_DATA_MAX_SIZE \
    (BLE_INTERCOM_FRAME_MAX_SIZE - BLE_INTERCOM_FRAME_HEADER_SIZE)
// What the link delivers in one frame at most: the mailbox holds that much.
#define BLE_INTERCOM_MAILBOX_SIZE 1019u

typedef uint8_t BleCommandCode;

typedef enum : uint8_t {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandDeinit = 2,
    BleCommandEnable = 3,
    BleCommandDisable = 4,
    BleCommandGetStatus = 5,
    BleCommandSetStatus = 6,
    BleCommandForgetPairing = 7,
    BleCommandCount = 8,
} BleSystemCommand;

typedef enum : uint8_t {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum : uint8_t {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

typedef enum : uint8_t {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
} BleServiceStatus;

// Wire layout, little-endian, no padding. Fields are raw bytes from the other side until checked.
typedef struct __attribute__((packed)) {
    uint8_t result;          // 1 true, 0 false
    BleCommandCode command;  // BleSystemCommand (source System) or BleServiceCommandEnum (Service)
    uint16_t service_index;  // BleServiceIndex addressed (source Service)
    uint32_t num;            // the sending service's sequence number; carried unchanged otherwise
    uint8_t source;          // BleIntercomFrameSource
    uint8_t frame_type;      // BleIntercomFrameType
    uint32_t data_size;      // bytes of data that follow
} BleIntercomFrameHeader;
static_assert(sizeof(BleIntercomFrameHeader) == BLE_INTERCOM_FRAME_HEADER_SIZE);

typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_INTERCOM_MAILBOX_SIZE - BLE_INTERCOM_FRAME_HEADER_SIZE];
} BleIntercomFrameGeneric;
static_assert(sizeof(BleIntercomFrameGeneric) == BLE_INTERCOM_MAILBOX_SIZE);

// "AA:BB:CC:DD:EE:FF" and NUL, most significant byte first; all zero bytes when none.
#define BLE_REMOTE_ADDRESS_SIZE 18u

// GetStatus answer and SetStatus data.
typedef struct __attribute__((packed)) {
    uint8_t status;  // BleServiceStatus
    char remote_device_address[BLE_REMOTE_ADDRESS_SIZE];
} BleState;
static_assert(sizeof(BleState) == 19);

typedef struct Ble Ble;

// Service entry of "BleSrv": allocates, publishes record "ble", runs forever.
int32_t ble_srv(void* context);

// The service's current status. Any thread; a snapshot.
BleServiceStatus ble_get_status(Ble* ble);
