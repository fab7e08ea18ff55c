#pragma once

// State cell: one fixed-size value under a lock; every subscriber is told of every change, oldest
// subscription first. Threads only. The lock is waited for at most 5000 ms (failed check after).

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskState VeskState;
typedef struct VeskStateSub VeskStateSub;

// Runs on the changing thread while it holds the cell's lock: it must not call back into the
// cell; copy what is needed or raise an event on the own loop.
typedef void (*VeskStateCallback)(const void* item, void* context);

// Value zero-filled.
VeskState* vesk_state_alloc(size_t item_size);

// Failed check while subscriptions remain.
void vesk_state_free(VeskState* state);

// Copies the value out under the lock.
void vesk_state_get(VeskState* state, void* item_out);

// Takes the lock and returns the value for change in place; end with vesk_state_release.
void* vesk_state_acquire(VeskState* state);

// Tells every subscriber, then gives the lock back.
void vesk_state_release(VeskState* state);

// Calls callback once with the current value before returning. Handle owned by the cell.
VeskStateSub* vesk_state_subscribe(VeskState* state, VeskStateCallback callback, void* context);

// Frees the subscription.
void vesk_state_unsubscribe(VeskStateSub* subscription);

#ifdef __cplusplus
}
#endif
