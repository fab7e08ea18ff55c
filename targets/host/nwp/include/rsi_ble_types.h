// The records and status codes of the network processor's BLE interface. Addresses are six
// bytes, least significant first (as the radio carries them); keys are 16 bytes in the order
// the processor hands them out and takes them back. Records are packed, little-endian.
#ifndef RSI_BLE_TYPES_H
#define RSI_BLE_TYPES_H

#include <stdint.h>

#define RSI_DEV_ADDR_LEN 6

/// Statuses of the BLE calls (0 is success).
#define RSI_SUCCESS 0
#define RSI_ERROR_INVALID_PARAM (-2)
/// The processor's notification buffers are full: retry after the more-data event.
#define RSI_ERROR_BLE_DEV_BUF_FULL (-31)
/// An indication waits for its confirmation: retry later.
#define RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS (-39)
/// No central is connected, or the address names another device.
#define RSI_ERROR_BLE_NOT_CONNECTED (-41)
/// The central has not subscribed, or the attribute does not allow it.
#define RSI_ERROR_BLE_NOT_PERMITTED (-42)
/// An answer to a read or write that is not waiting.
#define RSI_ERROR_BLE_NO_PENDING_REQUEST (-43)
/// A service or attribute the database cannot take (handle order, size, table full).
#define RSI_ERROR_BLE_DATABASE (-44)

/// Attribute configuration bits (rsi_ble_req_add_att_t.config_bitmap).
/// Reads and writes of the attribute are reported to the firmware, which answers each with
/// rsi_ble_gatt_read_response or rsi_ble_gatt_write_response (a CCCD's reads the processor
/// answers from the value last confirmed).
#define RSI_BLE_ATT_CONFIG_FIRMWARE_ANSWERS 0x01
/// Values are read and written only on an encrypted link.
#define RSI_BLE_ATT_CONFIG_ENCRYPTED 0x10

/// Write event packet types.
#define RSI_BLE_WRITE_CMD 1
#define RSI_BLE_WRITE_REQUEST 2

#define RSI_BLE_MAX_ATT_DATA 240

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/// A 128-bit UUID by its fields; data4 in the processor's own byte order.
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

// --- Advertising ---------------------------------------------------------------------------------

typedef struct {
    uint8_t adv_handle;
    uint16_t adv_event_prop;             // bit 0 connectable, 1 scannable, 4 legacy PDUs
    uint32_t primary_adv_intterval_min;  // 0.625 ms units, 24 bits used
    uint32_t primary_adv_intterval_max;
    uint8_t primary_adv_chnl_map;
    uint8_t own_addr_type;  // 0 the random address set, 2 a resolvable private address
    uint8_t peer_addr_type;
    uint8_t peer_dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t adv_filter_policy;  // 0 anyone, 3 scans and connections from the accept list only
    int8_t adv_tx_power;        // 127: no preference
    uint8_t primary_adv_phy;
    uint8_t sec_adv_max_skip;
    uint8_t sec_adv_phy;
    uint8_t adv_sid;
    uint8_t scan_req_notify_enable;
} rsi_ble_ae_adv_params_t;

#define RSI_BLE_AE_DATA_ADVERTISING 1
#define RSI_BLE_AE_DATA_SCAN_RESPONSE 3
#define RSI_BLE_AE_MAX_DATA 200

typedef struct {
    uint8_t type;  // RSI_BLE_AE_DATA_*
    uint8_t adv_handle;
    uint8_t operation;  // 3: complete data
    uint8_t frag_pref;
    uint8_t data_len;
    uint8_t data[RSI_BLE_AE_MAX_DATA];
} rsi_ble_ae_data_t;

typedef struct {
    uint8_t scan_type;
    uint16_t ScanInterval;
    uint16_t ScanWindow;
} ae_scan_params_t;

typedef struct {
    uint8_t own_addr_type;
    uint8_t scanning_filter_policy;
    uint8_t scanning_phys;
    ae_scan_params_t ScanParams[2];
} rsi_ble_ae_set_scan_params_t;

typedef struct {
    uint8_t enable;
    uint8_t no_of_sets;  // 1: the processor keeps one advertising set
    uint8_t adv_handle;
    uint16_t duration;  // 0: until disabled
    uint8_t max_ae_events;
} rsi_ble_ae_adv_enable_t;

// --- GATT database -------------------------------------------------------------------------------

typedef struct {
    void* serv_handler;
    uint16_t start_handle;
} rsi_ble_resp_add_serv_t;

typedef struct {
    void* serv_handler;
    uint16_t handle;
    uint16_t config_bitmap;  // RSI_BLE_ATT_CONFIG_*
    uuid_t att_uuid;
    uint8_t property;
    uint16_t data_len;
    uint8_t data[RSI_BLE_MAX_ATT_DATA];
} rsi_ble_req_add_att_t;

// --- Events --------------------------------------------------------------------------------------

typedef struct {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];  // the identity address when resolved
    uint8_t local_resolvlable_addr[RSI_DEV_ADDR_LEN];
    uint8_t peer_resolvlable_addr[RSI_DEV_ADDR_LEN];
    uint8_t role;  // 1: peripheral
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t supervision_timeout;
    uint8_t master_clock_accuracy;
    uint8_t reserved;
    uint16_t status;
} rsi_ble_event_enhance_conn_status_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_type;
} rsi_ble_event_disconnect_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t TxPhy;
    uint8_t RxPhy;
} rsi_ble_event_phy_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t timeout;
} rsi_ble_event_conn_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
} rsi_ble_event_data_length_update_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t remote_features[8];
} rsi_ble_event_remote_features_t;

/// Notification buffers free again (after RSI_ERROR_BLE_DEV_BUF_FULL).
typedef struct {
    uint8_t remote_dev_bd_addr[RSI_DEV_ADDR_LEN];
    uint8_t no_of_buffers;
} rsi_ble_event_le_dev_buf_ind_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t handle;
    uint8_t type;  // 0 read, 1 read blob
    uint8_t reserved;
    uint16_t offset;
} rsi_ble_read_req_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t reserved;
    uint8_t pkt_type;   // RSI_BLE_WRITE_*
    uint8_t handle[2];  // little-endian
    uint8_t length;
    uint8_t att_value[RSI_BLE_MAX_ATT_DATA];
} rsi_ble_event_write_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t mtu_size;
} rsi_ble_event_mtu_t;

/// An indication's confirmation.
typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
} rsi_ble_set_att_resp_t;

/// The central's pairing request.
typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t io_cap;
    uint8_t oob_data;
    uint8_t auth_req;
    uint8_t min_req_key_size;
    uint8_t ini_key_distribution;
    uint8_t resp_key_distribution;
} rsi_bt_event_smp_resp_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t dev_addr_type;
    uint8_t reserved;
} rsi_bt_event_le_ltk_request_t;

/// The keys a pairing exchanged (stored by the firmware as they are).
typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t local_irk[16];
    uint8_t remote_irk[16];
    uint16_t remote_ediv;
    uint8_t remote_rand[16];
    uint8_t remote_ltk[16];
    uint8_t Identity_addr_type;
    uint8_t Identity_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_addr_type;
} rsi_bt_event_le_security_keys_t;

/// The link is encrypted: with the new key after a pairing, with the bonded one after a
/// reconnection.
typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t enabled;
    uint8_t sc_enable;
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t localltk[16];
    uint8_t dev_addr_type;
    uint8_t reserved;
} rsi_bt_event_encryption_enabled_t;

typedef struct {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
} rsi_bt_event_smp_failed_t;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif
