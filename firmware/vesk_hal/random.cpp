/*
 * Fills buffers from the chip's random generator, which is switched on for each fill and off again
 * after it. Init must have turned the bus clock on first; mbedTLS gets its entropy through the
 * same fill.
 */
#include "vesk_hal/random.h"

#include <string.h>

#include "core/check.h"
#include "core/log.h"
#include "vesk_chip_hwrng.h"
#include "vesk_hal/bus.h"

#define TAG "RNG"

void vesk_hal_random_init(void) {
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Initializing RNG");
    if (!vesk_hal_bus_is_enabled(VeskHalBusHWRNG_PCLK)) {
        vesk_hal_bus_enable(VeskHalBusHWRNG_PCLK);
    }
}

void vesk_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    // A null buffer is accepted only with length 0.
    vesk_check(buf != nullptr || len == 0);
    vesk_check(vesk_hal_bus_is_enabled(VeskHalBusHWRNG_PCLK));
    vesk_chip_hwrng_write(VESK_CHIP_HWRNG_CONTROL, VESK_CHIP_HWRNG_CONTROL_ENABLE);
    for (uint32_t at = 0; at < len; at += 4) {
        const uint32_t word = vesk_chip_hwrng_read(VESK_CHIP_HWRNG_DATA);
        // The last word is cut to the bytes still wanted: 10 bytes take three reads, giving 4, 4
        // and 2.
        const uint32_t take = len - at < 4 ? len - at : 4;
        for (uint32_t i = 0; i < take; i++) {
            buf[at + i] = static_cast<uint8_t>(word >> (8 * i));
        }
    }
    vesk_chip_hwrng_write(VESK_CHIP_HWRNG_CONTROL, 0);
}

// The entropy source behind mbedTLS's and PSA's random generator.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* output, size_t len, size_t* olen) {
    vesk_hal_random_fill_buf(output, static_cast<uint32_t>(len));
    *olen = len;
    // Zero is success to mbedTLS; a failed check inside the fill does not come back as an error
    // code.
    return 0;
}
