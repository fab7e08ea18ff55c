// The chip's motor-control PWM block as its driver sees it: four channels, each a base timer
// with a period and a duty register and an output pair.
//
// Model: channel 0 drives HP 7, channel 2 HP 11 and channel 3 HP 15 while those pins are on
// function 10; the light seen there is duty / period of full (inverted with low polarity), dark
// while the channel is stopped. Needs the MCPWM clock gate.
#ifndef VESK_CHIP_MCPWM_H
#define VESK_CHIP_MCPWM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CHIP_MCPWM_CHANNELS 4
#define VESK_CHIP_MCPWM_PIN_FUNCTION 10

/// Output polarity of every channel: true = high while the counter is below the duty.
void vesk_chip_mcpwm_set_output_polarity(bool active_high);
/// Free-running up-counter (the only mode modelled) and the period in counts.
void vesk_chip_mcpwm_set_time_period(uint32_t channel, uint32_t period_counts);
/// Independent (true) or complementary outputs.
void vesk_chip_mcpwm_set_output_mode(uint32_t channel, bool independent);
/// Writes the duty register in counts.
void vesk_chip_mcpwm_set_duty(uint32_t channel, uint32_t duty_counts);
/// Starts or stops the channel's base timer.
void vesk_chip_mcpwm_start(uint32_t channel);
void vesk_chip_mcpwm_stop(uint32_t channel);
/// Resets the channel's counter to 0.
void vesk_chip_mcpwm_counter_reset(uint32_t channel);

#ifdef __cplusplus
}
#endif

#endif
