#pragma once

#include <stdint.h>

#include "core/event_loop.h"
#include "core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskMessageQueue VeskMessageQueue;

// FIFO of msg_count messages of msg_size bytes, storage included. Thread only.
VeskMessageQueue* vesk_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);

// Thread only; the queue must not be subscribed to an event loop.
void vesk_message_queue_free(VeskMessageQueue* queue);

// Copies msg_size bytes in, blocking up to timeout ticks for room. From an interrupt or with
// interrupts masked only with timeout 0.
VeskStatus vesk_message_queue_put(VeskMessageQueue* queue, const void* msg, VeskWait timeout);

// Copies the oldest message out, blocking up to timeout ticks for one. From an interrupt or with
// interrupts masked only with timeout 0.
VeskStatus vesk_message_queue_get(VeskMessageQueue* queue, void* msg, VeskWait timeout);

// Messages waiting. Interrupt-safe.
uint32_t vesk_message_queue_get_count(VeskMessageQueue* queue);

// Free slots. Interrupt-safe.
uint32_t vesk_message_queue_get_space(VeskMessageQueue* queue);

// Drops every message. Thread only (VeskStatusErrorISR otherwise).
VeskStatus vesk_message_queue_reset(VeskMessageQueue* queue);

// The event loop's link of the queue (for its subscription contract).
VeskEventLoopLink* vesk_message_queue_get_link(VeskMessageQueue* queue);

#ifdef __cplusplus
}
#endif
