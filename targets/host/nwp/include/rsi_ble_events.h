// The network processor's BLE events: callbacks that run on the kit's thread, one at a time, in
// the order the radio produced them. Records are the processor's and live for the call only.
// Slots of type rsi_ble_on_unused_event_t stand for events this peripheral never raises (a
// scanner's, a GATT client's, passkey methods); they may be null.
#ifndef RSI_BLE_EVENTS_H
#define RSI_BLE_EVENTS_H

#include <stdint.h>

#include "rsi_ble_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the callback signatures and the four calls that register them, grouped as GAP, extended
// GAP, GATT and SMP. Callbacks are passed by position, and many slots share this one type, so the
// compiler cannot notice a swap between two such slots.
typedef void (*rsi_ble_on_unused_event_t)(uint16_t status, void* event);

typedef void (*rsi_ble_on_disconnect_t)(rsi_ble_event_disconnect_t* event, uint16_t reason);
typedef void (*rsi_ble_on_phy_update_complete_t)(rsi_ble_event_phy_update_t* event);
typedef void (*rsi_ble_on_data_length_update_t)(rsi_ble_event_data_length_update_t* event);
// The connection's status travels inside the record here, not as an argument, so a handler has to
// look at event->status.
typedef void (*rsi_ble_on_enhance_connect_t)(rsi_ble_event_enhance_conn_status_t* event);
typedef void (*rsi_ble_on_conn_update_complete_t)(rsi_ble_event_conn_update_t* event,
                                                  uint16_t status);
typedef void (*rsi_ble_on_remote_features_t)(rsi_ble_event_remote_features_t* event);
// Ends the wait after rsi_ble_notify_value answered RSI_ERROR_BLE_DEV_BUF_FULL.
typedef void (*rsi_ble_on_le_more_data_req_t)(rsi_ble_event_le_dev_buf_ind_t* event);

// The record's handle is two bytes, low byte first: 0x12, 0x01 means handle 0x0112. pkt_type
// separates a write request, which may wait for an answer, from a write command.
typedef void (*rsi_ble_on_gatt_write_event_t)(uint16_t event_id, rsi_ble_event_write_t* event);
// For a read blob (type 1) the answer has to start at the record's offset, not at the start of the
// value.
typedef void (*rsi_ble_on_read_req_event_t)(uint16_t event_id, rsi_ble_read_req_t* event);
// Sets the limit for notifications and indications: an mtu_size of 23 leaves 20 bytes of value.
typedef void (*rsi_ble_on_mtu_event_t)(rsi_ble_event_mtu_t* event);
// The record names only the central, so the firmware itself must remember which handle it
// indicated.
typedef void (*rsi_ble_on_event_indication_confirmation_t)(uint16_t status,
                                                           rsi_ble_set_att_resp_t* event);

typedef void (*rsi_bt_on_smp_response_t)(rsi_bt_event_smp_resp_t* event);
typedef void (*rsi_bt_on_smp_failed_t)(uint16_t status, rsi_bt_event_smp_failed_t* event);
typedef void (*rsi_bt_on_encrypt_started_t)(uint16_t status,
                                            rsi_bt_event_encryption_enabled_t* event);
// localediv and localrand also appear beside localltk in the encryption record, which lets a
// handler match the request to a stored key.
typedef void (*rsi_bt_on_le_ltk_req_event_t)(rsi_bt_event_le_ltk_request_t* event);
typedef void (*rsi_bt_on_le_security_keys_t)(rsi_bt_event_le_security_keys_t* event);

// Slots 2, 4, 5, 6 and 8 take real handlers; the other four may be null.
void rsi_ble_gap_register_callbacks(rsi_ble_on_unused_event_t adv_report,
                                    rsi_ble_on_disconnect_t disconnect,
                                    rsi_ble_on_unused_event_t le_ping_timeout,
                                    rsi_ble_on_phy_update_complete_t phy_update,
                                    rsi_ble_on_data_length_update_t data_length_update,
                                    rsi_ble_on_enhance_connect_t enhance_connect,
                                    rsi_ble_on_unused_event_t directed_adv_report,
                                    rsi_ble_on_conn_update_complete_t conn_update_complete,
                                    rsi_ble_on_unused_event_t remote_conn_params_request);

void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t remote_features,
                                             rsi_ble_on_le_more_data_req_t more_data_request);

// Of the 18 slots, only 8, 11, 12 and 18 take real handlers.
void rsi_ble_gatt_register_callbacks(
    rsi_ble_on_unused_event_t profiles_list, rsi_ble_on_unused_event_t profile,
    rsi_ble_on_unused_event_t char_services, rsi_ble_on_unused_event_t inc_services,
    rsi_ble_on_unused_event_t att_desc, rsi_ble_on_unused_event_t read_resp,
    rsi_ble_on_unused_event_t write_resp, rsi_ble_on_gatt_write_event_t write_event,
    rsi_ble_on_unused_event_t prepare_write, rsi_ble_on_unused_event_t execute_write,
    rsi_ble_on_read_req_event_t read_request, rsi_ble_on_mtu_event_t mtu,
    rsi_ble_on_unused_event_t error_resp, rsi_ble_on_unused_event_t desc_value,
    rsi_ble_on_unused_event_t read_by_type, rsi_ble_on_unused_event_t event_write_resp,
    rsi_ble_on_unused_event_t event_prepare_write_resp,
    rsi_ble_on_event_indication_confirmation_t indication_confirmation);

// The central's pairing request arrives through smp_response, not smp_request, which is an unused
// slot.
void rsi_ble_smp_register_callbacks(
    rsi_ble_on_unused_event_t smp_request, rsi_bt_on_smp_response_t smp_response,
    rsi_ble_on_unused_event_t smp_passkey, rsi_bt_on_smp_failed_t smp_failed,
    rsi_bt_on_encrypt_started_t encrypt_started, rsi_ble_on_unused_event_t passkey_display,
    rsi_ble_on_unused_event_t sc_passkey, rsi_bt_on_le_ltk_req_event_t ltk_request,
    rsi_bt_on_le_security_keys_t security_keys, rsi_ble_on_unused_event_t client_smp_response,
    rsi_ble_on_unused_event_t sc_method);

#ifdef __cplusplus
}
#endif

#endif
