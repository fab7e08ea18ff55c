/*
 * A mutex, plain or recursive, built on a statically created kernel mutex that shares its object
 * with an event loop link. A successful acquire reports Out to the link and a successful release
 * reports In, so a loop can follow its availability. Acquire and release refuse to run in an
 * interrupt handler, while the owner query picks a kernel call that suits the context.
 */
#include "core/mutex.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "sync_internal.h"

struct VeskMutex {
    StaticSemaphore_t container;  // the kernel mutex lives inside the object
    VeskEventLoopLink link;
};

namespace {

SemaphoreHandle_t handle_of(VeskMutex* mutex) {
    return reinterpret_cast<SemaphoreHandle_t>(&mutex->container);
}

// The kind is not stored in VeskMutex but read back from the kernel object, which needs the
// kernel's trace facility to be configured in. Acquire and release both ask here, so they agree on
// which pair of kernel calls to use.
bool is_recursive(VeskMutex* mutex) {
    return ucQueueGetQueueType(handle_of(mutex)) == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

}  // namespace

VeskMutex* vesk_mutex_alloc(VeskMutexType type) {
    vesk_check(!vesk_sync_in_interrupt_handler());
    auto* mutex = vesk_sync_alloc<VeskMutex>();
    SemaphoreHandle_t handle = nullptr;
    if (type == VeskMutexTypeNormal) {
        handle = xSemaphoreCreateMutexStatic(&mutex->container);
    } else if (type == VeskMutexTypeRecursive) {
        handle = xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    } else {
        // A type outside the two enum values is a crash, so no half-built mutex is handed out.
        vesk_crash(nullptr);
    }
    vesk_check(handle == handle_of(mutex));
    return mutex;
}

void vesk_mutex_free(VeskMutex* mutex) {
    vesk_check(!vesk_sync_in_interrupt_handler());
    vesk_check(mutex);
    vesk_check(vesk_sync_link_is_free(&mutex->link));
    vSemaphoreDelete(handle_of(mutex));
    free(mutex);
}

VeskStatus vesk_mutex_acquire(VeskMutex* mutex, VeskWait timeout) {
    vesk_check(mutex);
    if (vesk_sync_in_interrupt_handler()) {
        return VeskStatusErrorISR;
    }
    // A recursive mutex must go through the recursive calls, which count nested takes by the
    // owner. The plain take would make the owner wait for itself.
    BaseType_t taken = is_recursive(mutex) ? xSemaphoreTakeRecursive(handle_of(mutex), timeout)
                                           : xSemaphoreTake(handle_of(mutex), timeout);
    if (taken != pdTRUE) {
        return vesk_sync_wait_failure(timeout);
    }
    vesk_event_loop_link_notify(&mutex->link, VeskEventLoopEventOut);
    return VeskStatusOk;
}

VeskStatus vesk_mutex_release(VeskMutex* mutex) {
    vesk_check(mutex);
    if (vesk_sync_in_interrupt_handler()) {
        return VeskStatusErrorISR;
    }
    // The next owner may free the mutex once it has it: it must not run before the notify.
    vTaskSuspendAll();
    // For a recursive mutex a nested release also counts as given: after two takes, the first
    // release leaves the mutex held and still notifies the link.
    const bool given = (is_recursive(mutex) ? xSemaphoreGiveRecursive(handle_of(mutex))
                                            : xSemaphoreGive(handle_of(mutex))) == pdTRUE;
    if (given) {
        vesk_event_loop_link_notify(&mutex->link, VeskEventLoopEventIn);
    }
    (void)xTaskResumeAll();
    return given ? VeskStatusOk : VeskStatusErrorResource;
}

// The answer is a snapshot. Unless the caller is the owner, it may be outdated by the time it is
// used.
VeskThreadId vesk_mutex_get_owner(VeskMutex* mutex) {
    vesk_check(mutex);
    TaskHandle_t owner = vesk_kernel_is_irq_or_masked()
                             ? xSemaphoreGetMutexHolderFromISR(handle_of(mutex))
                             : xSemaphoreGetMutexHolder(handle_of(mutex));
    return static_cast<VeskThreadId>(owner);
}
