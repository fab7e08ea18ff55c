// The application core's own flash as its readers see it: only the boot record, which lies at a
// fixed address and is read in place. Its 496 bytes come from the state directory's "boot-record"
// file (pelorix-sim's --boot-record FILE or the control socket's boot_record command replace it),
// else from a default record: no secure boot, no encryption, debug open, variant 0x01.
#ifndef VESK_CHIP_FLASH_H
#define VESK_CHIP_FLASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CHIP_BOOT_RECORD_ADDRESS 0x081F0000u
#define VESK_CHIP_BOOT_RECORD_SIZE 496u

/// The bytes at a flash address, read in place; null outside the boot record. Any context.
const uint8_t* vesk_chip_flash_map(uint32_t address, size_t length);

#ifdef __cplusplus
}
#endif

#endif
