// The chip's quadrature encoder interface as its driver sees it.
//
// Model: a 16-bit position counter moved by the encoder phases on HP 73/74 (function 3). Events:
// motion (the counter moved while motion events are enabled), velocity window elapsed (moved at
// least the threshold within one window) and velocity below threshold (moved less), the last two
// only while velocity measurement is on. Pending enabled events raise VESK_CHIP_QEI_IRQN. Needs
// the QEI clock gate.
#ifndef VESK_CHIP_QEI_H
#define VESK_CHIP_QEI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CHIP_QEI_IRQN 49
#define VESK_CHIP_QEI_PIN_FUNCTION 3

#define VESK_CHIP_QEI_EVENT_MOTION 0x1u
#define VESK_CHIP_QEI_EVENT_VELOCITY_WINDOW 0x2u
#define VESK_CHIP_QEI_EVENT_VELOCITY_LESS 0x4u

/// Quadrature counting on or off, the velocity window in microseconds and its threshold in counts.
void vesk_chip_qei_configure(bool enable, uint32_t window_us, uint32_t velocity_threshold);
/// Velocity measurement on or off; switching it on starts a new window.
void vesk_chip_qei_set_velocity_measurement(bool on);
/// Enabled events (VESK_CHIP_QEI_EVENT_*).
void vesk_chip_qei_set_event_enable(uint32_t events);
/// Pending events, enabled or not. Any context.
uint32_t vesk_chip_qei_event_status(void);
/// Clears pending events. Any context.
void vesk_chip_qei_event_ack(uint32_t events);
/// The position counter. Any context.
uint16_t vesk_chip_qei_position(void);
/// Sets the position counter to 0.
void vesk_chip_qei_position_reset(void);

#ifdef __cplusplus
}
#endif

#endif
