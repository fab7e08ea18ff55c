/*
 * A fixed-size message queue over a statically created kernel queue, whose control block and
 * message storage share one allocation with the event loop link. Calls pick the kernel's interrupt
 * or thread variant by the current context, and a successful put, get or reset then reports to the
 * link: In when a message arrived, Out when room appeared. The queue must be off its event loop
 * before it is freed, because the link lives inside the object.
 */
#include "core/message_queue.h"

#include <FreeRTOS.h>
#include <queue.h>
#include <task.h>

#include "core/check.h"
#include "core/kernel.h"
#include "sync_internal.h"

struct VeskMessageQueue {
    StaticQueue_t container;  // the kernel queue lives inside the object
    VeskEventLoopLink link;
    // msg_count * msg_size bytes of message storage follow
};

namespace {

QueueHandle_t handle_of(VeskMessageQueue* queue) {
    return reinterpret_cast<QueueHandle_t>(&queue->container);
}

}  // namespace

// The product is taken in 64 bits because 32 would wrap: 65536 messages of 65536 bytes would come
// out as 0 and pass for a tiny buffer. Here it is 4294967296, which exceeds UINT32_MAX and fails
// the check.
VeskMessageQueue* vesk_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(msg_count > 0 && msg_size > 0);
    const uint64_t storage = static_cast<uint64_t>(msg_count) * msg_size;
    vesk_check(storage <= UINT32_MAX);
    auto* queue = vesk_sync_alloc<VeskMessageQueue>(static_cast<size_t>(storage));
    // handle_of derives the handle from the address of container instead of storing it, so this
    // check confirms that the kernel's handle really is that address.
    vesk_check(xQueueCreateStatic(msg_count, msg_size, vesk_sync_storage(queue),
                                  &queue->container) == handle_of(queue));
    return queue;
}

void vesk_message_queue_free(VeskMessageQueue* queue) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(queue);
    vesk_check(vesk_sync_link_is_free(&queue->link));
    vQueueDelete(handle_of(queue));
    free(queue);
}

// In interrupt or masked context there is one attempt, and a full queue gives
// VeskStatusErrorResource. A thread retries until the message is in or the time since start is
// used up.
VeskStatus vesk_message_queue_put(VeskMessageQueue* queue, const void* msg, VeskWait timeout) {
    vesk_check(queue);
    if (vesk_kernel_is_irq_or_masked()) {
        if (msg == nullptr || timeout != 0) {
            return VeskStatusErrorParameter;
        }
        BaseType_t woken = pdFALSE;
        if (xQueueSendToBackFromISR(handle_of(queue), msg, &woken) != pdTRUE) {
            return VeskStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
        vesk_event_loop_link_notify(&queue->link, VeskEventLoopEventIn);
        return VeskStatusOk;
    }
    if (msg == nullptr) {
        return VeskStatusErrorParameter;
    }
    // The woken receiver may free the queue (a done signal): it must not run before the notify,
    // so the message goes in with the scheduler suspended. The kernel cannot block there, so a
    // full queue is waited out a tick at a time.
    const uint32_t start = vesk_get_tick();
    for (;;) {
        vTaskSuspendAll();
        // The zero block time is required while the scheduler is suspended. A receiver made ready
        // by this send gets to run at xTaskResumeAll at the earliest, after the link has been
        // notified.
        const bool sent = xQueueSendToBack(handle_of(queue), msg, 0) == pdTRUE;
        if (sent) {
            vesk_event_loop_link_notify(&queue->link, VeskEventLoopEventIn);
        }
        (void)xTaskResumeAll();
        if (sent) {
            return VeskStatusOk;
        }
        if (!vesk_sync_time_left(start, timeout)) {
            return vesk_sync_wait_failure(timeout);
        }
        // The delay sits outside the suspended section so that receivers can run and make room.
        // Since the sender polls, another sender may take a slot that was freed between two
        // attempts.
        vTaskDelay(1);
    }
}

VeskStatus vesk_message_queue_get(VeskMessageQueue* queue, void* msg, VeskWait timeout) {
    vesk_check(queue);
    if (vesk_kernel_is_irq_or_masked()) {
        if (msg == nullptr || timeout != 0) {
            return VeskStatusErrorParameter;
        }
        BaseType_t woken = pdFALSE;
        if (xQueueReceiveFromISR(handle_of(queue), msg, &woken) != pdTRUE) {
            return VeskStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else {
        if (msg == nullptr) {
            return VeskStatusErrorParameter;
        }
        // Receiving can block in the kernel for the whole timeout, unlike put, because the
        // scheduler is running here.
        if (xQueueReceive(handle_of(queue), msg, timeout) != pdTRUE) {
            return vesk_sync_wait_failure(timeout);
        }
    }
    vesk_event_loop_link_notify(&queue->link, VeskEventLoopEventOut);
    return VeskStatusOk;
}

uint32_t vesk_message_queue_get_count(VeskMessageQueue* queue) {
    vesk_check(queue);
    if (vesk_kernel_is_irq_or_masked()) {
        return static_cast<uint32_t>(uxQueueMessagesWaitingFromISR(handle_of(queue)));
    }
    return static_cast<uint32_t>(uxQueueMessagesWaiting(handle_of(queue)));
}

uint32_t vesk_message_queue_get_space(VeskMessageQueue* queue) {
    vesk_check(queue);
    return static_cast<uint32_t>(uxQueueSpacesAvailable(handle_of(queue)));
}

// Discarding messages makes room, hence the Out event. It is sent even when the queue was already
// empty.
VeskStatus vesk_message_queue_reset(VeskMessageQueue* queue) {
    vesk_check(queue);
    if (vesk_kernel_is_irq_or_masked()) {
        return VeskStatusErrorISR;
    }
    xQueueReset(handle_of(queue));
    vesk_event_loop_link_notify(&queue->link, VeskEventLoopEventOut);
    return VeskStatusOk;
}

VeskEventLoopLink* vesk_message_queue_get_link(VeskMessageQueue* queue) {
    vesk_check(queue);
    return &queue->link;
}
