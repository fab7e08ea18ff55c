// Cycle-exact busy-wait timer on the processor's cycle counter. It spins: keep waits short on a
// thread that others depend on. Any thread, interrupts included.
#pragma once

#include <cstdint>

struct PreciseTimer {
    uint32_t start;     // cycle counter when the timer was created
    uint32_t duration;  // length in processor cycles
};

// Failed check if timeout_us in cycles does not fit 32 bits (about 23.8 s at 180 MHz).
PreciseTimer precise_timer_create(uint32_t timeout_us);
// Wrapping-safe: true once duration cycles have passed since start.
bool precise_timer_is_expired(PreciseTimer timer);
// Spins calling condition(context), then testing expiry, until one holds. True only if the
// condition held in a round where the timer had not yet expired. Failed check if condition is
// absent.
bool precise_timer_wait_for(PreciseTimer timer, bool (*condition)(void* context), void* context);
