#include "core/stream_buffer.h"

#include <FreeRTOS.h>
#include <stream_buffer.h>  // the kernel's, not core/stream_buffer.h
#include <task.h>

#include "core/check.h"
#include "core/kernel.h"
#include "sync_internal.h"

struct VeskStreamBuffer {
    StaticStreamBuffer_t container;  // the kernel stream buffer lives inside the object
    VeskEventLoopLink link;
    size_t size;           // capacity in bytes
    size_t trigger_level;  // bytes that make the buffer worth a reader's visit
    // size + 1 bytes of storage follow: the kernel keeps one byte free to tell full from empty
};

namespace {

StreamBufferHandle_t handle_of(VeskStreamBuffer* buffer) {
    return reinterpret_cast<StreamBufferHandle_t>(&buffer->container);
}

// A reader is worth waking once the trigger level is reached.
void notify_if_triggered(VeskStreamBuffer* buffer, size_t sent) {
    if (sent > 0 && xStreamBufferBytesAvailable(handle_of(buffer)) >= buffer->trigger_level) {
        vesk_event_loop_link_notify(&buffer->link, VeskEventLoopEventIn);
    }
}

}  // namespace

VeskStreamBuffer* vesk_stream_buffer_alloc(size_t size, size_t trigger_level) {
    vesk_check(size > 0);
    auto* buffer = vesk_sync_alloc<VeskStreamBuffer>(size + 1);
    buffer->size = size;
    buffer->trigger_level = trigger_level;
    vesk_check(xStreamBufferCreateStatic(size, trigger_level, vesk_sync_storage(buffer),
                                         &buffer->container) == handle_of(buffer));
    return buffer;
}

void vesk_stream_buffer_free(VeskStreamBuffer* buffer) {
    vesk_check(buffer);
    vesk_check(vesk_sync_link_is_free(&buffer->link));
    vStreamBufferDelete(handle_of(buffer));
    free(buffer);
}

size_t vesk_stream_buffer_send(VeskStreamBuffer* buffer, const void* data, size_t length,
                               VeskWait timeout) {
    vesk_check(buffer);
    if (vesk_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        const size_t sent = xStreamBufferSendFromISR(handle_of(buffer), data, length, &woken);
        portYIELD_FROM_ISR(woken);
        notify_if_triggered(buffer, sent);
        return sent;
    }
    // The woken reader may free the buffer: it must not run before the notify, so the bytes go in
    // with the scheduler suspended. As the kernel would, this waits for room for all of them (or
    // as much as the buffer holds) and on time-out writes what fits; the kernel cannot block with
    // the scheduler suspended, so the wait goes a tick at a time.
    const size_t wanted = length < buffer->size ? length : buffer->size;
    const uint32_t start = vesk_get_tick();
    for (;;) {
        vTaskSuspendAll();
        const bool last = timeout == 0 || !vesk_sync_time_left(start, timeout);
        size_t sent = 0;
        const bool room = xStreamBufferSpacesAvailable(handle_of(buffer)) >= wanted;
        if (room || last) {
            sent = xStreamBufferSend(handle_of(buffer), data, length, 0);
            notify_if_triggered(buffer, sent);
        }
        (void)xTaskResumeAll();
        if (room || last) {
            return sent;
        }
        vTaskDelay(1);
    }
}

size_t vesk_stream_buffer_receive(VeskStreamBuffer* buffer, void* data, size_t length,
                                  VeskWait timeout) {
    vesk_check(buffer);
    size_t received;
    if (vesk_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        received = xStreamBufferReceiveFromISR(handle_of(buffer), data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        received = xStreamBufferReceive(handle_of(buffer), data, length, timeout);
    }
    if (received > 0) {
        vesk_event_loop_link_notify(&buffer->link, VeskEventLoopEventOut);
    }
    return received;
}

size_t vesk_stream_buffer_bytes_available(VeskStreamBuffer* buffer) {
    vesk_check(buffer);
    return xStreamBufferBytesAvailable(handle_of(buffer));
}

size_t vesk_stream_buffer_spaces_available(VeskStreamBuffer* buffer) {
    vesk_check(buffer);
    return xStreamBufferSpacesAvailable(handle_of(buffer));
}

VeskStatus vesk_stream_buffer_reset(VeskStreamBuffer* buffer) {
    vesk_check(buffer);
    if (xStreamBufferReset(handle_of(buffer)) != pdPASS) {
        return VeskStatusError;
    }
    vesk_event_loop_link_notify(&buffer->link, VeskEventLoopEventOut);
    return VeskStatusOk;
}

VeskEventLoopLink* vesk_stream_buffer_get_link(VeskStreamBuffer* buffer) {
    vesk_check(buffer);
    return &buffer->link;
}
