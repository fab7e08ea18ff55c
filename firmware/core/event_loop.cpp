/*
 * Runs callbacks on one thread in response to queues, stream buffers, semaphores, timers, custom
 * events and pending calls. An object's operation reaches its item through the link, puts the item
 * on the waiting list and raises a bit in the thread's notification value; vesk_event_loop_run
 * wakes on the bits and dispatches. The subscription map and the pending list are touched only by
 * the owner thread, while link slots, the waiting list and custom event bits are shared and
 * guarded by critical sections. The loop must be allocated, run and freed on the same thread, and
 * freed only when stopped and without subscriptions.
 */
#include "core/event_loop.h"

#include <FreeRTOS.h>
#include <task.h>

#include "core/check.h"
#include "core/critical.h"
#include "core/event_loop_i.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"

using namespace vesk_event_loop_internal;

// One subscription, reachable from the loop's map, from the object's link slot and, while
// notified, from the waiting list. Unsubscribing takes it out of all three before it is deleted.
struct VeskEventLoopItem {
    VeskEventLoop* owner;  // none once condemned: the loop frees it after its callback
    // The direction, In or Out, combined with the Edge and Once flags.
    VeskEventLoopEvent event;
    void* object;
    // Tells the loop how to find the object's link and how to ask whether the object is ready.
    const VeskEventLoopContract* contract;
    VeskEventLoopEventCallback callback;
    void* callback_context;
    ListHook waiting;  // membership in the owner's waiting list
};

namespace {

constexpr const char* TAG = "VeskEventLoop";

// Holds a critical section for the enclosing scope, so early returns leave it too. Sections nest:
// item_notify opens its own inside those of its callers.
class CriticalSection {
  public:
    CriticalSection() : info_(__vesk_critical_enter()) {}
    ~CriticalSection() { __vesk_critical_exit(info_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
    __VeskCriticalInfo info_;
};

TaskHandle_t task_of(VeskThreadId id) {
    return reinterpret_cast<TaskHandle_t>(id);
}

// The link slots are written inside the critical section but read without it on the fast path
// of vesk_event_loop_link_notify, hence atomic accesses on both sides.
VeskEventLoopItem* slot_load(VeskEventLoopItem* const* slot) {
    return __atomic_load_n(slot, __ATOMIC_SEQ_CST);
}

void slot_store(VeskEventLoopItem** slot, VeskEventLoopItem* item) {
    __atomic_store_n(slot, item, __ATOMIC_SEQ_CST);
}

// Expects a bare direction. Callers mask off Edge and Once first, since a combined value would
// land in the crash branch.
VeskEventLoopItem** link_slot(VeskEventLoopLink* link, VeskEventLoopEvent direction) {
    switch (direction) {
        case VeskEventLoopEventIn:
            return &link->item_in;
        case VeskEventLoopEventOut:
            return &link->item_out;
        default:
            vesk_crash(nullptr);
    }
}

// Any context. Coalesces with an earlier notification that is still waiting.
void item_notify(VeskEventLoopItem* item) {
    CriticalSection cs;
    vesk_assert(item->owner);
    VeskEventLoop* loop = item->owner;
    // A hook can be in the list only once, so a second notification before the visit adds nothing
    // to it.
    if (!item->waiting.linked) {
        loop->waiting_list.push_back(&item->waiting);
    }
    raise_flags(loop, VeskEventLoopFlagEvent);
}

VeskEventLoopProcessStatus item_visit(VeskEventLoop* loop, VeskEventLoopItem* item) {
    // Marked running first so that the Once unsubscription only condemns the item.
    loop->current_item = item;
    // Unsubscribing before the callback lets the callback subscribe the same object again. The
    // item itself survives, with owner cleared, until the visit is over.
    if (item->event & VeskEventLoopEventFlagOnce) {
        vesk_event_loop_unsubscribe(loop, item->object);
    }

    const VeskEventLoopEvent direction = item->event & VeskEventLoopEventMask;
    VeskEventLoopProcessStatus status = VeskEventLoopProcessStatusComplete;
    // Edge items are called for each visit without asking the object. Level items are asked first,
    // because the data may have been consumed since the notification.
    if (item->event & VeskEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if (item->contract->get_level(item->object, direction)) {
        item->callback(item->object, item->callback_context);
        // A condemned item's object may already be gone: never ask it again.
        if (item->owner != nullptr && item->contract->get_level(item->object, direction)) {
            // Sends the item round again. With three messages queued and a callback that takes
            // one, the visits see 3, 2 and 1 messages; the first two end incomplete and the third
            // complete.
            status = VeskEventLoopProcessStatusIncomplete;
        }
    }

    loop->current_item = nullptr;
    // The owner is gone if Once applied or if the callback unsubscribed its own object.
    if (item->owner == nullptr) {
        status = VeskEventLoopProcessStatusFreeLater;
    }
    return status;
}

// One item per loop turn, so that timers and pending calls get their look in between.
void process_waiting_list(VeskEventLoop* loop) {
    VeskEventLoopItem* item;
    {
        // Interrupts and other threads append to this list, so the item is taken under the lock.
        // The callback then runs outside it, and a notification arriving meanwhile can queue the
        // item again.
        CriticalSection cs;
        ListHook* hook = loop->waiting_list.pop_front();
        if (hook == nullptr) {
            return;
        }
        item = hook->get<VeskEventLoopItem>();
    }

    switch (item_visit(loop, item)) {
        case VeskEventLoopProcessStatusComplete:
            break;
        case VeskEventLoopProcessStatusIncomplete:
            item_notify(item);
            break;
        case VeskEventLoopProcessStatusFreeLater:
            // The map, the link slot and the waiting list have already let go of the item, so this
            // is the last reference.
            delete item;
            break;
        default:
            vesk_crash(nullptr);
    }

    // The wait in vesk_event_loop_run has cleared the event bit, but only one item was handled.
    // With two items waiting, the second would be stranded unless the bit were raised again.
    CriticalSection cs;
    if (!loop->waiting_list.empty()) {
        raise_flags(loop, VeskEventLoopFlagEvent);
    }
}

// Needs no lock, because vesk_event_loop_pend_callback accepts calls only from the loop's own
// thread.
void process_pending(VeskEventLoop* loop) {
    // The head stays queued during its call, so calls it queues land behind it in this pass.
    while (PendingCall* call = loop->pending_head) {
        call->callback(call->context);
        // Read after the callback, which may have appended a call to this very node.
        loop->pending_head = call->next;
        // A tail left pointing at the deleted node would be written to by the next queued call.
        if (loop->pending_head == nullptr) {
            loop->pending_tail = nullptr;
        }
        delete call;
    }
}

void process_custom(VeskEventLoop* loop) {
    // The bits stay stored while no callback is set; installing one raises the flag again.
    if (loop->custom.callback == nullptr) {
        return;
    }
    uint32_t events;
    {
        // Reading and clearing form one step, so a bit set by an interrupt is either in this batch
        // or kept for the next. Events 0x1 and 0x4 set before the turn arrive as a single call
        // with 0x5.
        CriticalSection cs;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    // A flag raised again after its bits were taken in an earlier turn carries nothing.
    if (events != 0) {
        loop->custom.callback(events, loop->custom.context);
    }
}

VeskEventLoopLink* message_queue_get_link(void* object) {
    return vesk_message_queue_get_link(static_cast<VeskMessageQueue*>(object));
}

// In is ready when there is something to take, Out when there is room to put. The stream buffer
// and semaphore versions below follow the same rule.
bool message_queue_get_level(void* object, VeskEventLoopEvent direction) {
    auto* queue = static_cast<VeskMessageQueue*>(object);
    switch (direction) {
        case VeskEventLoopEventIn:
            return vesk_message_queue_get_count(queue) > 0;
        case VeskEventLoopEventOut:
            return vesk_message_queue_get_space(queue) > 0;
        default:
            vesk_crash(nullptr);
    }
}

VeskEventLoopLink* stream_buffer_get_link(void* object) {
    return vesk_stream_buffer_get_link(static_cast<VeskStreamBuffer*>(object));
}

bool stream_buffer_get_level(void* object, VeskEventLoopEvent direction) {
    auto* buffer = static_cast<VeskStreamBuffer*>(object);
    switch (direction) {
        case VeskEventLoopEventIn:
            // A single byte is enough, so a callback must cope with partial data.
            return vesk_stream_buffer_bytes_available(buffer) > 0;
        case VeskEventLoopEventOut:
            return vesk_stream_buffer_spaces_available(buffer) > 0;
        default:
            vesk_crash(nullptr);
    }
}

VeskEventLoopLink* semaphore_get_link(void* object) {
    return vesk_semaphore_get_link(static_cast<VeskSemaphore*>(object));
}

bool semaphore_get_level(void* object, VeskEventLoopEvent direction) {
    auto* semaphore = static_cast<VeskSemaphore*>(object);
    switch (direction) {
        case VeskEventLoopEventIn:
            return vesk_semaphore_get_count(semaphore) > 0;
        case VeskEventLoopEventOut:
            return vesk_semaphore_get_space(semaphore) > 0;
        default:
            vesk_crash(nullptr);
    }
}

}  // namespace

namespace vesk_event_loop_internal {

// Bits are ORed into the notification value, so raising one twice before the loop wakes counts
// once. Works from threads and interrupts; in the latter case a woken loop thread runs as soon as
// the interrupt allows.
void raise_flags(VeskEventLoop* loop, uint32_t flags) {
    TaskHandle_t task = task_of(loop->thread_id);
    if (vesk_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(task, kNotifyIndex, flags, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(task, kNotifyIndex, flags, eSetBits);
    }
}

void check_owner_thread(const VeskEventLoop* loop) {
    // Tested first because inside an interrupt the current thread is the interrupted one, which
    // could be the owner and pass the second check by chance.
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(vesk_thread_get_current_id() == loop->thread_id);
}

}  // namespace vesk_event_loop_internal

extern "C" {

const VeskEventLoopContract vesk_message_queue_event_loop_contract = {
    .get_link = message_queue_get_link,
    .get_level = message_queue_get_level,
};

const VeskEventLoopContract vesk_stream_buffer_event_loop_contract = {
    .get_link = stream_buffer_get_link,
    .get_level = stream_buffer_get_level,
};

const VeskEventLoopContract vesk_semaphore_event_loop_contract = {
    .get_link = semaphore_get_link,
    .get_level = semaphore_get_level,
};

// Binds the new loop to the calling thread, whose notification slot it will use.
VeskEventLoop* vesk_event_loop_alloc(void) {
    VeskThread* thread = vesk_thread_get_current();
    vesk_check(thread);

    auto* loop = new VeskEventLoop{};
    loop->thread_id = vesk_thread_get_current_id();
    loop->thread = thread;
    loop->state = VeskEventLoopStateStopped;

    // Whatever an earlier user of the slot left behind is not ours to deliver.
    uint32_t stale = 0;
    xTaskNotifyWaitIndexed(kNotifyIndex, 0xFFFFFFFFu, 0xFFFFFFFFu, &stale, 0);

    // A callback installed earlier is left alone. signal_installed records that this loop set its
    // own, so that freeing removes nothing else.
    if (vesk_thread_get_signal_callback(thread) == nullptr) {
        vesk_thread_set_signal_callback(thread, vesk_event_loop_signal_callback, loop);
        loop->signal_installed = true;
    }
    return loop;
}

void vesk_event_loop_free(VeskEventLoop* loop) {
    vesk_check(loop);
    check_owner_thread(loop);
    vesk_check(loop->state == VeskEventLoopStateStopped);

    if (loop->signal_installed &&
        vesk_thread_get_signal_callback(loop->thread) == vesk_event_loop_signal_callback) {
        vesk_thread_set_signal_callback(loop->thread, nullptr, nullptr);
    }

    // Queued timer requests are applied first, so the check below sees the timers as those
    // requests leave them.
    timer_apply_requests(loop);
    vesk_check(!timer_any_active(loop));
    {
        CriticalSection cs;
        vesk_check(loop->waiting_list.empty());
    }
    // A subscription left behind would leave its object's link pointing at a freed item.
    vesk_check(loop->tree.empty());
    loop->tree.clear();

    // Calls that never ran are dropped without being invoked; whatever their context points to is
    // not released here.
    while (PendingCall* call = loop->pending_head) {
        loop->pending_head = call->next;
        delete call;
    }
    loop->pending_tail = nullptr;

    uint32_t flags = 0;
    // Empties the slot without waiting, so leftover bits do not outlive the loop.
    xTaskNotifyWaitIndexed(kNotifyIndex, 0, 0xFFFFFFFFu, &flags, 0);
    if (flags != 0) {
        vesk_log_print_format(VeskLogLevelDebug, TAG, "Some events were not processed: 0x%lx",
                              static_cast<unsigned long>(flags));
    }
    delete loop;
}

// Returns only on the stop flag. Each turn waits, handles the raised flags, then fires at most one
// timer or, if none was due, processes ticks.
void vesk_event_loop_run(VeskEventLoop* loop) {
    vesk_check(loop);
    check_owner_thread(loop);

    tick_prepare(loop);
    loop->state = VeskEventLoopStateRunning;

    while (true) {
        uint32_t wait = timer_wait_time(loop);
        const uint32_t tick_wait = tick_wait_time(loop);
        // The nearer deadline wins: a timer due in 50 ticks and tick work due in 20 give a wait of
        // 20.
        if (tick_wait < wait) {
            wait = tick_wait;
        }

        uint32_t flags = 0;
        // Bits are cleared on exit, not on entry, so flags raised while callbacks were running end
        // the next wait at once. A timeout skips straight to the timers.
        if (xTaskNotifyWaitIndexed(kNotifyIndex, 0, VeskEventLoopFlagAll, &flags, wait) == pdTRUE) {
            // Stop takes precedence: work announced by other flags in the same wait is not done in
            // this run.
            if (flags & VeskEventLoopFlagStop) {
                loop->state = VeskEventLoopStateStopped;
                return;
            }
            if (flags & VeskEventLoopFlagEvent) {
                process_waiting_list(loop);
            }
            if (flags & VeskEventLoopFlagTimer) {
                timer_apply_requests(loop);
            }
            if (flags & VeskEventLoopFlagPending) {
                process_pending(loop);
            }
            if (flags & VeskEventLoopFlagCustom) {
                process_custom(loop);
            }
        }

        if (!timer_fire_one(loop)) {
            tick_process(loop);
        }
    }
}

// Only raises a flag, so any thread may call it and a running callback finishes first. A stop
// requested before the run starts stays pending and ends it at the first wait.
void vesk_event_loop_stop(VeskEventLoop* loop) {
    vesk_check(loop);
    raise_flags(loop, VeskEventLoopFlagStop);
}

// Turns the exit signal into a stop of the loop passed as context. Returning true reports the
// signal as handled; others are declined.
bool vesk_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    vesk_assert(context);
    if (signal == VeskSignalExit) {
        vesk_event_loop_stop(static_cast<VeskEventLoop*>(context));
        return true;
    }
    return false;
}

// The map is keyed by object, so a loop can hold one subscription per object, in one direction.
// Each link slot also takes a single item, whichever loop it belongs to.
void vesk_event_loop_object_subscribe(VeskEventLoop* loop, void* object,
                                      const VeskEventLoopContract* contract,
                                      VeskEventLoopEvent event, VeskEventLoopEventCallback callback,
                                      void* context) {
    vesk_check(loop);
    check_owner_thread(loop);
    vesk_check(object);
    vesk_check(callback);
    vesk_assert(contract);

    const VeskEventLoopEvent direction = event & VeskEventLoopEventMask;
    // Exactly one direction is accepted; In and Out together crash here.
    if (direction != VeskEventLoopEventIn && direction != VeskEventLoopEventOut) {
        vesk_crash(nullptr);
    }

    // The map is touched only on this thread; the critical section guards what interrupts and
    // other threads reach through the link.
    vesk_check(loop->tree.find(object) == loop->tree.end());
    auto* item = new VeskEventLoopItem{};
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    // Lets process_waiting_list get from a popped hook back to its item.
    item->waiting.self = item;
    loop->tree.emplace(object, item);

    VeskEventLoopLink* link = contract->get_link(object);
    vesk_assert(link);
    // Filling the slot and checking the level share one section, so data cannot arrive unnoticed
    // between the two.
    CriticalSection cs;
    VeskEventLoopItem** slot = link_slot(link, direction);
    vesk_check(*slot == nullptr);
    slot_store(slot, item);
    // Data that arrived before the subscription would otherwise wait for the next operation.
    if (!(event & VeskEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
        item_notify(item);
    }
}

void vesk_event_loop_subscribe_message_queue(VeskEventLoop* loop, VeskMessageQueue* queue,
                                             VeskEventLoopEvent event,
                                             VeskEventLoopEventCallback callback, void* context) {
    vesk_event_loop_object_subscribe(loop, queue, &vesk_message_queue_event_loop_contract, event,
                                     callback, context);
}

void vesk_event_loop_subscribe_stream_buffer(VeskEventLoop* loop, VeskStreamBuffer* buffer,
                                             VeskEventLoopEvent event,
                                             VeskEventLoopEventCallback callback, void* context) {
    vesk_event_loop_object_subscribe(loop, buffer, &vesk_stream_buffer_event_loop_contract, event,
                                     callback, context);
}

void vesk_event_loop_subscribe_semaphore(VeskEventLoop* loop, VeskSemaphore* semaphore,
                                         VeskEventLoopEvent event,
                                         VeskEventLoopEventCallback callback, void* context) {
    vesk_event_loop_object_subscribe(loop, semaphore, &vesk_semaphore_event_loop_contract, event,
                                     callback, context);
}

// The link is fetched from the object, so the object must still exist: unsubscribe first, free it
// afterwards.
void vesk_event_loop_unsubscribe(VeskEventLoop* loop, void* object) {
    vesk_check(loop);
    check_owner_thread(loop);

    auto found = loop->tree.find(object);
    vesk_check(found != loop->tree.end());
    VeskEventLoopItem* item = found->second;
    vesk_check(item->owner == loop);
    loop->tree.erase(found);

    VeskEventLoopLink* link = item->contract->get_link(object);
    bool free_now = true;
    {
        CriticalSection cs;
        VeskEventLoopItem** slot = link_slot(link, item->event & VeskEventLoopEventMask);
        vesk_check(*slot == item);
        slot_store(slot, nullptr);
        // Withdraws a notification that has not been visited yet, so the list never points at a
        // deleted item.
        if (item->waiting.linked) {
            loop->waiting_list.remove(&item->waiting);
        }
        // The item's callback is on the call stack and item_visit will read the item afterwards.
        // Clearing the owner leaves the deletion to process_waiting_list.
        if (loop->current_item == item) {
            item->owner = nullptr;
            free_now = false;
        }
    }
    // The deletion happens after the critical section, keeping the time with interrupts masked
    // short.
    if (free_now) {
        delete item;
    }
}

bool vesk_event_loop_is_subscribed(VeskEventLoop* loop, void* object) {
    vesk_check(loop);
    check_owner_thread(loop);
    return loop->tree.find(object) != loop->tree.end();
}

void vesk_event_loop_set_custom_event_callback(VeskEventLoop* loop,
                                               VeskEventLoopCustomCallback callback,
                                               void* context) {
    vesk_check(loop);
    check_owner_thread(loop);
    vesk_check(callback);
    loop->custom.callback = callback;
    loop->custom.context = context;
    CriticalSection cs;
    // Delivers events that were set before there was a callback to take them.
    if (loop->custom.events != 0) {
        raise_flags(loop, VeskEventLoopFlagCustom);
    }
}

// Has no owner check: the bits and the flag change inside a critical section, so other threads and
// interrupts can call it. Events already pending are merged, not counted.
void vesk_event_loop_set_custom_event(VeskEventLoop* loop, uint32_t events) {
    vesk_check(loop);
    CriticalSection cs;
    loop->custom.events |= events;
    raise_flags(loop, VeskEventLoopFlagCustom);
}

// Appends at the tail, so calls run in the order queued. The node belongs to the loop, which
// deletes it after the call or when the loop is freed.
void vesk_event_loop_pend_callback(VeskEventLoop* loop, VeskEventLoopPendingCallback callback,
                                   void* context) {
    vesk_check(loop);
    check_owner_thread(loop);
    vesk_check(callback);
    auto* call = new PendingCall{callback, context, nullptr};
    if (loop->pending_tail != nullptr) {
        loop->pending_tail->next = call;
    } else {
        loop->pending_head = call;
    }
    loop->pending_tail = call;
    raise_flags(loop, VeskEventLoopFlagPending);
}

// Called by the objects after an operation that may have changed their level. If both directions
// are given, In is the one served.
void vesk_event_loop_link_notify(VeskEventLoopLink* link, uint32_t event) {
    vesk_assert(link);
    const bool in = event & VeskEventLoopEventIn;
    if (!in && !(event & VeskEventLoopEventOut)) {
        vesk_crash(nullptr);
    }
    // Nobody listens: no critical section, no notification.
    if (slot_load(&link->item_in) == nullptr && slot_load(&link->item_out) == nullptr) {
        return;
    }
    CriticalSection cs;
    // The slot is read again under the lock, since the item seen by the quick test may have been
    // unsubscribed and deleted in between.
    VeskEventLoopItem* item = in ? link->item_in : link->item_out;
    if (item != nullptr) {
        item_notify(item);
    }
}

}  // extern "C"
