#include "core/timer.h"

#include <FreeRTOS.h>
#include <timers.h>

#include "core/check.h"
#include "core/event_flag.h"
#include "core/kernel.h"
#include "sync_internal.h"

struct VeskTimer {
    StaticTimer_t container;  // the kernel timer lives inside the object
    VeskTimerCallback cb_func;
    void* cb_context;
};

namespace {

TimerHandle_t handle_of(VeskTimer* timer) {
    return reinterpret_cast<TimerHandle_t>(&timer->container);
}

// The kernel timer's identity is the VeskTimer itself.
void timer_callback(TimerHandle_t handle) {
    auto* timer = static_cast<VeskTimer*>(pvTimerGetTimerID(handle));
    vesk_check(timer);
    timer->cb_func(timer->cb_context);
}

constexpr uint32_t FLUSH_DONE = 1;

void flush_callback(void* context, uint32_t) {
    vesk_event_flag_set(static_cast<VeskEventFlag*>(context), FLUSH_DONE);
}

}  // namespace

VeskTimer* vesk_timer_alloc(VeskTimerCallback callback, VeskTimerType type, void* context) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(callback);
    auto* timer = vesk_sync_alloc<VeskTimer>();
    timer->cb_func = callback;
    timer->cb_context = context;
    // The kernel wants a period above 0 even for a stopped timer; start sets the real one.
    const UBaseType_t reload = (type == VeskTimerTypePeriodic) ? pdTRUE : pdFALSE;
    vesk_check(xTimerCreateStatic(nullptr, 1, reload, timer, timer_callback, &timer->container) ==
               handle_of(timer));
    return timer;
}

void vesk_timer_free(VeskTimer* timer) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(timer);
    vesk_check(xTimerDelete(handle_of(timer), portMAX_DELAY) == pdPASS);
    // The memory holds the kernel timer: it may go only once the timer task has let go of it.
    vesk_timer_flush();
    free(timer);
}

VeskStatus vesk_timer_start(VeskTimer* timer, uint32_t ticks) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(timer);
    vesk_check(ticks != VeskWaitForever);
    // Changing the period also (re)starts the timer from now.
    if (xTimerChangePeriod(handle_of(timer), ticks, 0) != pdPASS) {
        return VeskStatusErrorResource;
    }
    return VeskStatusOk;
}

VeskStatus vesk_timer_stop(VeskTimer* timer) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(timer);
    vesk_check(xTimerStop(handle_of(timer), portMAX_DELAY) == pdPASS);
    return VeskStatusOk;
}

void vesk_timer_flush(void) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    VeskEventFlag* done = vesk_event_flag_alloc();
    vesk_check(xTimerPendFunctionCall(flush_callback, done, 0, portMAX_DELAY) == pdPASS);
    vesk_check(vesk_event_flag_wait(done, FLUSH_DONE, VeskFlagWaitAny, VeskWaitForever) ==
               FLUSH_DONE);
    vesk_event_flag_free(done);
}
