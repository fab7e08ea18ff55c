#pragma once

#include <stdint.h>

#include "core/event_loop.h"
#include "core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskSemaphore VeskSemaphore;

// Thread only. max_count 1 makes a binary semaphore; initial_count may not exceed max_count.
VeskSemaphore* vesk_semaphore_alloc(uint32_t max_count, uint32_t initial_count);

// Thread only; the semaphore must not be subscribed to an event loop.
void vesk_semaphore_free(VeskSemaphore* semaphore);

// Takes one count, blocking up to timeout ticks. From an interrupt only with timeout 0.
VeskStatus vesk_semaphore_acquire(VeskSemaphore* semaphore, VeskWait timeout);

// Gives one count back; never blocks; VeskStatusErrorResource at the maximum. Interrupt-safe.
VeskStatus vesk_semaphore_release(VeskSemaphore* semaphore);

// Current count. Interrupt-safe.
uint32_t vesk_semaphore_get_count(VeskSemaphore* semaphore);

// Counts that may still be released (maximum minus count). Interrupt-safe.
uint32_t vesk_semaphore_get_space(VeskSemaphore* semaphore);

// The event loop's link of the semaphore (for its subscription contract).
VeskEventLoopLink* vesk_semaphore_get_link(VeskSemaphore* semaphore);

#ifdef __cplusplus
}
#endif
