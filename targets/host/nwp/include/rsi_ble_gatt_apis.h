// The network processor's GATT server calls: the database built by services and attributes,
// the firmware's answers to reads and writes it was given (RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS),
// and values pushed to the central. Any firmware task; none blocks on the radio.
#ifndef RSI_BLE_GATT_APIS_H
#define RSI_BLE_GATT_APIS_H

#include <stdint.h>

#include "rsi_ble_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A primary service after everything added so far; its attributes take the handles from
/// start_handle + 1 on, in rising order, before the next service is added.
int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* resp);
/// One attribute of the service: a characteristic declaration (0x2803: property, a zero byte,
/// value handle, UUID), a value, or a descriptor (0x2902: the subscription).
int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* att);

/// Sets the value of a local attribute in the database (a CCCD's two octets among them) as if
/// the central had written it; nothing goes on the air. RSI_ERROR_BLE_DATABASE for a handle not in
/// the database or a declaration, RSI_ERROR_INVALID_PARAM for a length the attribute cannot take.
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* p_data);

/// The answer to a read request event: length bytes of the value from offset (cut to what the
/// link's MTU takes).
int32_t rsi_ble_gatt_read_response(const uint8_t* dev_addr, uint8_t read_type, uint16_t handle,
                                   uint16_t offset, uint16_t length, const uint8_t* data);
/// Confirms the write request event waiting (type 0 a write, 1 an execute write): the central
/// gets its Write Response.
int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t type);
/// The same confirmation for a write to a value the central reads by indications.
int32_t rsi_ble_indicate_confirm(const uint8_t* dev_addr);

/// Refuses the read or write request event waiting with an ATT error code: the central gets an
/// Error Response for opcode (the request's) and handle.
int32_t rsi_ble_att_error_response(const uint8_t* dev_addr, uint16_t handle, uint8_t opcode,
                                   uint8_t error_code);

/// A notification of at most MTU - 3 bytes; RSI_ERROR_BLE_DEV_BUF_FULL while the buffers are
/// taken (the more-data event follows).
int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len,
                             const uint8_t* data);
/// An indication of at most MTU - 3 bytes; RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS while the last
/// one is not confirmed (the confirmation event follows).
int32_t rsi_ble_indicate_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len,
                               const uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif
