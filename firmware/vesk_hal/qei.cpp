/*
 * Turns the quadrature decoder's position counter into signed steps for a callback, working from
 * the decoder's interrupt. At rest only motion events are enabled; the first movement is reported
 * and switches to velocity windows, which report further steps until a window with too few counts
 * leads back to rest. The event functions set the shared state before they call
 * vesk_hal_qei_process, which decides by it whether to report.
 */
#include "vesk_hal/qei.h"

#include "core/check.h"
#include "core/critical.h"
#include "vesk_chip_qei.h"
#include "vesk_hal/bus.h"
#include "vesk_hal/interrupt.h"
#include "vesk_hal/resources.h"

namespace {

// One velocity window: a knob at rest for this long has stopped.
constexpr uint32_t VELOCITY_WINDOW_US = 20000;
// Fewer counts than this in a window means stopped.
constexpr uint32_t VELOCITY_THRESHOLD = 1;
constexpr GpioAltFn QEI_PHASE_ALT_FN = 3;
constexpr GpioAltFn ULP_PAD_TO_SOC_ALT_FN = 6;
constexpr uint32_t MOTION_EVENTS = VESK_CHIP_QEI_EVENT_MOTION;
constexpr uint32_t VELOCITY_EVENTS =
    VESK_CHIP_QEI_EVENT_VELOCITY_WINDOW | VESK_CHIP_QEI_EVENT_VELOCITY_LESS;

VeskHalQei vesk_hal_qei;

void motion_start(void) {
    if (vesk_hal_qei.state == HalQeiStateIDLE) {
        // The state must leave IDLE first, or the call below would drop the step. The last
        // position is 0 here, so a counter at 1 reports +1 and one at 65535 reports -1.
        vesk_hal_qei.state = HalQeiStateStart;
        vesk_hal_qei_process(vesk_chip_qei_position());
        // Velocity events replace motion events, so a turning knob interrupts per window rather
        // than per movement.
        vesk_chip_qei_set_event_enable(VELOCITY_EVENTS);
        vesk_chip_qei_set_velocity_measurement(true);
    }
    vesk_chip_qei_event_ack(MOTION_EVENTS);
}

void velocity_window(void) {
    vesk_hal_qei.state = HalQeiStateRotation;
    vesk_hal_qei_process(vesk_chip_qei_position());
    vesk_chip_qei_event_ack(VESK_CHIP_QEI_EVENT_VELOCITY_WINDOW);
}

void velocity_less(void) {
    // In IDLE the call below reports nothing and stores 0 as the last position, which matches the
    // counter reset further down.
    vesk_hal_qei.state = HalQeiStateIDLE;
    vesk_hal_qei_process(vesk_chip_qei_position());
    vesk_chip_qei_set_velocity_measurement(false);
    vesk_chip_qei_event_ack(VELOCITY_EVENTS);
    // Events stay off while the counter is reset. The motion flag is cleared before motion is
    // enabled again, as a flag left from this turn would start a new one at once.
    vesk_chip_qei_set_event_enable(0);
    vesk_chip_qei_position_reset();
    vesk_chip_qei_event_ack(MOTION_EVENTS);
    vesk_chip_qei_set_event_enable(MOTION_EVENTS);
}

void qei_isr(void* context) {
    (void)context;
    const uint32_t events = vesk_chip_qei_event_status();
    if ((events & VESK_CHIP_QEI_EVENT_MOTION) != 0) {
        motion_start();
    }
    // The window comes before the stop when both are flagged. In the other order the state would
    // end as Rotation with velocity events off, and later motion would be acknowledged but not
    // reported.
    if ((events & VESK_CHIP_QEI_EVENT_VELOCITY_WINDOW) != 0) {
        velocity_window();
    }
    if ((events & VESK_CHIP_QEI_EVENT_VELOCITY_LESS) != 0) {
        velocity_less();
    }
}

}  // namespace

void vesk_hal_qei_init(void) {
    // Each phase passes through two pins: the ULP pad, which has the pull-up, and the inner input
    // that feeds the decoder.
    vesk_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedLow,
                          ULP_PAD_TO_SOC_ALT_FN);
    vesk_hal_gpio_init_ex(&gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedLow,
                          ULP_PAD_TO_SOC_ALT_FN);
    vesk_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedLow,
                          QEI_PHASE_ALT_FN);
    vesk_hal_gpio_init_ex(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedLow,
                          QEI_PHASE_ALT_FN);
    vesk_hal_bus_enable(VeskHalBusQE_PCLK);
    vesk_chip_qei_configure(true, VELOCITY_WINDOW_US, VELOCITY_THRESHOLD);
    vesk_chip_qei_set_velocity_measurement(false);
    vesk_chip_qei_position_reset();
    vesk_chip_qei_event_ack(MOTION_EVENTS | VELOCITY_EVENTS);
    vesk_chip_qei_set_event_enable(MOTION_EVENTS);
    // Comes last, so the first interrupt finds the decoder set up. A second init would fail here
    // because the slot is taken.
    vesk_hal_interrupt_set_isr(VeskHalInterruptIdQEI, qei_isr, nullptr);
}

void vesk_hal_qei_set_delta_pos_callback(VeskHalQeiDeltaPosCallback callback, void* context) {
    if (callback == nullptr) {
        vesk_crash("VeskHalQei callback pointer NULL");
    }
    // With interrupts masked, the decoder's interrupt cannot pair the new function with the old
    // context.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    vesk_hal_qei.delta_pos_callback = callback;
    vesk_hal_qei.context = context;
    __vesk_critical_exit(critical);
}

void vesk_hal_qei_process(uint16_t pos) {
    if (vesk_hal_qei.state == HalQeiStateIDLE) {
        vesk_hal_qei.pos = 0;
        return;
    }
    // The difference is taken modulo 2^16 and then read as signed, so a wrap does no harm: from
    // 65535 to 2 is +3. It holds for moves of less than 32768 counts between events.
    const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(pos - vesk_hal_qei.pos));
    if (delta != 0 && vesk_hal_qei.delta_pos_callback != nullptr) {
        vesk_hal_qei.delta_pos_callback(delta, vesk_hal_qei.context);
    }
    vesk_hal_qei.pos = pos;
}
