/*
 * Sets up the chip's two PLLs and publishes the resulting core clock.
 */
#include "vesk_hal/clock.h"

#include "core/log.h"
#include "vesk_chip_clock.h"

namespace {

constexpr uint32_t RESET_CLOCK_HZ = 32000000;  // the RC oscillator the chip starts on
constexpr uint32_t SOC_PLL_HZ = 180000000;
constexpr uint32_t INTERFACE_PLL_HZ = 160000000;

}  // namespace

extern "C" {
uint32_t SystemCoreClock = RESET_CLOCK_HZ;
}

void vesk_hal_clock_init_early(void) {
    vesk_chip_clock_set_plls(SOC_PLL_HZ, INTERFACE_PLL_HZ);
    // Code that computes timing from SystemCoreClock needs the new rate, so it is updated together
    // with the PLL setting.
    SystemCoreClock = SOC_PLL_HZ;
}

void vesk_hal_clock_init(void) {
    vesk_log_print_format(VeskLogLevelInfo, "VeskHalClock", "Init OK");
}
