// The network processor's GATT database as the firmware fills it: services and their attributes,
// added once each, in handle order. Task context only; each call blocks until the processor has
// answered and returns its status, 0 for success.
#ifndef RSI_BLE_APIS_H
#define RSI_BLE_APIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A 128-bit UUID as the kit holds it. From the UUID's written bytes b0..b15 (most significant
// first): data1 = b0..b3 and data2 = b4 b5 and data3 = b6 b7 as numbers, data4 = b9 b8 b11 b10
// b15 b14 b13 b12. On the air (least significant byte first) the UUID is b15 .. b0.
typedef struct {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} uuid128_t;

typedef struct {
    uint8_t size;  // 2 or 16
    uint8_t reserved[3];
    union {
        uint16_t val16;
        uuid128_t val128;
    } val;
} uuid_t;

typedef struct {
    void* serv_handler;     // the processor's reference of the service
    uint16_t start_handle;  // handle of the service declaration
} rsi_ble_resp_add_serv_t;

#define RSI_BLE_ATT_MAX_DATA_LEN 240

typedef struct {
    void* serv_handler;      // from rsi_ble_add_service
    uint16_t handle;         // the attribute's handle: the service's start handle and onwards
    uint16_t config_bitmap;  // attribute configuration bits
    uuid_t att_uuid;         // the attribute's type
    uint8_t char_prop;       // GATT property bits, or the attribute's permissions
    uint16_t data_len;       // bytes of data in use
    uint8_t data[RSI_BLE_ATT_MAX_DATA_LEN];  // the attribute's initial value
} rsi_ble_req_add_att_t;

// Adds a primary service of type uuid; its reference and start handle to response.
int32_t rsi_ble_add_service(uuid_t uuid, rsi_ble_resp_add_serv_t* response);

// Adds one attribute to a service added before.
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* attribute);

#ifdef __cplusplus
}
#endif

#endif
