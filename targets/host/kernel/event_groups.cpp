// Event groups. Setting from an interrupt is a deferred call to the timer task, as in FreeRTOS, so
// that the walk over waiting tasks never runs in interrupt context.
#include <new>

#include "event_groups.h"
#include "kernel_private.h"

namespace vesk_kernel {
namespace {

// Marks a live group: create writes it, vEventGroupDelete zeroes it and impl asserts on it.
constexpr uint32_t kGroupMagic = 0x45564752u;
// The top byte of a 32-bit group is reserved, as in FreeRTOS.
constexpr EventBits_t kUsableBits = 0x00FFFFFFu;

// Built in place inside the caller's StaticEventGroup_t, so the handle is simply that buffer's
// address and the buffer must outlive the group.
struct GroupImpl {
    uint32_t magic;
    bool dynamic;      // the StaticEventGroup_t came from pvPortMalloc
    EventBits_t bits;  // the group's value
    WaitList waiters;  // each Waiter carries what it waits for
};
static_assert(sizeof(GroupImpl) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");

GroupImpl* impl(EventGroupHandle_t handle) {
    auto* g = reinterpret_cast<GroupImpl*>(handle);
    configASSERT(g != nullptr && g->magic == kGroupMagic);
    return g;
}

// With value 0x5 and wanted 0x6, the common bit 0x4 is enough for any but not for all. A wanted of
// 0 would be met at once for all and never for any, which is why the public wait functions assert
// that it is nonzero.
bool satisfied(EventBits_t value, EventBits_t wanted, bool all) {
    return all ? (value & wanted) == wanted : (value & wanted) != 0;
}

GroupImpl* create(StaticEventGroup_t* buffer) {
    configASSERT(buffer != nullptr);
    // The empty braces zero the flag and the bits, so a group counts as static until
    // xEventGroupCreate sets dynamic.
    auto* g = new (buffer) GroupImpl{};
    g->magic = kGroupMagic;
    return g;
}

// Under the core lock: sets bits, releases every waiter they satisfy and applies their clears.
EventBits_t set_bits(GroupImpl* g, EventBits_t bits) {
    g->bits |= bits;
    // Clears are collected and applied after the walk, so one waiter's clear cannot hide a bit
    // from the next. If two waiters want 0x1 with clearing, setting 0x1 releases both with result
    // 0x1, and the function then returns 0.
    EventBits_t to_clear = 0;
    for (Waiter* w = g->waiters.head; w; w = w->next) {
        // A released waiter stays listed until its own task removes it. Skipping it keeps a later
        // set from overwriting its result or clearing its bits a second time.
        if (!w->released && satisfied(g->bits, w->bits, w->wait_all)) {
            w->released = true;
            w->result = g->bits;
            if (w->clear_on_exit) {
                to_clear |= w->bits;
            }
            signal(*w);
        }
    }
    g->bits &= ~to_clear;
    return g->bits;
}

// Runs with the core lock held by the caller. The return value alone does not signal success: with
// ticks 0, or after a time-out, it is the current value, and the caller has to test its bits. When
// the wait is satisfied, it is the value from before any clearing.
EventBits_t wait_bits(GroupImpl* g, EventBits_t bits, bool clear_on_exit, bool all,
                      TickType_t ticks) {
    if (satisfied(g->bits, bits, all)) {
        const EventBits_t value = g->bits;
        if (clear_on_exit) {
            g->bits &= ~bits;
        }
        return value;
    }
    if (ticks == 0) {
        return g->bits;
    }
    TaskHost* me = self();
    configASSERT(me != nullptr);
    // This record belongs to the task and is reused for each wait, so every field is written
    // before it joins the list. A stale released flag would make set_bits pass it over and end the
    // wait at once.
    Waiter& w = me->waiter;
    w.bits = bits;
    w.wait_all = all;
    w.clear_on_exit = clear_on_exit;
    w.released = false;
    w.result = 0;
    // The waiter joins the list itself so that set_bits sees what it waits for.
    list_append(g->waiters, w);
    // The condition is the flag, not the bits, because set_bits may already have cleared the bits
    // by the time this task runs.
    const bool released = block_until(nullptr, ticks, [&w] { return w.released; });
    // Needed after a time-out as well as a release. It also runs on a waiter that
    // vEventGroupDelete has already unlinked.
    list_remove(w);
    // This path reads only the waiter, never g, since a release by vEventGroupDelete may mean the
    // group's memory has been freed.
    if (released) {
        return w.result;
    }
    // Timed out: the bits may have arrived in the same tick.
    const EventBits_t value = g->bits;
    // Bits are cleared only if the wait was met after all; a plain time-out leaves the group as it
    // was.
    if (satisfied(value, bits, all) && clear_on_exit) {
        g->bits &= ~bits;
    }
    return value;
}

}  // namespace
}  // namespace vesk_kernel

using namespace vesk_kernel;

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* buffer) {
    return reinterpret_cast<EventGroupHandle_t>(create(buffer));
}

EventGroupHandle_t xEventGroupCreate(void) {
    auto* buffer = static_cast<StaticEventGroup_t*>(pvPortMalloc(sizeof(StaticEventGroup_t)));
    if (buffer == nullptr) {
        return nullptr;
    }
    GroupImpl* g = create(buffer);
    g->dynamic = true;
    return reinterpret_cast<EventGroupHandle_t>(g);
}

// Waiters are released and unlinked and the magic is zeroed under the lock; the memory goes back
// only after that. The dynamic flag is copied out first because it lives in that memory. A static
// buffer is left to its owner.
void vEventGroupDelete(EventGroupHandle_t group) {
    bool dynamic;
    {
        Lock lock;
        GroupImpl* g = impl(group);
        // Waiting tasks are released with value 0.
        for (Waiter* w = g->waiters.head; w; w = w->next) {
            w->released = true;
            w->result = 0;
            signal(*w);
        }
        // Kept apart from the walk above, which still needs the next links.
        while (g->waiters.head) {
            list_remove(*g->waiters.head);
        }
        g->magic = 0;
        dynamic = g->dynamic;
    }
    if (dynamic) {
        vPortFree(group);
    }
}

// The result can lack bits that were just set, when a released waiter asked for them to be
// cleared.
EventBits_t xEventGroupSetBits(EventGroupHandle_t group, EventBits_t bits) {
    configASSERT((bits & ~kUsableBits) == 0);
    Lock lock;
    return set_bits(impl(group), bits);
}

// Clearing releases nobody, and bits of 0 changes nothing, which lets xEventGroupGetBits use this
// as a plain read.
EventBits_t xEventGroupClearBits(EventGroupHandle_t group, EventBits_t bits) {
    configASSERT((bits & ~kUsableBits) == 0);
    Lock lock;
    GroupImpl* g = impl(group);
    const EventBits_t before = g->bits;
    g->bits &= ~bits;
    return before;
}

void vEventGroupSetBitsCallback(void* group, uint32_t bits) {
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), bits);
}

void vEventGroupClearBitsCallback(void* group, uint32_t bits) {
    xEventGroupClearBits(static_cast<EventGroupHandle_t>(group), bits);
}

// Success means the request was queued, not that the bits are set yet. The handle is checked here
// and again when the callback runs, so the group must still exist by then.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t group, EventBits_t bits,
                                     BaseType_t* higher_priority_task_woken) {
    configASSERT((bits & ~kUsableBits) == 0);
    impl(group);
    return xTimerPendFunctionCallFromISR(vEventGroupSetBitsCallback, group, bits,
                                         higher_priority_task_woken);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t group, EventBits_t bits) {
    configASSERT((bits & ~kUsableBits) == 0);
    impl(group);
    return xTimerPendFunctionCallFromISR(vEventGroupClearBitsCallback, group, bits, nullptr);
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t group, EventBits_t bits,
                                BaseType_t clear_on_exit, BaseType_t wait_for_all,
                                TickType_t ticks) {
    configASSERT(bits != 0 && (bits & ~kUsableBits) == 0);
    Lock lock;
    return wait_bits(impl(group), bits, clear_on_exit != pdFALSE, wait_for_all != pdFALSE, ticks);
}

EventBits_t xEventGroupSync(EventGroupHandle_t group, EventBits_t set, EventBits_t wait,
                            TickType_t ticks) {
    configASSERT(wait != 0 && ((set | wait) & ~kUsableBits) == 0);
    Lock lock;
    GroupImpl* g = impl(group);
    set_bits(g, set);
    return wait_bits(g, wait, true, true, ticks);
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t group) {
    Lock lock;
    return impl(group)->bits;
}

}  // extern "C"
