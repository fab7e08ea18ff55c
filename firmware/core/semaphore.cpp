/*
 * A binary or counting semaphore on a statically created kernel semaphore, kept in one object with
 * an event loop link. Calls choose the kernel's interrupt or thread variant by context; a
 * successful acquire then reports Out to the link and a successful release reports In. The link
 * must be unsubscribed before the semaphore is freed.
 */
#include "core/semaphore.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include "core/check.h"
#include "core/kernel.h"
#include "sync_internal.h"

struct VeskSemaphore {
    StaticSemaphore_t container;  // the kernel semaphore lives inside the object
    VeskEventLoopLink link;
};

namespace {

SemaphoreHandle_t handle_of(VeskSemaphore* semaphore) {
    return reinterpret_cast<SemaphoreHandle_t>(&semaphore->container);
}

}  // namespace

VeskSemaphore* vesk_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    vesk_check(!vesk_sync_in_interrupt_handler());
    vesk_check(max_count > 0);
    vesk_check(initial_count <= max_count);
    auto* semaphore = vesk_sync_alloc<VeskSemaphore>();
    SemaphoreHandle_t handle;
    if (max_count == 1) {
        handle = xSemaphoreCreateBinaryStatic(&semaphore->container);
        vesk_check(handle == handle_of(semaphore));
        // The kernel creates a binary semaphore empty, so an initial count of 1 has to be given by
        // hand. Nobody else has the pointer yet, so the give finds it empty and must succeed. The
        // counting variant takes its initial count directly.
        if (initial_count == 1) {
            vesk_check(xSemaphoreGive(handle) == pdTRUE);
        }
    } else {
        handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
        vesk_check(handle == handle_of(semaphore));
    }
    return semaphore;
}

void vesk_semaphore_free(VeskSemaphore* semaphore) {
    vesk_check(!vesk_sync_in_interrupt_handler());
    vesk_check(semaphore);
    // The link is part of the memory about to be freed, so an event loop that is still subscribed
    // would be left pointing into it.
    vesk_check(vesk_sync_link_is_free(&semaphore->link));
    vSemaphoreDelete(handle_of(semaphore));
    free(semaphore);
}

// A caller that cannot block must pass timeout 0 and gets VeskStatusErrorResource when the count
// is zero. On a thread the kernel does the waiting, and vesk_sync_wait_failure turns the timeout
// into the status.
VeskStatus vesk_semaphore_acquire(VeskSemaphore* semaphore, VeskWait timeout) {
    vesk_check(semaphore);
    if (vesk_kernel_is_irq_or_masked()) {
        if (timeout != 0) {
            return VeskStatusErrorParameter;
        }
        BaseType_t woken = pdFALSE;
        if (xSemaphoreTakeFromISR(handle_of(semaphore), &woken) != pdTRUE) {
            return VeskStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else if (xSemaphoreTake(handle_of(semaphore), timeout) != pdTRUE) {
        return vesk_sync_wait_failure(timeout);
    }
    vesk_event_loop_link_notify(&semaphore->link, VeskEventLoopEventOut);
    return VeskStatusOk;
}

VeskStatus vesk_semaphore_release(VeskSemaphore* semaphore) {
    vesk_check(semaphore);
    if (vesk_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        // The give fails when the count is at its maximum: with a maximum of 3 and a count of 3,
        // the caller gets VeskStatusErrorResource and the link hears nothing.
        if (xSemaphoreGiveFromISR(handle_of(semaphore), &woken) != pdTRUE) {
            return VeskStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
        vesk_event_loop_link_notify(&semaphore->link, VeskEventLoopEventIn);
        return VeskStatusOk;
    }
    // The woken waiter may free the semaphore (a done signal): it must not run before the notify.
    vTaskSuspendAll();
    // Giving does not block, so it is allowed while the scheduler is suspended. A waiter becomes
    // ready here but cannot run before xTaskResumeAll.
    const bool given = xSemaphoreGive(handle_of(semaphore)) == pdTRUE;
    if (given) {
        vesk_event_loop_link_notify(&semaphore->link, VeskEventLoopEventIn);
    }
    (void)xTaskResumeAll();
    return given ? VeskStatusOk : VeskStatusErrorResource;
}

uint32_t vesk_semaphore_get_count(VeskSemaphore* semaphore) {
    vesk_check(semaphore);
    if (vesk_kernel_is_irq_or_masked()) {
        return static_cast<uint32_t>(uxSemaphoreGetCountFromISR(handle_of(semaphore)));
    }
    return static_cast<uint32_t>(uxSemaphoreGetCount(handle_of(semaphore)));
}

// A kernel semaphore is a queue of empty items whose length is the maximum and whose fill is the
// count. Its free spaces are therefore the difference: a maximum of 5 with a count of 2 gives 3.
uint32_t vesk_semaphore_get_space(VeskSemaphore* semaphore) {
    vesk_check(semaphore);
    return static_cast<uint32_t>(uxQueueSpacesAvailable(handle_of(semaphore)));
}

VeskEventLoopLink* vesk_semaphore_get_link(VeskSemaphore* semaphore) {
    vesk_check(semaphore);
    return &semaphore->link;
}
