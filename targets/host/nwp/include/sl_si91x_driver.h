// The processor's boot configuration, its receive buffers and its common flash. Received data
// frames are handed to the firmware's sl_si91x_host_process_data_frame on the kit thread, one
// buffer per frame.
#ifndef SL_SI91X_DRIVER_H
#define SL_SI91X_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/// What the processor is booted with (sl_net_init).
typedef struct {
    uint32_t oper_mode;  // 0: client
    uint32_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
} sl_si91x_boot_configuration_t;

typedef struct sl_wifi_device_configuration_s {
    uint8_t boot_option;                  // 0x31: load the processor's firmware
    const sl_mac_address_t* mac_address;  // null: the programmed address
    uint8_t band;                         // 0: 2.4 GHz
    uint8_t region_code;                  // 4: world domain
    sl_si91x_boot_configuration_t boot_config;
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
} sl_wifi_device_configuration_t;

/// One receive buffer of the processor; owned by the kit, valid during the callback only.
typedef struct sl_wifi_buffer_s sl_wifi_buffer_t;

/// Size of the descriptor in front of a received frame; its first 16-bit little-endian word is
/// the frame's length.
#define SL_SI91X_RX_DESCRIPTOR_LENGTH 16u

/// The bytes of buffer from offset on; *data_length gets how many there are.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset,
                                    uint16_t* data_length);

/// Supplied by the firmware: one received data frame (descriptor, then the Ethernet frame), on
/// the kit thread.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                             sl_wifi_buffer_t* buffer);

// --- Common flash: both commands block the calling task until the processor answers; neither
// may be called from an interrupt.

/// Bytes of common flash the processor offers, from address 0.
#define SL_SI91X_COMMON_FLASH_SIZE 0x5000u
/// The erase granule: an erase covers whole sectors.
#define SL_SI91X_COMMON_FLASH_SECTOR_SIZE 0x1000u

/// Reads length bytes at address into output. SL_STATUS_INVALID_PARAMETER outside the flash.
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output);
/// Programs write_data_length bytes at write_address. NOR flash: programming only clears bits.
/// With flash_sector_erase_enable 1 and no data, erases write_data_length bytes from write_address
/// (whole sectors: the range must be sector aligned). SL_STATUS_INVALID_PARAMETER outside the
/// flash or for an unaligned erase.
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                   const uint8_t* write_data,
                                                   uint16_t write_data_length,
                                                   uint8_t flash_sector_erase_enable);

#ifdef __cplusplus
}
#endif

#endif
