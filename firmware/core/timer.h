#pragma once

#include <stdint.h>

#include "core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskTimer VeskTimer;

// Runs on the kernel's timer task "TimersSrv" (priority 30): keep it short, never block long.
typedef void (*VeskTimerCallback)(void* context);

typedef enum {
    VeskTimerTypeOnce = 0,
    VeskTimerTypePeriodic = 1,
} VeskTimerType;

// Created stopped. Thread only.
VeskTimer* vesk_timer_alloc(VeskTimerCallback callback, VeskTimerType type, void* context);

// After it returns the callback never runs again. Thread only; blocks until the timer task has
// caught up, so never call it from a timer callback.
void vesk_timer_free(VeskTimer* timer);

// Sets the period and (re)starts counting from now; VeskStatusErrorResource when the timer task's
// command queue is full. Thread only.
VeskStatus vesk_timer_start(VeskTimer* timer, uint32_t ticks);

// Queues a stop, waiting for room. Thread only.
VeskStatus vesk_timer_stop(VeskTimer* timer);

// Blocks until the timer task has processed every command queued before the call. Thread only,
// never from a timer callback.
void vesk_timer_flush(void);

#ifdef __cplusplus
}
#endif
