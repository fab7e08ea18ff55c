/*
 * Turns a timeout into processor cycles and polls the free-running counter against it.
 */
#include "toolbox/timers.h"

#include "core/check.h"
#include "vesk_cpu.h"

namespace {

constexpr uint32_t CYCLES_PER_US = VESK_CPU_CORE_CLOCK_HZ / 1000000u;

}  // namespace

PreciseTimer precise_timer_create(uint32_t timeout_us) {
    // The 64-bit product lets the check below see an overflow instead of a wrapped, shorter
    // timeout.
    const uint64_t cycles = static_cast<uint64_t>(timeout_us) * CYCLES_PER_US;
    vesk_check(cycles <= UINT32_MAX);
    return PreciseTimer{vesk_cpu_cycle_counter(), static_cast<uint32_t>(cycles)};
}

bool precise_timer_is_expired(PreciseTimer timer) {
    // Unsigned subtraction survives a counter wrap: start 0xFFFFFFF0 and counter 0x10 give 0x20
    // elapsed cycles.
    return static_cast<uint32_t>(vesk_cpu_cycle_counter() - timer.start) >= timer.duration;
}

bool precise_timer_wait_for(PreciseTimer timer, bool (*condition)(void* context), void* context) {
    vesk_check(condition != nullptr);
    for (;;) {
        const bool met = condition(context);
        const bool expired = precise_timer_is_expired(timer);
        if (met || expired) {
            return met && !expired;
        }
    }
}
