#pragma once

// Helpers shared by the primitives' implementations; not part of any public interface.

#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/status.h"
#include "vesk_cpu.h"

// An interrupt handler is running (exception number set); masking alone does not count.
inline bool vesk_sync_in_interrupt_handler() {
    return vesk_cpu_get_ipsr() != 0;
}

// A failed blocking call: without waiting the resource was simply not there, otherwise the
// wait ran out.
inline VeskStatus vesk_sync_wait_failure(VeskWait timeout) {
    return timeout == 0 ? VeskStatusErrorResource : VeskStatusErrorTimeout;
}

// Whether a wait of timeout ticks that began at start may go on (VeskWaitForever: always).
inline bool vesk_sync_time_left(uint32_t start, VeskWait timeout) {
    return timeout == VeskWaitForever || vesk_get_tick() - start < timeout;
}

// Freeing an object an event loop still listens to would leave the loop with a dangling item.
inline bool vesk_sync_link_is_free(const VeskEventLoopLink* link) {
    return link->item_in == nullptr && link->item_out == nullptr;
}

// One zero-filled allocation for the object and `extra` bytes of storage directly behind it.
template <typename T>
T* vesk_sync_alloc(size_t extra = 0) {
    void* memory = calloc(1, sizeof(T) + extra);
    return new (memory) T{};
}

// Storage that follows the object in the same allocation.
template <typename T>
uint8_t* vesk_sync_storage(T* object) {
    return reinterpret_cast<uint8_t*>(object + 1);
}
