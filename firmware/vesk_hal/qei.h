#pragma once

#include <cstdint>

enum VeskHalQeiState : uint8_t {
    HalQeiStateIDLE = 0,
    HalQeiStateStart = 1,
    HalQeiStateRotation = 2,
    HalQeiStateStop = 3,
};

/** A turn of the knob, in signed steps since the last report; runs in interrupt context. */
typedef void (*VeskHalQeiDeltaPosCallback)(int16_t delta, void* context);

/** The decoder's software state. */
struct VeskHalQei {
    VeskHalQeiState state;
    uint16_t pos;  // position counter at the last event
    VeskHalQeiDeltaPosCallback delta_pos_callback;
    void* context;
};

/** Encoder pads and decoder inputs, decoder clock and counting, its interrupt at normal
 *  priority. Once, thread context. */
void vesk_hal_qei_init(void);

/** Sets the delta callback; null is a fatal stop "VeskHalQei callback pointer NULL". */
void vesk_hal_qei_set_delta_pos_callback(VeskHalQeiDeltaPosCallback callback, void* context);

/** Position step: reports pos minus the last position as a signed delta unless idle or 0.
 *  Interrupt context (the decoder's events). */
void vesk_hal_qei_process(uint16_t pos);
