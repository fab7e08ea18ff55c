#include "core/event_loop_timer.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/event_loop_i.h"
#include "core/kernel.h"

using namespace vesk_event_loop_internal;

struct VeskEventLoopTimer {
    VeskEventLoop* owner;  // owning loop
    VeskEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;       // ticks, of the current run
    uint32_t start_time;     // tick at which the current period began
    uint32_t next_interval;  // ticks, given to the last start request
    ListHook list_hook;      // membership in the owner's active list
    ListHook queue_hook;     // membership in the owner's request queue
    uint8_t request;         // VeskEventLoopTimerRequest still to apply
    bool active;             // in the active list, as applied by the loop
    bool periodic;
};

namespace {

class CriticalSection {
  public:
    CriticalSection() : info_(__vesk_critical_enter()) {}
    ~CriticalSection() { __vesk_critical_exit(info_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

  private:
    __VeskCriticalInfo info_;
};

VeskEventLoopTimer* timer_of(ListHook* hook) {
    return hook->get<VeskEventLoopTimer>();
}

uint32_t remaining(const VeskEventLoopTimer* timer, uint32_t now) {
    const uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

// Behind every timer due no later than this one: equal remaining times fire in insertion order.
void insert_active(VeskEventLoop* loop, VeskEventLoopTimer* timer) {
    const uint32_t now = vesk_get_tick();
    CriticalSection cs;
    const uint32_t r = remaining(timer, now);
    ListHook* at = loop->timer_list.tail;
    while (at != nullptr && remaining(timer_of(at), now) > r) {
        at = at->prev;
    }
    if (at != nullptr) {
        loop->timer_list.insert_after(at, &timer->list_hook);
    } else {
        loop->timer_list.push_front(&timer->list_hook);
    }
}

void remove_active(VeskEventLoop* loop, VeskEventLoopTimer* timer) {
    CriticalSection cs;
    loop->timer_list.remove(&timer->list_hook);
}

void check_timer(const VeskEventLoopTimer* timer) {
    vesk_check(timer);
    check_owner_thread(timer->owner);
}

// Only the latest request counts; nothing may follow a free.
void queue_request(VeskEventLoopTimer* timer, VeskEventLoopTimerRequest request) {
    VeskEventLoop* loop = timer->owner;
    if (timer->request != VeskEventLoopTimerRequestNone) {
        vesk_check(timer->request != VeskEventLoopTimerRequestFree);
        loop->timer_queue.remove(&timer->queue_hook);
    }
    timer->request = request;
    loop->timer_queue.push_back(&timer->queue_hook);
    raise_flags(loop, VeskEventLoopFlagTimer);
}

}  // namespace

namespace vesk_event_loop_internal {

void timer_apply_requests(VeskEventLoop* loop) {
    while (ListHook* hook = loop->timer_queue.pop_front()) {
        VeskEventLoopTimer* timer = timer_of(hook);
        if (timer->active) {
            remove_active(loop, timer);
        }
        switch (timer->request) {
            case VeskEventLoopTimerRequestStart:
                timer->active = true;
                timer->interval = timer->next_interval;
                timer->start_time = vesk_get_tick();
                timer->request = VeskEventLoopTimerRequestNone;
                insert_active(loop, timer);
                break;
            case VeskEventLoopTimerRequestStop:
                timer->active = false;
                timer->request = VeskEventLoopTimerRequestNone;
                break;
            case VeskEventLoopTimerRequestFree:
                delete timer;
                break;
            default:
                vesk_crash(nullptr);
        }
    }
}

uint32_t timer_wait_time(VeskEventLoop* loop) {
    ListHook* first = loop->timer_list.head;
    if (first == nullptr) {
        return kWaitForever;
    }
    return remaining(timer_of(first), vesk_get_tick());
}

bool timer_fire_one(VeskEventLoop* loop) {
    ListHook* first = loop->timer_list.head;
    if (first == nullptr) {
        return false;
    }
    VeskEventLoopTimer* timer = timer_of(first);
    const uint32_t now = vesk_get_tick();
    if (remaining(timer, now) != 0) {
        return false;
    }
    // Its stop or free is applied at a later turn; firing now would outlive the request.
    if (timer->request == VeskEventLoopTimerRequestStop ||
        timer->request == VeskEventLoopTimerRequestFree) {
        return false;
    }

    remove_active(loop, timer);
    if (timer->periodic) {
        // Skip missed periods rather than fire them in a burst, and stay on the first grid.
        if (timer->interval != 0) {
            timer->start_time += (now - timer->start_time) / timer->interval * timer->interval;
        } else {
            timer->start_time = now;
        }
        insert_active(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

bool timer_any_active(VeskEventLoop* loop) {
    return !loop->timer_list.empty();
}

}  // namespace vesk_event_loop_internal

extern "C" {

VeskEventLoopTimer* vesk_event_loop_timer_alloc(VeskEventLoop* loop,
                                                VeskEventLoopTimerCallback callback,
                                                VeskEventLoopTimerType type, void* context) {
    vesk_check(loop);
    check_owner_thread(loop);
    vesk_check(callback);
    vesk_check(static_cast<uint32_t>(type) <= VeskEventLoopTimerTypePeriodic);
    auto* timer = new VeskEventLoopTimer{};
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == VeskEventLoopTimerTypePeriodic;
    timer->request = VeskEventLoopTimerRequestNone;
    timer->list_hook.self = timer;
    timer->queue_hook.self = timer;
    return timer;
}

void vesk_event_loop_timer_free(VeskEventLoopTimer* timer) {
    check_timer(timer);
    queue_request(timer, VeskEventLoopTimerRequestFree);
}

void vesk_event_loop_timer_start(VeskEventLoopTimer* timer, uint32_t interval) {
    check_timer(timer);
    // Checked before next_interval changes: a freed timer is not touched.
    vesk_check(timer->request != VeskEventLoopTimerRequestFree);
    timer->next_interval = interval;
    queue_request(timer, VeskEventLoopTimerRequestStart);
}

void vesk_event_loop_timer_stop(VeskEventLoopTimer* timer) {
    check_timer(timer);
    queue_request(timer, VeskEventLoopTimerRequestStop);
}

bool vesk_event_loop_timer_is_running(VeskEventLoopTimer* timer) {
    check_timer(timer);
    return timer->active;
}

}  // extern "C"
