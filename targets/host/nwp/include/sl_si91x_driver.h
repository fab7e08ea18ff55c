// The network processor's common flash, reached through two commands. Both block the calling task
// until the processor answers; neither may be called from an interrupt.
#ifndef SL_SI91X_DRIVER_H
#define SL_SI91X_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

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
