#pragma once

#include <cstdint>

/** PWM clock on, channels 0 (red), 2 (green), 3 (blue) at 3 kHz with duty 0. Once, bring-up. */
void vesk_hal_pwm_init(void);

/** Starts the channels, then puts the RGB pins on the PWM function. Thread context. */
void vesk_hal_pwm_start(void);

/** Darkens the RGB pins (inputs with pull-down), then stops the channels. Thread context. */
void vesk_hal_pwm_stop(void);

/** Each value a 16-bit fraction of full brightness: duty = (period * value) >> 16. Any context. */
void vesk_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue);
