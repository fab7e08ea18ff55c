#pragma once

// Single-threaded dispatcher of a service thread: object events, custom events, pending calls,
// timers (core/event_loop_timer.h) and the loop tick (core/event_loop_tick.h).

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskEventLoop VeskEventLoop;
typedef struct VeskEventLoopItem VeskEventLoopItem;

// One direction value ORed with flag bits.
typedef uint32_t VeskEventLoopEvent;
enum : uint32_t {
    VeskEventLoopEventIn = 1,        // the object has something to take
    VeskEventLoopEventOut = 2,       // the object has room to give
    VeskEventLoopEventMask = 3,      // the direction bits
    VeskEventLoopEventFlagEdge = 4,  // one call per notification
    VeskEventLoopEventFlagOnce = 8,  // unsubscribed automatically before the first call
    VeskEventLoopEventFlagMask = 0xFFFFFFFC,
};

// Bits of the owning task's notification slot 2.
typedef uint32_t VeskEventLoopFlag;
enum : uint32_t {
    VeskEventLoopFlagEvent = 1,    // an item was put on the waiting list
    VeskEventLoopFlagStop = 2,     // vesk_event_loop_stop
    VeskEventLoopFlagTimer = 4,    // a timer request was queued
    VeskEventLoopFlagPending = 8,  // a pending call was queued
    VeskEventLoopFlagCustom = 16,  // custom events raised, or a callback installed while pending
    VeskEventLoopFlagAll = 31,
};

typedef enum {
    VeskEventLoopStateStopped = 0,
    VeskEventLoopStateRunning = 1,
} VeskEventLoopState;

typedef enum {
    VeskEventLoopProcessStatusComplete = 0,
    VeskEventLoopProcessStatusIncomplete = 1,
    VeskEventLoopProcessStatusFreeLater = 2,
} VeskEventLoopProcessStatus;

typedef void (*VeskEventLoopEventCallback)(void* object, void* context);
typedef void (*VeskEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*VeskEventLoopPendingCallback)(void* context);

// Embedded in every queue, stream buffer, semaphore, mutex and event flag: the one loop item
// listening for each direction, or none.
typedef struct VeskEventLoopLink {
    VeskEventLoopItem* item_in;
    VeskEventLoopItem* item_out;
} VeskEventLoopLink;

// What a subscribable object type tells the loop. get_level is only ever asked about
// VeskEventLoopEventIn or VeskEventLoopEventOut alone.
typedef struct {
    VeskEventLoopLink* (*get_link)(void* object);
    bool (*get_level)(void* object, VeskEventLoopEvent direction);
} VeskEventLoopContract;

extern const VeskEventLoopContract vesk_message_queue_event_loop_contract;
extern const VeskEventLoopContract vesk_stream_buffer_event_loop_contract;
extern const VeskEventLoopContract vesk_semaphore_event_loop_contract;

typedef struct VeskMessageQueue VeskMessageQueue;
typedef struct VeskStreamBuffer VeskStreamBuffer;
typedef struct VeskSemaphore VeskSemaphore;

// New loop owned by the calling VeskThread (failed check on any other task). Thread only.
VeskEventLoop* vesk_event_loop_alloc(void);

// Owning thread only, loop stopped, every object unsubscribed and every timer freed.
void vesk_event_loop_free(VeskEventLoop* loop);

// Owning thread only. Blocks dispatching callbacks until stopped; may be called again later.
void vesk_event_loop_run(VeskEventLoop* loop);

// Any thread or interrupt: makes run return at its next turn.
void vesk_event_loop_stop(VeskEventLoop* loop);

// Thread signal receiver installed by vesk_event_loop_alloc: VeskSignalExit stops the loop.
bool vesk_event_loop_signal_callback(uint32_t signal, void* arg, void* context);

// Owning thread only. event is In or Out, optionally with FlagEdge and/or FlagOnce. A
// level-triggered subscriber whose condition already holds is visited without a further
// notification. The object may have at most one listener per direction in the whole system.
void vesk_event_loop_object_subscribe(VeskEventLoop* loop, void* object,
                                      const VeskEventLoopContract* contract,
                                      VeskEventLoopEvent event, VeskEventLoopEventCallback callback,
                                      void* context);
void vesk_event_loop_subscribe_message_queue(VeskEventLoop* loop, VeskMessageQueue* queue,
                                             VeskEventLoopEvent event,
                                             VeskEventLoopEventCallback callback, void* context);
void vesk_event_loop_subscribe_stream_buffer(VeskEventLoop* loop, VeskStreamBuffer* buffer,
                                             VeskEventLoopEvent event,
                                             VeskEventLoopEventCallback callback, void* context);
void vesk_event_loop_subscribe_semaphore(VeskEventLoop* loop, VeskSemaphore* semaphore,
                                         VeskEventLoopEvent event,
                                         VeskEventLoopEventCallback callback, void* context);

// Owning thread only; safe from inside the object's own callback (the item is freed later).
void vesk_event_loop_unsubscribe(VeskEventLoop* loop, void* object);

// Owning thread only.
bool vesk_event_loop_is_subscribed(VeskEventLoop* loop, void* object);

// Owning thread only. Events raised before the installation are delivered at the next turn.
void vesk_event_loop_set_custom_event_callback(VeskEventLoop* loop,
                                               VeskEventLoopCustomCallback callback, void* context);

// Any thread or interrupt. Bits raised again before delivery arrive once.
void vesk_event_loop_set_custom_event(VeskEventLoop* loop, uint32_t events);

// Owning thread only: queues callback(context) to run on a later turn, in FIFO order.
void vesk_event_loop_pend_callback(VeskEventLoop* loop, VeskEventLoopPendingCallback callback,
                                   void* context);

// Called by the primitives after a successful operation, from any thread or interrupt. Never
// calls user code; costs two loads when nobody listens.
void vesk_event_loop_link_notify(VeskEventLoopLink* link, uint32_t event);

#ifdef __cplusplus
}
#endif
