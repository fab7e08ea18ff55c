// The application core's hardware random generator as its driver sees it: two 32-bit registers.
// Control (offset 0): bit 0 switches the generator on. Data (offset 4): each read while on gives
// a fresh value from the host's random source; off (or its clock gate off) it reads 0.
#ifndef VESK_CHIP_HWRNG_H
#define VESK_CHIP_HWRNG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CHIP_HWRNG_BASE 0x45090000u
#define VESK_CHIP_HWRNG_CONTROL 0x0u
#define VESK_CHIP_HWRNG_DATA 0x4u
#define VESK_CHIP_HWRNG_CONTROL_ENABLE 0x1u

/// Register access at an offset from the block's base. Any context.
void vesk_chip_hwrng_write(uint32_t offset, uint32_t value);
uint32_t vesk_chip_hwrng_read(uint32_t offset);

#ifdef __cplusplus
}
#endif

#endif
