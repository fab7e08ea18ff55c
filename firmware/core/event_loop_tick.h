#pragma once

// Optional periodic tick of an event loop, called on turns in which no timer fired.

#include <stdint.h>

#include "core/event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VeskEventLoopTickCallback)(void* context);

// Loop's thread only. interval in ticks; a null callback turns the tick off. The first tick
// comes one interval after the call (or after vesk_event_loop_run starts).
void vesk_event_loop_tick_set(VeskEventLoop* loop, uint32_t interval,
                              VeskEventLoopTickCallback callback, void* context);

#ifdef __cplusplus
}
#endif
