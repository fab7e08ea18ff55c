#pragma once

#include <stddef.h>

#include "core/event_loop.h"
#include "core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskStreamBuffer VeskStreamBuffer;

// Byte stream for one writer and one reader, holding up to size bytes; a blocked reader wakes
// once trigger_level bytes are available. Thread only.
VeskStreamBuffer* vesk_stream_buffer_alloc(size_t size, size_t trigger_level);

// Thread only; the buffer must not be subscribed to an event loop.
void vesk_stream_buffer_free(VeskStreamBuffer* buffer);

// Sends up to length bytes, blocking up to timeout ticks for room (never from an interrupt,
// where the time-out is ignored). Returns the bytes sent, possibly fewer than length.
size_t vesk_stream_buffer_send(VeskStreamBuffer* buffer, const void* data, size_t length,
                               VeskWait timeout);

// Receives up to length bytes, blocking up to timeout ticks (not from an interrupt). Returns the
// bytes received.
size_t vesk_stream_buffer_receive(VeskStreamBuffer* buffer, void* data, size_t length,
                                  VeskWait timeout);

// Bytes waiting to be received. Interrupt-safe.
size_t vesk_stream_buffer_bytes_available(VeskStreamBuffer* buffer);

// Bytes that can be sent without blocking. Interrupt-safe.
size_t vesk_stream_buffer_spaces_available(VeskStreamBuffer* buffer);

// Empties the buffer; VeskStatusError while a task is blocked on it. Thread only.
VeskStatus vesk_stream_buffer_reset(VeskStreamBuffer* buffer);

// The event loop's link of the buffer (for its subscription contract).
VeskEventLoopLink* vesk_stream_buffer_get_link(VeskStreamBuffer* buffer);

#ifdef __cplusplus
}
#endif
