/*
 * Puts the board's pins into their starting state, first clocks and pin modes, later the pin
 * interrupts.
 */
#include "vesk_hal/resources.h"

#include "core/log.h"
#include "vesk_hal/bus.h"

namespace {

constexpr uint32_t PIN_INTERRUPT_HW_PRIORITY = 5;

}  // namespace

void vesk_hal_resources_init_early(void) {
    // Both pad clocks come on before the pins are configured.
    vesk_hal_bus_enable(VeskHalBusEGPIO_PCLK);
    vesk_hal_bus_enable(VeskHalBusUlpPCLK_EGPIO);
    vesk_hal_resources_pull_unused_pins();
    vesk_hal_resources_init_input_pins(GpioModeInput);
}

void vesk_hal_resources_init(void) {
    vesk_hal_gpio_interrupts_enable(PIN_INTERRUPT_HW_PRIORITY);
    vesk_log_print_format(VeskLogLevelInfo, "VeskHalResources", "Init OK");
}

void vesk_hal_resources_pull_unused_pins(void) {
    for (const GpioPin* pin : unused_pins) {
        // The pull-up keeps an unconnected input from floating between levels.
        vesk_hal_gpio_init(pin, GpioModeInput, GpioPullUp, GpioSpeedLow);
    }
}

void vesk_hal_resources_init_input_pins(GpioMode mode) {
    for (const InputPin& input : input_pins) {
        // Inputs are active low, so with the pull-up an open contact reads as released.
        const GpioPull pull = input.gpio->type == GpioTypeUulp ? GpioPullNo : GpioPullUp;
        vesk_hal_gpio_init(input.gpio, mode, pull, GpioSpeedLow);
    }
}
