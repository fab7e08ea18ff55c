#pragma once

// Private to event_loop, event_loop_timer and event_loop_tick: the loop's layout and the
// steps of a loop turn that the timer and tick modules provide.

#include <FreeRTOS.h>

#include <map>

#include "core/event_loop.h"
#include "core/event_loop_tick.h"
#include "core/event_loop_timer.h"
#include "core/thread.h"

namespace vesk_event_loop_internal {

// Hook of an intrusive doubly linked list; `linked` tells membership without a walk, `self` is
// the element that embeds the hook.
struct ListHook {
    ListHook* prev = nullptr;
    ListHook* next = nullptr;
    void* self = nullptr;
    bool linked = false;

    template <typename T>
    T* get() const {
        return static_cast<T*>(self);
    }
};

// Intrusive doubly linked list.
struct List {
    ListHook* head = nullptr;
    ListHook* tail = nullptr;

    bool empty() const { return head == nullptr; }

    void push_back(ListHook* hook) {
        hook->prev = tail;
        hook->next = nullptr;
        if (tail != nullptr) {
            tail->next = hook;
        } else {
            head = hook;
        }
        tail = hook;
        hook->linked = true;
    }

    void push_front(ListHook* hook) {
        hook->prev = nullptr;
        hook->next = head;
        if (head != nullptr) {
            head->prev = hook;
        } else {
            tail = hook;
        }
        head = hook;
        hook->linked = true;
    }

    // Inserts hook right after `after` (a member of this list).
    void insert_after(ListHook* after, ListHook* hook) {
        if (after == tail) {
            push_back(hook);
            return;
        }
        hook->prev = after;
        hook->next = after->next;
        after->next->prev = hook;
        after->next = hook;
        hook->linked = true;
    }

    void remove(ListHook* hook) {
        if (hook->prev != nullptr) {
            hook->prev->next = hook->next;
        } else {
            head = hook->next;
        }
        if (hook->next != nullptr) {
            hook->next->prev = hook->prev;
        } else {
            tail = hook->prev;
        }
        hook->prev = hook->next = nullptr;
        hook->linked = false;
    }

    ListHook* pop_front() {
        ListHook* hook = head;
        if (hook != nullptr) {
            remove(hook);
        }
        return hook;
    }
};

struct PendingCall {
    VeskEventLoopPendingCallback callback;
    void* context;
    PendingCall* next;
};

struct Custom {
    uint32_t events = 0;  // pending bits, changed only inside the critical section
    VeskEventLoopCustomCallback callback = nullptr;
    void* context = nullptr;
};

struct Tick {
    uint32_t interval = 0;   // ticks between tick callbacks
    uint32_t prev_time = 0;  // start of the current tick period
    VeskEventLoopTickCallback callback = nullptr;
    void* callback_context = nullptr;
};

// Task notification slot that carries the loop flags (slot 1 holds the thread flags).
constexpr UBaseType_t kNotifyIndex = 2;

// Remaining-time value meaning "nothing to wait for".
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Timer module steps of a loop turn.
void timer_apply_requests(VeskEventLoop* loop);
uint32_t timer_wait_time(VeskEventLoop* loop);
bool timer_fire_one(VeskEventLoop* loop);
bool timer_any_active(VeskEventLoop* loop);

// Tick module steps of a loop turn.
void tick_prepare(VeskEventLoop* loop);
uint32_t tick_wait_time(VeskEventLoop* loop);
void tick_process(VeskEventLoop* loop);

// Raises loop flags on the owning task, from a thread or an interrupt.
void raise_flags(VeskEventLoop* loop, uint32_t flags);

// Fails a check unless called on the loop's own task.
void check_owner_thread(const VeskEventLoop* loop);

}  // namespace vesk_event_loop_internal

struct VeskEventLoop {
    VeskThreadId thread_id;                       // owning task
    VeskThread* thread;                           // owning VeskThread (signal callback)
    bool signal_installed;                        // alloc installed our signal callback
    volatile VeskEventLoopState state;            // Running only inside vesk_event_loop_run
    VeskEventLoopItem* current_item;              // item whose callback is running, or none
    std::map<void*, VeskEventLoopItem*> tree;     // subscriptions by object address
    vesk_event_loop_internal::List waiting_list;  // items that need a visit, FIFO
    vesk_event_loop_internal::List timer_list;    // active timers, earliest expiry first
    vesk_event_loop_internal::List timer_queue;   // timers with a pending request, FIFO
    vesk_event_loop_internal::PendingCall* pending_head;
    vesk_event_loop_internal::PendingCall* pending_tail;
    vesk_event_loop_internal::Tick tick;
    vesk_event_loop_internal::Custom custom;
};
