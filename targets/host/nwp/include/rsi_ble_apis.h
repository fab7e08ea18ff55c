// The network processor's BLE GAP and SMP calls: one advertising set, one peripheral
// connection, the accept and resolving lists, Secure Connections pairing. Any firmware task;
// none blocks on the radio, and results that the radio produces later come as events
// (rsi_ble_events.h). Without a radio link to a controller the calls answer as a processor that
// nobody reaches: advertising starts and no central connects. Addresses name the connected
// central as its events did; another gets RSI_ERROR_BLE_NOT_CONNECTED.
#ifndef RSI_BLE_APIS_H
#define RSI_BLE_APIS_H

#include <stdint.h>

#include "rsi_ble_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Parameters of advertising set 0; *sel_tx_pwr gets the power chosen (dBm). Interval and
/// channel map are applied, PHYs and TX power are those of legacy advertising.
int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* params, int8_t* sel_tx_pwr);
/// Advertising or scan response data of set 0, complete (31 bytes at most, as legacy PDUs).
int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* data);
/// Scanning parameters; kept, as this peripheral never scans.
int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t* params);
/// Enables or disables advertising set 0.
int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* enable);

int32_t rsi_ble_clear_acceptlist(void);
int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_addr, uint8_t dev_addr_type);

int32_t rsi_ble_disconnect(const uint8_t* dev_addr);
/// Asks for PHYs (bit 0 1M, bit 1 2M, bit 2 coded); the answer, if the central gives one, is
/// the PHY update event.
int32_t rsi_ble_setphy(const uint8_t* dev_addr, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy);
/// Asks for a data length; the answer, if any, is the data length event.
int32_t rsi_ble_set_data_len(const uint8_t* dev_addr, uint16_t tx_octets, uint16_t tx_time);
/// The processor's notification buffers for the connection: mode 1 takes buf_count of them.
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode,
                                            uint8_t buf_count);
/// The random address advertised from (own address type 0).
int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr);

/// Asks the central to pair (a Security Request).
int32_t rsi_ble_smp_pair_request(const uint8_t* dev_addr, uint8_t io_capability, uint8_t mitm_req);
/// Answers the central's pairing request (the SMP response event).
int32_t rsi_ble_smp_pair_response(const uint8_t* dev_addr, uint8_t io_capability, uint8_t mitm_req);
/// Answers the LTK request event: bit 0 of reply_type set gives ltk, clear refuses.
int32_t rsi_ble_ltk_req_reply(const uint8_t* dev_addr, uint8_t reply_type, const uint8_t* ltk);
/// The identity resolving key distributed in later pairings and used for own address type 2.
int32_t rsi_ble_set_local_irk_value(const uint8_t* local_irk);

#define RSI_BLE_RESOLVLIST_ADD 1
#define RSI_BLE_RESOLVLIST_REMOVE 2
#define RSI_BLE_RESOLVLIST_CLEAR 3
/// Adds, removes (by identity address) or clears resolving list entries.
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type,
                           const uint8_t* remote_dev_address, const uint8_t* peer_irk,
                           const uint8_t* local_irk);
int32_t rsi_ble_get_resolving_list_size(uint8_t* size);
/// With resolution on, a central's resolvable private address is reported as its identity
/// address and matched against the accept list by it. timeout: seconds between new local
/// private addresses.
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t timeout);
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address,
                                 uint8_t privacy_mode);

#ifdef __cplusplus
}
#endif

#endif
