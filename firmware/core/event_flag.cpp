/*
 * Wraps a FreeRTOS event group and reports its changes to a subscribed event loop. Setting and
 * clearing choose the thread or the interrupt form of the kernel call inside a critical section,
 * then notify the link: In when requested bits are set, Out when they are cleared. Waiting blocks
 * in the kernel outside any critical section and turns an unmet condition into an error value.
 */
#include "core/event_flag.h"

#include <FreeRTOS.h>
#include <event_groups.h>

#include "core/check.h"
#include "core/critical.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "sync_internal.h"

struct VeskEventFlag {
    StaticEventGroup_t container;  // the kernel event group lives inside the object
    VeskEventLoopLink link;
};

namespace {

// For a statically created group the kernel's handle is the address of its storage;
// vesk_event_flag_alloc checks that this holds.
EventGroupHandle_t handle_of(VeskEventFlag* event_flag) {
    return reinterpret_cast<EventGroupHandle_t>(&event_flag->container);
}

// A real result, not one of the VeskFlagError values, that contains one of the flags.
bool touches(uint32_t result, uint32_t flags) {
    return (result & VeskFlagError) == 0 && (result & flags) != 0;
}

}  // namespace

VeskEventFlag* vesk_event_flag_alloc(void) {
    vesk_check(!vesk_sync_in_interrupt_handler());
    auto* event_flag = vesk_sync_alloc<VeskEventFlag>();
    vesk_check(xEventGroupCreateStatic(&event_flag->container) == handle_of(event_flag));
    return event_flag;
}

void vesk_event_flag_free(VeskEventFlag* event_flag) {
    vesk_check(!vesk_sync_in_interrupt_handler());
    vesk_check(event_flag);
    // A loop still subscribed would keep an item pointing at freed memory.
    vesk_check(vesk_sync_link_is_free(&event_flag->link));
    vEventGroupDelete(handle_of(event_flag));
    free(event_flag);
}

uint32_t vesk_event_flag_set(VeskEventFlag* event_flag, uint32_t flags) {
    vesk_check(event_flag);
    vesk_check((flags & VESK_EVENT_FLAG_INVALID_BITS) == 0);
    uint32_t result;
    __VeskCriticalInfo critical = __vesk_critical_enter();
    if (vesk_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        // The interrupt form only queues the work for the timer task, so success means queued, not
        // yet set. It fails when that queue is full.
        if (xEventGroupSetBitsFromISR(handle_of(event_flag), flags, &woken) == pdPASS) {
            result = flags;
            portYIELD_FROM_ISR(woken);
        } else {
            result = VeskFlagErrorResource;
        }
    } else {
        // A waiter released by this call may already have cleared its bits: setting 0x1 can return
        // 0x0, and then no In notification is sent.
        result = xEventGroupSetBits(handle_of(event_flag), flags);
    }
    // Still inside: a woken waiter may free the object (an api lock does) once we leave.
    if (touches(result, flags)) {
        vesk_event_loop_link_notify(&event_flag->link, VeskEventLoopEventIn);
    }
    __vesk_critical_exit(critical);
    return result;
}

uint32_t vesk_event_flag_clear(VeskEventFlag* event_flag, uint32_t flags) {
    vesk_check(event_flag);
    vesk_check((flags & VESK_EVENT_FLAG_INVALID_BITS) == 0);
    uint32_t result;
    __VeskCriticalInfo critical = __vesk_critical_enter();
    if (vesk_kernel_is_irq_or_masked()) {
        // The interrupt form of clear does not return the old bits, so they are read first. With
        // 0x3 set, clearing 0x1 notifies Out, while clearing 0x4 does not.
        result = xEventGroupGetBitsFromISR(handle_of(event_flag));
        if (xEventGroupClearBitsFromISR(handle_of(event_flag), flags) != pdPASS) {
            result = VeskFlagErrorResource;
        }
    } else {
        result = xEventGroupClearBits(handle_of(event_flag), flags);
    }
    if (touches(result, flags)) {
        vesk_event_loop_link_notify(&event_flag->link, VeskEventLoopEventOut);
    }
    __vesk_critical_exit(critical);
    return result;
}

uint32_t vesk_event_flag_wait(VeskEventFlag* event_flag, uint32_t flags, uint32_t options,
                              VeskWait timeout) {
    vesk_check(!vesk_sync_in_interrupt_handler());
    vesk_check(event_flag);
    vesk_check((flags & VESK_EVENT_FLAG_INVALID_BITS) == 0);
    const BaseType_t clear = (options & VeskFlagNoClear) ? pdFALSE : pdTRUE;
    const BaseType_t all = (options & VeskFlagWaitAll) ? pdTRUE : pdFALSE;
    const uint32_t seen = xEventGroupWaitBits(handle_of(event_flag), flags, clear, all, timeout);
    // The kernel also returns the current bits on a timeout, so the condition is tested again. For
    // flags 0x3 and seen 0x1, waiting for any succeeds and waiting for all fails.
    const bool met = all ? (seen & flags) == flags : (seen & flags) != 0;
    if (!met) {
        return timeout == 0 ? VeskFlagErrorResource : VeskFlagErrorTimeout;
    }
    vesk_event_loop_link_notify(&event_flag->link, VeskEventLoopEventOut);
    return seen;
}
