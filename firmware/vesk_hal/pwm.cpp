/*
 * Drives an RGB light from three PWM channels that share one period. Init derives that period from
 * the core clock and colour values are scaled by it, so init must come before the first colour.
 * Setting a colour changes duties alone; start and stop decide whether the pins carry the signal.
 */
#include "vesk_hal/pwm.h"

#include "vesk_chip_mcpwm.h"
#include "vesk_hal/bus.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/resources.h"

namespace {

constexpr uint32_t PWM_FREQUENCY_HZ = 3000;
constexpr uint32_t CHANNEL_RED = 0;
constexpr uint32_t CHANNEL_GREEN = 2;
constexpr uint32_t CHANNEL_BLUE = 3;
constexpr uint32_t RGB_CHANNELS[] = {CHANNEL_RED, CHANNEL_GREEN, CHANNEL_BLUE};
constexpr const GpioPin* RGB_PINS[] = {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue};
constexpr GpioAltFn PWM_ALT_FN = 10;

// Counts per period, from the core clock at init.
uint32_t pwm_period;

// The product is taken in 64 bits, so it cannot overflow. At a 180 MHz core clock the period is
// 60000 counts: 0x8000 gives 30000 and 0xFFFF gives 59999, one count short of a full period.
uint32_t duty_counts(uint16_t value) {
    return static_cast<uint32_t>((uint64_t{pwm_period} * value) >> 16);
}

}  // namespace

void vesk_hal_pwm_init(void) {
    vesk_hal_bus_enable(VeskHalBusMCPWM_PCLK);
    vesk_chip_mcpwm_set_output_polarity(true);
    // Computed once, so a later change of the core clock would shift the PWM frequency.
    pwm_period = SystemCoreClock / PWM_FREQUENCY_HZ;
    for (uint32_t channel : RGB_CHANNELS) {
        vesk_chip_mcpwm_set_output_mode(channel, true);
        vesk_chip_mcpwm_set_time_period(channel, pwm_period);
        vesk_chip_mcpwm_set_duty(channel, 0);
    }
}

void vesk_hal_pwm_start(void) {
    for (uint32_t channel : RGB_CHANNELS) {
        vesk_chip_mcpwm_start(channel);
    }
    for (const GpioPin* pin : RGB_PINS) {
        vesk_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, PWM_ALT_FN);
    }
}

void vesk_hal_pwm_stop(void) {
    // Pins first, so the light goes dark at once rather than on whatever the counters stop at.
    for (const GpioPin* pin : RGB_PINS) {
        vesk_hal_gpio_init(pin, GpioModeInput, GpioPullDown, GpioSpeedLow);
    }
    for (uint32_t channel : RGB_CHANNELS) {
        vesk_chip_mcpwm_stop(channel);
        vesk_chip_mcpwm_counter_reset(channel);
    }
}

void vesk_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    vesk_chip_mcpwm_set_duty(CHANNEL_RED, duty_counts(red));
    vesk_chip_mcpwm_set_duty(CHANNEL_GREEN, duty_counts(green));
    vesk_chip_mcpwm_set_duty(CHANNEL_BLUE, duty_counts(blue));
}
