#pragma once
// A pipe: two connected byte streams with blocking send and receive, event-loop callbacks and a
// "broken" state that each side sees once the other side has been freed. Each side belongs to
// one thread at a time (single reader and single writer per direction).

#include <cstddef>
#include <cstdint>

#include "core/event_loop.h"

typedef struct PipeSide PipeSide;

typedef enum : uint8_t {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum : uint8_t {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

// Settings of the buffer a side receives from.
typedef struct {
    size_t capacity;       // bytes
    size_t trigger_level;  // bytes that wake a blocked reader and notify a data subscriber
} PipeSideReceiveSettings;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

// Runs on the event loop the side is attached to.
typedef void (*PipeSideCallback)(PipeSide* side, void* context);

// Both sides receive through buffers of the same settings. Thread only.
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);

// Alice receives through a buffer made with alice, Bob with bob. Thread only.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);

// Broken once the other side has been freed. Any thread.
PipeState pipe_state(PipeSide* side);

PipeRole pipe_role(PipeSide* side);

// The side must be detached from its event loop. The other side turns Broken; the last side
// freed releases the shared buffers. Thread only.
void pipe_free(PipeSide* side);

// Blocks until all is sent or, looking every 100 ms while the buffer stays full, the pipe is
// Broken. Returns the bytes sent. Thread only.
size_t pipe_send(PipeSide* side, const void* data, size_t length);

// Sends what fits right now, never blocks. Returns the bytes sent. Thread only.
size_t pipe_try_send(PipeSide* side, const void* data, size_t length);

// Blocks until length bytes have arrived or, looking every 100 ms, the pipe is Broken and
// nothing is left to read. Returns the bytes received. Thread only.
size_t pipe_receive(PipeSide* side, void* data, size_t length);

// Bytes waiting to be read. Any thread.
size_t pipe_bytes_available(PipeSide* side);

// Room for sending. Any thread.
size_t pipe_spaces_available(PipeSide* side);

// The calling VeskThread's standard output sends into the side and its standard input receives
// from it (blocking; the read time-out is ignored).
void pipe_install_as_stdio(PipeSide* side);

// On the loop's thread; failed check if already attached.
void pipe_attach_to_event_loop(PipeSide* side, VeskEventLoop* loop);

// On the loop's thread; drops every subscription of the side.
void pipe_detach_from_event_loop(PipeSide* side);

// Context handed to the callbacks.
void pipe_set_callback_context(PipeSide* side, void* context);

// The side must be attached; flags may carry only VeskEventLoopEventFlagEdge and ...FlagOnce. A
// null callback drops the subscription. On the loop's thread.
// Bytes have arrived to be read.
void pipe_set_data_arrived_callback(PipeSide* side, PipeSideCallback callback, uint32_t flags);
// Room for sending was freed.
void pipe_set_space_freed_callback(PipeSide* side, PipeSideCallback callback, uint32_t flags);
// The other side has been freed.
void pipe_set_broken_callback(PipeSide* side, PipeSideCallback callback, uint32_t flags);
