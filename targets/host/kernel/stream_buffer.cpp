// Stream buffers: one writer, one reader; a blocked reader wakes once the trigger level is reached.
#include <string.h>

#include <new>

#include "kernel_private.h"
#include "stream_buffer.h"

namespace vesk_kernel {
namespace {

// Moves bytes between a writer and a reader through a ring of fixed capacity, described by the
// index of the oldest byte and a byte count. Each operation takes the core lock, has impl check
// the handle and then works on the shared StreamImpl placed in the caller's StaticStreamBuffer_t.
// Send and receive may first block on the senders or receivers list, and write and read then move
// what fits and wake the opposite list. The FromISR forms use the same write and read but do not
// wait. A buffer may be deleted or reset only while both lists are empty.
constexpr uint32_t kStreamMagic = 0x5354524Du;

struct StreamImpl {
    uint32_t magic;
    // Decides in vStreamBufferDelete whether the memory is given back or stays with the caller.
    bool dynamic;          // the StaticStreamBuffer_t and storage came from pvPortMalloc
    size_t capacity;       // bytes it holds when full (the storage has one more)
    size_t trigger_level;  // bytes that release a blocked reader, 1..capacity
    size_t head;           // index of the oldest byte
    size_t count;          // bytes held
    uint8_t* storage;
    WaitList senders;    // waiting for room
    WaitList receivers;  // waiting for the trigger level
};
static_assert(sizeof(StreamImpl) <= sizeof(StaticStreamBuffer_t), "StaticStreamBuffer_t too small");

// Stops on a null handle, and on a deleted one as long as its memory still holds the zeroed magic.
// Call it under the core lock, since the fields it leads to are shared.
StreamImpl* impl(StreamBufferHandle_t handle) {
    auto* s = reinterpret_cast<StreamImpl*>(handle);
    configASSERT(s != nullptr && s->magic == kStreamMagic);
    return s;
}

StreamImpl* create(size_t size, size_t trigger_level, uint8_t* storage,
                   StaticStreamBuffer_t* buffer) {
    configASSERT(buffer != nullptr && storage != nullptr && size > 0 && trigger_level <= size);
    auto* s = new (buffer) StreamImpl{};
    s->magic = kStreamMagic;
    s->capacity = size;
    // A level of 0 would let a blocked reader go with nothing to read, so it counts as 1.
    s->trigger_level = trigger_level == 0 ? 1 : trigger_level;
    s->storage = storage;
    return s;
}

// Under the core lock; returns bytes written and wakes the reader at the trigger level.
size_t write(StreamImpl* s, const void* data, size_t length, bool* woke) {
    // Takes only what there is room for: with capacity 8 and 6 bytes held, a request for 5 writes
    // 2. The rest is left to the caller, who sees it from the returned count.
    const size_t n = length < s->capacity - s->count ? length : s->capacity - s->count;
    const auto* src = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        // Wraps at the end of the storage: with capacity 8, head 6 and count 1, three bytes go to
        // indexes 7, 0 and 1.
        s->storage[(s->head + s->count + i) % s->capacity] = src[i];
    }
    s->count += n;
    // Below the trigger level the reader sleeps on. A write that stored nothing wakes nobody.
    if (n > 0 && s->count >= s->trigger_level) {
        *woke = s->receivers.count > 0;
        wake_all(s->receivers);
    }
    return n;
}

// Under the core lock; takes the oldest bytes first, at most length of them, and returns how many.
// Any byte removed makes room, so waiting senders are woken to check again whether theirs is
// enough.
size_t read(StreamImpl* s, void* data, size_t length, bool* woke) {
    const size_t n = length < s->count ? length : s->count;
    auto* dst = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = s->storage[(s->head + i) % s->capacity];
    }
    // With capacity 8 and head 6, reading 3 bytes moves head to 1.
    s->head = (s->head + n) % s->capacity;
    s->count -= n;
    if (n > 0) {
        *woke = s->senders.count > 0;
        wake_all(s->senders);
    }
    return n;
}

}  // namespace
}  // namespace vesk_kernel

using namespace vesk_kernel;

extern "C" {

StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger_level, uint8_t* storage,
                                               StaticStreamBuffer_t* buffer) {
    return reinterpret_cast<StreamBufferHandle_t>(create(size, trigger_level, storage, buffer));
}

StreamBufferHandle_t xStreamBufferCreate(size_t size, size_t trigger_level) {
    // One block holds the control structure and, right behind it, the storage, so a single
    // vPortFree of the handle releases both.
    auto* memory = static_cast<uint8_t*>(pvPortMalloc(sizeof(StaticStreamBuffer_t) + size + 1));
    if (memory == nullptr) {
        return nullptr;
    }
    StreamImpl* s = create(size, trigger_level, memory + sizeof(StaticStreamBuffer_t),
                           reinterpret_cast<StaticStreamBuffer_t*>(memory));
    s->dynamic = true;
    return reinterpret_cast<StreamBufferHandle_t>(s);
}

void vStreamBufferDelete(StreamBufferHandle_t buffer) {
    bool dynamic;
    {
        Lock lock;
        StreamImpl* s = impl(buffer);
        // A waiter still linked here would later touch a list in freed memory.
        configASSERT(s->senders.count == 0 && s->receivers.count == 0);
        s->magic = 0;
        // Copied out under the lock, because the block itself is freed after the lock is released.
        dynamic = s->dynamic;
    }
    if (dynamic) {
        vPortFree(buffer);
    }
}

size_t xStreamBufferSend(StreamBufferHandle_t buffer, const void* data, size_t length,
                         TickType_t ticks) {
    configASSERT(data != nullptr || length == 0);
    Lock lock;
    StreamImpl* s = impl(buffer);
    // Wait for room for all of it (or as much as the buffer can ever hold), then write what fits.
    const size_t wanted = length < s->capacity ? length : s->capacity;
    // The result is not needed: after a time-out write still stores as much as fits, possibly 0
    // bytes.
    block_until(&s->senders, ticks, [s, wanted] { return s->capacity - s->count >= wanted; });
    bool woke = false;
    return write(s, data, length, &woke);
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t buffer, const void* data, size_t length,
                                BaseType_t* higher_priority_task_woken) {
    configASSERT(data != nullptr || length == 0);
    Lock lock;
    bool woke = false;
    // Does not wait for room, so a full buffer gives 0 and a nearly full one a partial write.
    const size_t n = write(impl(buffer), data, length, &woke);
    if (woke && higher_priority_task_woken) {
        *higher_priority_task_woken = pdTRUE;
    }
    return n;
}

size_t xStreamBufferReceive(StreamBufferHandle_t buffer, void* data, size_t length,
                            TickType_t ticks) {
    configASSERT(data != nullptr || length == 0);
    Lock lock;
    StreamImpl* s = impl(buffer);
    // Bytes already held are returned at once, even when they are fewer than the trigger level.
    // The level matters only to a reader that found the buffer empty.
    if (s->count == 0) {
        // Released by a write that reaches the trigger level; on time-out it takes what is there.
        block_until(&s->receivers, ticks, [s] { return s->count >= s->trigger_level; });
    }
    bool woke = false;
    return read(s, data, length, &woke);
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t buffer, void* data, size_t length,
                                   BaseType_t* higher_priority_task_woken) {
    configASSERT(data != nullptr || length == 0);
    Lock lock;
    bool woke = false;
    const size_t n = read(impl(buffer), data, length, &woke);
    if (woke && higher_priority_task_woken) {
        *higher_priority_task_woken = pdTRUE;
    }
    return n;
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t buffer) {
    Lock lock;
    StreamImpl* s = impl(buffer);
    // Waiters have tested their conditions against the present contents, so the buffer is left as
    // it is while there are any.
    if (s->senders.count > 0 || s->receivers.count > 0) {
        return pdFAIL;
    }
    s->head = 0;
    s->count = 0;
    return pdPASS;
}

BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t buffer, size_t trigger_level) {
    Lock lock;
    StreamImpl* s = impl(buffer);
    if (trigger_level > s->capacity) {
        return pdFAIL;
    }
    // A reader already waiting compares with the new level at its next check.
    s->trigger_level = trigger_level == 0 ? 1 : trigger_level;
    return pdPASS;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t buffer) {
    Lock lock;
    return impl(buffer)->count;
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t buffer) {
    Lock lock;
    const StreamImpl* s = impl(buffer);
    return s->capacity - s->count;
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t buffer) {
    return xStreamBufferBytesAvailable(buffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t buffer) {
    return xStreamBufferSpacesAvailable(buffer) == 0 ? pdTRUE : pdFALSE;
}

}  // extern "C"
