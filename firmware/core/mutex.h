#pragma once

#include "core/status.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskMutex VeskMutex;

typedef enum {
    VeskMutexTypeNormal = 0,
    VeskMutexTypeRecursive = 1,  // the owner may take it again; each take needs a release
} VeskMutexType;

// Thread only. Never returns none.
VeskMutex* vesk_mutex_alloc(VeskMutexType type);

// Thread only; the mutex must not be subscribed to an event loop.
void vesk_mutex_free(VeskMutex* mutex);

// Thread only (VeskStatusErrorISR otherwise); blocks up to timeout ticks. Priority inheritance.
VeskStatus vesk_mutex_acquire(VeskMutex* mutex, VeskWait timeout);

// Thread only; VeskStatusErrorResource when the caller does not hold it.
VeskStatus vesk_mutex_release(VeskMutex* mutex);

// The holder, or none. Interrupt-safe.
VeskThreadId vesk_mutex_get_owner(VeskMutex* mutex);

#ifdef __cplusplus
}
#endif
