// The quadrature encoder interface and the knob on its pads.
#include <chrono>

#include "periph_private.h"
#include "vesk_chip_qei.h"
#include "vesk_cpu.h"

namespace vesk_chip {

namespace {

// Counts knob steps and raises motion and velocity events for the encoder block. Turning the knob
// moves a quadrature phase, which other model code reads as pad levels, and, when the block is set
// up to count, also the position and the current window's count. A lazily started thread closes
// each velocity window by comparing that count with the threshold, unless manual mode leaves this
// to the caller. Both paths end in one latch step that keeps the status, logs new events and pends
// the interrupt. All of it works on the chip's shared encoder state under the chip mutex.
constexpr uint32_t HP_PHASE_A = 73;
constexpr uint32_t HP_PHASE_B = 74;

// Knob phases (A, B) around one quadrature cycle; both high at rest.
constexpr bool PHASES[4][2] = {{true, true}, {false, true}, {false, false}, {true, false}};

// Needs the clock gate, the enable flag and both pads routed to the encoder function; with one
// missing, the knob still turns but nothing is counted.
bool counting(const Chip& c) {
    const Qei& q = c.qei;
    return c.gates[VESK_CHIP_GATE_QEI] && q.enabled &&
           pin_on_function(c, VESK_CHIP_GPIO_BANK_HP, HP_PHASE_A, VESK_CHIP_QEI_PIN_FUNCTION) &&
           pin_on_function(c, VESK_CHIP_GPIO_BANK_HP, HP_PHASE_B, VESK_CHIP_QEI_PIN_FUNCTION);
}

void latch(Chip& c, uint32_t events) {
    Qei& q = c.qei;
    // Only events that are enabled and not already latched are logged, so a second motion before
    // the acknowledge adds no log entry, though it pends the interrupt again.
    const uint32_t raised = events & q.event_enable & ~q.status;
    for (uint32_t bit = 1; bit <= VESK_CHIP_QEI_EVENT_VELOCITY_LESS; bit <<= 1) {
        if ((raised & bit) != 0) {
            q.event_log.push_back({(now_ns() - c.start_ns) / 1000u, bit, q.position});
        }
    }
    q.status |= events & q.event_enable;
    if ((q.status & q.event_enable) != 0) {
        vesk_cpu_irq_set_pending(VESK_CHIP_QEI_IRQN);
    }
}

// Reaching the threshold counts as fast enough: with a threshold of 5, 5 counts give the window
// event and 4 give the less event.
void end_window(Chip& c) {
    Qei& q = c.qei;
    if (!q.velocity_on) {
        return;
    }
    latch(c, q.window_counts >= q.threshold ? VESK_CHIP_QEI_EVENT_VELOCITY_WINDOW
                                            : VESK_CHIP_QEI_EVENT_VELOCITY_LESS);
    q.window_counts = 0;
    // The next window starts from the present moment, not from the planned end, so a late wake-up
    // shifts later windows instead of closing several in a row.
    q.window_start_ns = now_ns();
}

void* window_main(void*) {
    Chip& c = chip();
    Qei& q = c.qei;
    Lock lock(c.mutex);
    for (;;) {
        // With no automatic window to time, the thread sleeps until a setter notifies it. A zero
        // length must wait here too, since it would be over at once every time and the loop would
        // spin.
        if (!q.velocity_on || q.manual_window || q.window_us == 0) {
            q.cv.wait(lock);
            continue;
        }
        const uint64_t end = q.window_start_ns + uint64_t{q.window_us} * 1000u;
        const uint64_t now = now_ns();
        if (now < end) {
            // Any wake-up goes back to the top, so a changed length or start is picked up and the
            // end recomputed; the wait alone never closes a window.
            q.cv.wait_for(lock, std::chrono::nanoseconds(end - now));
            continue;
        }
        end_window(c);
    }
}

void window_notify(Chip& c) {
    static std::once_flag started;
    // Callers hold the chip mutex, so a new thread blocks on it until they return and then sees
    // their settings, even if it missed the notify.
    std::call_once(started, [] { start_thread(window_main, nullptr); });
    c.qei.cv.notify_one();
}

}  // namespace

bool qei_phase_level(const Chip& c, uint32_t phase_index) {
    return PHASES[c.qei.phase][phase_index];
}

}  // namespace vesk_chip

using namespace vesk_chip;

extern "C" {

void vesk_chip_qei_configure(bool enable, uint32_t window_us, uint32_t velocity_threshold) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!c.gates[VESK_CHIP_GATE_QEI]) {
        return;
    }
    c.qei.enabled = enable;
    c.qei.window_us = window_us;
    c.qei.threshold = velocity_threshold;
    window_notify(c);
}

void vesk_chip_qei_set_velocity_measurement(bool on) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!c.gates[VESK_CHIP_GATE_QEI]) {
        return;
    }
    // Only the change from off to on opens a fresh window; switching on again leaves the running
    // count alone.
    if (on && !c.qei.velocity_on) {
        c.qei.window_counts = 0;
        c.qei.window_start_ns = now_ns();
    }
    c.qei.velocity_on = on;
    window_notify(c);
}

void vesk_chip_qei_set_event_enable(uint32_t events) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!c.gates[VESK_CHIP_GATE_QEI]) {
        return;
    }
    c.qei.event_enable = events;
    // Latching no new event still pends the interrupt if an earlier, unacknowledged event is
    // enabled again.
    latch(c, 0);
}

uint32_t vesk_chip_qei_event_status(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.qei.status;
}

void vesk_chip_qei_event_ack(uint32_t events) {
    Chip& c = chip();
    Lock lock(c.mutex);
    c.qei.status &= ~events;
}

uint16_t vesk_chip_qei_position(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.qei.position;
}

void vesk_chip_qei_position_reset(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (c.gates[VESK_CHIP_GATE_QEI]) {
        c.qei.position = 0;
    }
}

}  // extern "C"

void vesk_chip_encoder_turn(int32_t steps) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Qei& q = c.qei;
    const bool counts = counting(c);
    const int32_t direction = steps < 0 ? -1 : 1;
    for (int32_t i = 0; i != steps; i += direction) {
        // The mask wraps both ways: from phase 0, one step back adds 0xFFFFFFFF and gives 3.
        // Position wraps likewise at 16 bits, from 0 to 65535.
        q.phase = (q.phase + static_cast<uint32_t>(direction)) & 3u;
        if (counts) {
            q.position = static_cast<uint16_t>(q.position + direction);
            q.window_counts++;
        }
    }
    pins_changed(c);
    if (counts && steps != 0) {
        latch(c, VESK_CHIP_QEI_EVENT_MOTION);
    }
}

void vesk_chip_qei_set_manual_window(bool manual) {
    Chip& c = chip();
    Lock lock(c.mutex);
    c.qei.manual_window = manual;
    // Restarting the clock gives automatic mode a full window when it returns; counts gathered so
    // far are kept.
    c.qei.window_start_ns = now_ns();
    window_notify(c);
}

void vesk_chip_qei_elapse_window(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    end_window(c);
}

std::vector<VeskChipQeiEvent> vesk_chip_qei_event_history(bool clear) {
    Chip& c = chip();
    Lock lock(c.mutex);
    std::vector<VeskChipQeiEvent> out;
    for (size_t i = 0; i < c.qei.event_log.count; i++) {
        out.push_back(c.qei.event_log.at(i));
    }
    if (clear) {
        c.qei.event_log.clear();
    }
    return out;
}
