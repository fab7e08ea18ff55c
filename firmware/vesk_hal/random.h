#pragma once
// The application core's own hardware random generator: a simpler source than the network
// processor's, for the Matter stack, the Bluetooth privacy key, the supervisor's health check and
// the entropy behind PSA. Nothing serialises two fills: the generator is switched on before and
// off after each one.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Logs "Initializing RNG" and switches the generator's bus clock on. Once, at bring-up.
void vesk_hal_random_init(void);
/// Fills len bytes, one 32-bit data word per four bytes (least significant byte first). Any
/// thread; not for interrupts.
void vesk_hal_random_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
