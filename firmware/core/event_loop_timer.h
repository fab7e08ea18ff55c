#pragma once

// Timers whose callbacks run on their loop's own thread. Every operation is a request that the
// loop applies at its next turn, so none of them races with a firing.

#include <stdbool.h>
#include <stdint.h>

#include "core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskEventLoopTimer VeskEventLoopTimer;

typedef void (*VeskEventLoopTimerCallback)(void* context);

typedef enum {
    VeskEventLoopTimerTypeOnce = 0,      // fires once per start
    VeskEventLoopTimerTypePeriodic = 1,  // fires every interval until stopped
} VeskEventLoopTimerType;

typedef enum {
    VeskEventLoopTimerRequestNone = 0,
    VeskEventLoopTimerRequestStart = 1,
    VeskEventLoopTimerRequestStop = 2,
    VeskEventLoopTimerRequestFree = 3,
} VeskEventLoopTimerRequest;

// Loop's thread only. New timer, inactive.
VeskEventLoopTimer* vesk_event_loop_timer_alloc(VeskEventLoop* loop,
                                                VeskEventLoopTimerCallback callback,
                                                VeskEventLoopTimerType type, void* context);

// Loop's thread only. The memory goes when the loop applies the request; nothing may follow.
void vesk_event_loop_timer_free(VeskEventLoopTimer* timer);

// Loop's thread only. (Re)starts from the moment the loop applies it; interval in ticks.
void vesk_event_loop_timer_start(VeskEventLoopTimer* timer, uint32_t interval);

// Loop's thread only.
void vesk_event_loop_timer_stop(VeskEventLoopTimer* timer);

// Loop's thread only. As last applied by the loop: a fresh request shows only after a turn.
bool vesk_event_loop_timer_is_running(VeskEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
