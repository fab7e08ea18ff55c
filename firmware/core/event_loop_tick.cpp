/*
 * Drives an optional periodic callback from one stored period start: the wait step tells how long
 * the loop may sleep, the process step runs at most one due callback per call.
 */
#include "core/event_loop_tick.h"

#include "core/check.h"
#include "core/event_loop_i.h"
#include "core/kernel.h"

namespace vesk_event_loop_internal {

void tick_prepare(VeskEventLoop* loop) {
    if (loop->tick.callback != nullptr) {
        loop->tick.prev_time = vesk_get_tick();
    }
}

uint32_t tick_wait_time(VeskEventLoop* loop) {
    if (loop->tick.callback == nullptr) {
        return kWaitForever;
    }
    // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 gives 32.
    const uint32_t elapsed = vesk_get_tick() - loop->tick.prev_time;
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

void tick_process(VeskEventLoop* loop) {
    if (loop->tick.callback == nullptr) {
        return;
    }
    if (vesk_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
        // Exactly one interval: a late turn is caught up by the following turns.
        loop->tick.prev_time += loop->tick.interval;
        // Runs after prev_time has moved, so a callback that calls vesk_event_loop_tick_set keeps
        // its new period start.
        loop->tick.callback(loop->tick.callback_context);
    }
}

}  // namespace vesk_event_loop_internal

extern "C" void vesk_event_loop_tick_set(VeskEventLoop* loop, uint32_t interval,
                                         VeskEventLoopTickCallback callback, void* context) {
    vesk_check(loop);
    vesk_event_loop_internal::check_owner_thread(loop);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    // A stale start could make the new callback due at once.
    loop->tick.prev_time = vesk_get_tick();
}
