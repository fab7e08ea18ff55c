#pragma once

#include <stdint.h>

#include "core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

// 24 usable bits; any flags value at or above this is a failed check.
constexpr uint32_t VESK_EVENT_FLAG_INVALID_BITS = 0xFF000000U;

typedef struct VeskEventFlag VeskEventFlag;

// Thread only (not inside an interrupt handler).
VeskEventFlag* vesk_event_flag_alloc(void);

// Thread only; the event flag must not be subscribed to an event loop.
void vesk_event_flag_free(VeskEventFlag* event_flag);

// Sets flags; returns the bits after setting (from an interrupt: the requested flags, the setting
// itself is done by the timer task), or VeskFlagErrorResource. Interrupt-safe.
uint32_t vesk_event_flag_set(VeskEventFlag* event_flag, uint32_t flags);

// Clears flags; returns the bits before clearing, or VeskFlagErrorResource. Interrupt-safe.
uint32_t vesk_event_flag_clear(VeskEventFlag* event_flag, uint32_t flags);

// Blocks up to timeout ticks for any or all (VeskFlagWaitAll) of flags, clearing them on success
// unless VeskFlagNoClear. Returns the bits seen at wake-up, VeskFlagErrorResource (timeout 0) or
// VeskFlagErrorTimeout. Thread only.
uint32_t vesk_event_flag_wait(VeskEventFlag* event_flag, uint32_t flags, uint32_t options,
                              VeskWait timeout);

// A one-shot completion signal: the requester allocates it, hands it to a server with the request
// and waits; the server unlocks it when the request is done.
typedef VeskEventFlag* VeskApiLock;

constexpr uint32_t VESK_API_LOCK_EVENT = 1;

// Thread only.
inline VeskApiLock vesk_api_lock_alloc_locked(void) {
    return vesk_event_flag_alloc();
}

// Interrupt-safe.
inline void vesk_api_lock_unlock(VeskApiLock lock) {
    vesk_event_flag_set(lock, VESK_API_LOCK_EVENT);
}

// Blocks until unlocked, then frees the lock. Thread only.
inline void vesk_api_lock_wait_unlock_and_free(VeskApiLock lock) {
    vesk_event_flag_wait(lock, VESK_API_LOCK_EVENT, VeskFlagWaitAny, VeskWaitForever);
    vesk_event_flag_free(lock);
}

#ifdef __cplusplus
}
#endif
