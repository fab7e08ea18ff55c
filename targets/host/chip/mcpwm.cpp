// The motor-control PWM block and the RGB light on its outputs.
#include <stdio.h>

#include "periph_private.h"

namespace vesk_chip {

namespace {

// Colour, its channel and its pin on the board.
struct LightOutput {
    uint32_t channel;
    uint32_t hp_pin;
};
// Order matters: light_changed takes entry 0 as red, 1 as green and 2 as blue.
constexpr LightOutput LIGHT_OUTPUTS[3] = {{0, 7}, {2, 11}, {3, 15}};

bool clocked(const Chip& c) {
    return c.gates[VESK_CHIP_GATE_MCPWM];
}

// The caller must hold c.mutex, since the returned pointer leads into the shared chip state. Null
// means the write is to be dropped. The clock gate is tested first, so a bad channel number is
// reported only while the block is clocked.
PwmChannel* channel_of(Chip& c, uint32_t channel) {
    if (!clocked(c)) {
        return nullptr;  // an unclocked block ignores its registers
    }
    if (channel >= VESK_CHIP_MCPWM_CHANNELS) {
        fprintf(stderr, "chip model: no PWM channel %u\n", channel);
        return nullptr;
    }
    return &c.pwm[channel];
}

// Scales duty/period to 0..65535. With period 1000 and duty 250, (250 * 65536 + 500) / 1000 gives
// 16384; with active-low outputs the result is 65535 - 16384 = 49151.
uint16_t brightness(const Chip& c, const LightOutput& out) {
    const PinState& pin = c.pins[VESK_CHIP_GPIO_BANK_HP][out.hp_pin];
    const PwmChannel& ch = c.pwm[out.channel];
    if (!clocked(c) || pin.function != VESK_CHIP_MCPWM_PIN_FUNCTION ||
        pin.mode == VESK_CHIP_GPIO_MODE_INPUT || !ch.running || ch.period == 0) {
        return 0;  // dark: the pin is not driven by the PWM
    }
    // A duty beyond the period counts as fully on. The 64-bit type also keeps the multiplication
    // by 65536 from overflowing.
    const uint64_t duty = ch.duty < ch.period ? ch.duty : ch.period;
    uint64_t value = (duty * 65536u + ch.period / 2) / ch.period;
    // Full duty gives 65536, one more than the 16-bit result can hold.
    if (value > 65535u) {
        value = 65535u;
    }
    // With active-low outputs a running channel at duty 0 is at full brightness, unlike the
    // undriven case above, which is dark in either polarity.
    return static_cast<uint16_t>(c.pwm_active_high ? value : 65535u - value);
}

}  // namespace

// Called with c.mutex held after a change to something brightness reads. Writes that leave all
// three colours as they were add nothing to the history.
void light_changed(Chip& c) {
    VeskChipRgbSample now = {};
    now.red = brightness(c, LIGHT_OUTPUTS[0]);
    now.green = brightness(c, LIGHT_OUTPUTS[1]);
    now.blue = brightness(c, LIGHT_OUTPUTS[2]);
    if (now.red == c.light.red && now.green == c.light.green && now.blue == c.light.blue) {
        return;
    }
    now.time_us = (now_ns() - c.start_ns) / 1000u;
    c.light = now;
    c.light_history.push_back(now);  // the oldest goes when it is full
}

}  // namespace vesk_chip

using namespace vesk_chip;

extern "C" {

void vesk_chip_mcpwm_set_output_polarity(bool active_high) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (clocked(c)) {
        c.pwm_active_high = active_high;
        light_changed(c);
    }
}

void vesk_chip_mcpwm_set_time_period(uint32_t channel, uint32_t period_counts) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (PwmChannel* ch = channel_of(c, channel)) {
        ch->period = period_counts;
        light_changed(c);
    }
}

// The mode is only stored: brightness does not depend on it, so the light is not recomputed.
void vesk_chip_mcpwm_set_output_mode(uint32_t channel, bool independent) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (PwmChannel* ch = channel_of(c, channel)) {
        ch->independent = independent;
    }
}

void vesk_chip_mcpwm_set_duty(uint32_t channel, uint32_t duty_counts) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (PwmChannel* ch = channel_of(c, channel)) {
        ch->duty = duty_counts;
        light_changed(c);
    }
}

void vesk_chip_mcpwm_start(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (PwmChannel* ch = channel_of(c, channel)) {
        ch->running = true;
        light_changed(c);
    }
}

void vesk_chip_mcpwm_stop(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (PwmChannel* ch = channel_of(c, channel)) {
        ch->running = false;
        light_changed(c);
    }
}

void vesk_chip_mcpwm_counter_reset(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    channel_of(c, channel);  // the counter itself is not modelled
}

}  // extern "C"

VeskChipRgbSample vesk_chip_rgb_current(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.light;
}

// Copying and clearing happen under one hold of the lock, so no sample is lost between them.
// Clearing leaves c.light alone: the next entry appears when the colour next differs from the
// current one.
std::vector<VeskChipRgbSample> vesk_chip_rgb_history(bool clear) {
    Chip& c = chip();
    Lock lock(c.mutex);
    std::vector<VeskChipRgbSample> out;
    for (size_t i = 0; i < c.light_history.count; i++) {
        out.push_back(c.light_history.at(i));
    }
    if (clear) {
        c.light_history.clear();
    }
    return out;
}

// The read-backs work with the block unclocked too, and give 0 or false for a channel out of
// range. The duty is the value as written, not limited to the period.
uint32_t vesk_chip_mcpwm_duty(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return channel < VESK_CHIP_MCPWM_CHANNELS ? c.pwm[channel].duty : 0;
}

uint32_t vesk_chip_mcpwm_period(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return channel < VESK_CHIP_MCPWM_CHANNELS ? c.pwm[channel].period : 0;
}

bool vesk_chip_mcpwm_running(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return channel < VESK_CHIP_MCPWM_CHANNELS && c.pwm[channel].running;
}
