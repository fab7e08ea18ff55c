// Queues, semaphores and mutexes (with priority inheritance), all one structure as in FreeRTOS:
// a semaphore is a queue of zero-size items whose count is the semaphore's value.
#include <string.h>

#include <new>

#include "kernel_private.h"
#include "queue.h"

namespace vesk_kernel {

// Keeps a ring of fixed-size items, or a bare count when items have no bytes, in memory from the
// caller or pvPortMalloc. Operations run under the core lock: impl() checks the handle, count and
// head change, then the side that may now go on is woken. Waiters re-test their condition in
// block(), so one item may wake them all and the losers wait again. A mutex also has a holder and
// a link in that task's held_mutexes list, which recompute_priority() walks to lend the holder its
// highest waiter's priority.
struct QueueImpl {
    uint32_t magic;
    uint8_t type;           // queueQUEUE_TYPE_*
    bool dynamic;           // the StaticQueue_t and storage came from pvPortMalloc
    UBaseType_t length;     // capacity in items (a semaphore's maximum count)
    UBaseType_t item_size;  // bytes per item; 0 for semaphores and mutexes
    UBaseType_t count;      // items held (a semaphore's value; 1 = a mutex is free)
    UBaseType_t head;       // index of the oldest item
    uint8_t* storage;       // length * item_size bytes
    WaitList senders;       // waiting for room
    WaitList receivers;     // waiting for an item (or to take the semaphore / mutex)
    TaskHost* holder;       // a mutex's holder
    UBaseType_t recursion;  // a recursive mutex's take depth
    QueueImpl* held_next;   // next mutex held by the same task
};
// The structure is built in place inside the caller's StaticQueue_t, so a field added here must
// still fit its size and alignment.
static_assert(sizeof(QueueImpl) <= sizeof(StaticQueue_t), "StaticQueue_t too small");
static_assert(alignof(QueueImpl) <= alignof(StaticQueue_t), "StaticQueue_t misaligned");

namespace {

constexpr uint32_t kQueueMagic = 0x51554555u;

// Turns a handle back into the structure. The assert stops null handles and queues already
// deleted, since vQueueDelete clears magic.
QueueImpl* impl(QueueHandle_t handle) {
    auto* q = reinterpret_cast<QueueImpl*>(handle);
    configASSERT(q != nullptr && q->magic == kQueueMagic);
    return q;
}

bool is_mutex(const QueueImpl* q) {
    return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

void held_add(TaskHost* t, QueueImpl* m) {
    m->held_next = t->held_mutexes;
    t->held_mutexes = m;
}

// Walks the links rather than the nodes, so unlinking the first mutex needs no special case.
// Mutexes may be given back in another order than they were taken.
void held_remove(TaskHost* t, QueueImpl* m) {
    for (QueueImpl** p = &t->held_mutexes; *p; p = &(*p)->held_next) {
        if (*p == m) {
            *p = m->held_next;
            break;
        }
    }
    m->held_next = nullptr;
}

// Stores one item without checking for room, which the caller must have done. Zero-size items only
// raise the count.
void copy_in(QueueImpl* q, const void* item, BaseType_t position) {
    if (q->item_size == 0 || item == nullptr) {
        ++q->count;
        return;
    }
    if (position == queueOVERWRITE) {
        // Overwriting empties the queue first, so the count ends at 1 whether or not an item was
        // there.
        q->head = 0;
        q->count = 0;
    }
    UBaseType_t slot;
    if (position == queueSEND_TO_FRONT) {
        // Steps head back one slot; adding length - 1 avoids going below zero in unsigned
        // arithmetic. With length 4 and head 0, the new head is 3.
        q->head = (q->head + q->length - 1) % q->length;
        slot = q->head;
    } else {
        // First slot after the newest item, wrapping at the end: length 4, head 3 and count 2 give
        // slot 1.
        slot = (q->head + q->count) % q->length;
    }
    memcpy(q->storage + slot * q->item_size, item, q->item_size);
    ++q->count;
}

// Copies the oldest item, and drops it only if remove is set, so receive and peek share this. The
// queue must not be empty, or the count would wrap below zero.
void copy_out(QueueImpl* q, void* item, bool remove) {
    if (q->item_size != 0 && item != nullptr) {
        memcpy(item, q->storage + q->head * q->item_size, q->item_size);
    }
    if (remove) {
        if (q->item_size != 0) {
            q->head = (q->head + 1) % q->length;
        }
        --q->count;
    }
}

bool mutex_free(void* ctx) {
    return static_cast<QueueImpl*>(ctx)->count > 0;
}

// Run by block() after a waiter joins or leaves the receivers. With a holder at base priority 5, a
// waiter at 9 lifts it to 9, and a time-out of that waiter brings it back to 5. A free mutex has
// no holder to adjust.
void mutex_waiters_changed(void* ctx) {
    QueueImpl* q = static_cast<QueueImpl*>(ctx);
    if (q->holder) {
        recompute_priority(q->holder);
    }
}

// Gives a mutex held by the caller back; under the core lock.
void mutex_release(QueueImpl* q) {
    TaskHost* me = self();
    // Unlinked before the priority is worked out, so this mutex's waiters no longer count. Waiters
    // on other mutexes the task still holds can keep its priority raised.
    held_remove(me, q);
    q->holder = nullptr;
    q->recursion = 0;
    q->count = 1;
    recompute_priority(me);
    wake_all(q->receivers);
}

// Waits for the mutex and makes the calling task its holder. Needs the core lock, and a task as
// caller, because ownership and inheritance are kept per task.
BaseType_t mutex_take(QueueImpl* q, TickType_t ticks) {
    TaskHost* me = self();
    configASSERT(me != nullptr);
    if (!block(&q->receivers, ticks, mutex_free, q, mutex_waiters_changed)) {
        return pdFAIL;
    }
    q->count = 0;
    q->holder = me;
    q->recursion = 1;
    held_add(me, q);
    // Others may still be waiting, and a higher-priority one must lift the new holder at once.
    recompute_priority(me);
    return pdPASS;
}

QueueImpl* create(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                  StaticQueue_t* buffer, uint8_t type) {
    configASSERT(buffer != nullptr && length > 0);
    configASSERT(item_size == 0 || storage != nullptr);
    // Value-initialisation zeroes what is not set below: no items, no holder, empty wait lists,
    // not dynamic. That is why a binary semaphore starts empty and mutexes need their count set
    // afterwards.
    auto* q = new (buffer) QueueImpl{};
    q->magic = kQueueMagic;
    q->type = type;
    q->length = length;
    q->item_size = item_size;
    q->storage = storage;
    return q;
}

QueueHandle_t handle(QueueImpl* q) {
    return reinterpret_cast<QueueHandle_t>(q);
}

}  // namespace

// Works the priority out afresh from the base each time, so it can fall as well as rise. Waiters
// that are not tasks have no priority to lend. The scheduler is told only of a real change.
void recompute_priority(TaskHost* task) {
    UBaseType_t priority = task->base_priority;
    for (const QueueImpl* m = task->held_mutexes; m; m = m->held_next) {
        for (const Waiter* w = m->receivers.head; w; w = w->next) {
            if (w->task && w->task->priority > priority) {
                priority = w->task->priority;
            }
        }
    }
    if (priority != task->priority) {
        task->priority = priority;
        sched_changed();
    }
}

}  // namespace vesk_kernel

using namespace vesk_kernel;

extern "C" {

QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                                        StaticQueue_t* buffer, uint8_t type) {
    return handle(create(length, item_size, storage, buffer, type));
}

QueueHandle_t xQueueGenericCreate(UBaseType_t length, UBaseType_t item_size, uint8_t type) {
    // One block holds the control structure followed by the items, so a single vPortFree releases
    // both. Ten items of 4 bytes take sizeof(StaticQueue_t) + 40 bytes.
    auto* memory = static_cast<uint8_t*>(pvPortMalloc(sizeof(StaticQueue_t) + length * item_size));
    if (memory == nullptr) {
        return nullptr;
    }
    QueueImpl* q = create(length, item_size, item_size ? memory + sizeof(StaticQueue_t) : nullptr,
                          reinterpret_cast<StaticQueue_t*>(memory), type);
    q->dynamic = true;
    return handle(q);
}

void vQueueDelete(QueueHandle_t queue) {
    bool dynamic;
    {
        Lock lock;
        QueueImpl* q = impl(queue);
        // A waiter would be left pointing into freed memory.
        configASSERT(q->senders.count == 0 && q->receivers.count == 0);
        // A mutex may be deleted while held; left in the holder's list, it would be followed there
        // by a later recompute_priority().
        if (q->holder) {
            held_remove(q->holder, q);
            recompute_priority(q->holder);
        }
        q->magic = 0;
        // Copied out while the structure is still valid, because the memory is freed only after
        // the lock is released.
        dynamic = q->dynamic;
    }
    if (dynamic) {
        vPortFree(queue);
    }
}

BaseType_t xQueueGenericSend(QueueHandle_t queue, const void* item, TickType_t ticks,
                             BaseType_t position) {
    Lock lock;
    QueueImpl* q = impl(queue);
    configASSERT(item != nullptr || q->item_size == 0);
    // Giving a mutex ignores ticks and position, as it has no need to wait for room.
    if (is_mutex(q)) {
        if (q->holder == nullptr) {
            return errQUEUE_FULL;  // not taken
        }
        // Only the holder may give a mutex.
        configASSERT(q->holder == self());
        mutex_release(q);
        return pdPASS;
    }
    // Overwriting never waits, since a full queue simply has its item replaced. It is restricted
    // to queues of length 1.
    if (position == queueOVERWRITE) {
        configASSERT(q->length == 1);
        copy_in(q, item, position);
        wake_all(q->receivers);
        return pdPASS;
    }
    // A true result means there is room now, and the lock is still held, so no other thread can
    // fill the slot before copy_in.
    if (!block_until(&q->senders, ticks, [q] { return q->count < q->length; })) {
        return errQUEUE_FULL;
    }
    copy_in(q, item, position);
    wake_all(q->receivers);
    return pdPASS;
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t queue, const void* item,
                                    BaseType_t* higher_priority_task_woken, BaseType_t position) {
    Lock lock;
    QueueImpl* q = impl(queue);
    // A mutex belongs to a task, and an interrupt has none to own it or inherit a priority.
    configASSERT(!is_mutex(q));
    configASSERT(item != nullptr || q->item_size == 0);
    if (position == queueOVERWRITE) {
        configASSERT(q->length == 1);
    } else if (q->count >= q->length) {
        return errQUEUE_FULL;
    }
    copy_in(q, item, position);
    // Set when anyone is waiting, without comparing priorities. It is never set to pdFALSE here,
    // so the caller must initialise it.
    if (q->receivers.count > 0 && higher_priority_task_woken) {
        *higher_priority_task_woken = pdTRUE;
    }
    wake_all(q->receivers);
    return pdPASS;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t queue, BaseType_t* higher_priority_task_woken) {
    return xQueueGenericSendFromISR(queue, nullptr, higher_priority_task_woken, queueSEND_TO_BACK);
}

BaseType_t xQueueReceive(QueueHandle_t queue, void* item, TickType_t ticks) {
    Lock lock;
    QueueImpl* q = impl(queue);
    configASSERT(item != nullptr || q->item_size == 0);
    if (!block_until(&q->receivers, ticks, [q] { return q->count > 0; })) {
        return errQUEUE_EMPTY;
    }
    copy_out(q, item, true);
    // A slot has come free, so blocked senders can try again.
    wake_all(q->senders);
    return pdPASS;
}

// Waits like a receive but leaves the item and count alone, so no sender is woken.
BaseType_t xQueuePeek(QueueHandle_t queue, void* item, TickType_t ticks) {
    Lock lock;
    QueueImpl* q = impl(queue);
    configASSERT(item != nullptr && q->item_size != 0);
    if (!block_until(&q->receivers, ticks, [q] { return q->count > 0; })) {
        return errQUEUE_EMPTY;
    }
    copy_out(q, item, false);
    // The item is still there for the other receivers.
    wake_all(q->receivers);
    return pdPASS;
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void* item,
                                BaseType_t* higher_priority_task_woken) {
    Lock lock;
    QueueImpl* q = impl(queue);
    configASSERT(!is_mutex(q));
    configASSERT(item != nullptr || q->item_size == 0);
    if (q->count == 0) {
        return errQUEUE_EMPTY;
    }
    copy_out(q, item, true);
    if (q->senders.count > 0 && higher_priority_task_woken) {
        *higher_priority_task_woken = pdTRUE;
    }
    wake_all(q->senders);
    return pdPASS;
}

BaseType_t xQueuePeekFromISR(QueueHandle_t queue, void* item) {
    Lock lock;
    QueueImpl* q = impl(queue);
    configASSERT(item != nullptr && q->item_size != 0);
    if (q->count == 0) {
        return errQUEUE_EMPTY;
    }
    copy_out(q, item, false);
    return pdPASS;
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t queue, TickType_t ticks) {
    Lock lock;
    QueueImpl* q = impl(queue);
    configASSERT(q->item_size == 0);
    if (is_mutex(q)) {
        return mutex_take(q, ticks);
    }
    // Several waiters may wake for one give; the first to get the lock lowers the count and the
    // rest block again.
    if (!block_until(&q->receivers, ticks, [q] { return q->count > 0; })) {
        return pdFAIL;
    }
    --q->count;
    return pdPASS;
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t mutex, TickType_t ticks) {
    Lock lock;
    QueueImpl* q = impl(mutex);
    configASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // A nested take by the holder only deepens the count and cannot block. The null test keeps a
    // caller without a task from matching a free mutex.
    if (q->holder != nullptr && q->holder == self()) {
        ++q->recursion;
        return pdPASS;
    }
    return mutex_take(q, ticks);
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t mutex) {
    Lock lock;
    QueueImpl* q = impl(mutex);
    configASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // A caller that is not the holder gets pdFAIL here, whereas xQueueGenericSend asserts.
    if (q->holder == nullptr || q->holder != self()) {
        return pdFAIL;
    }
    // Only the give that matches the first take frees the mutex: after three takes the depth goes
    // 2, 1, 0 and the third give releases it.
    if (--q->recursion == 0) {
        mutex_release(q);
    }
    return pdPASS;
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t mutex) {
    Lock lock;
    QueueImpl* q = impl(mutex);
    return is_mutex(q) ? handle_of(q->holder) : nullptr;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t mutex) {
    return xQueueGetMutexHolder(mutex);
}

BaseType_t xQueueGenericReset(QueueHandle_t queue, BaseType_t new_queue) {
    (void)new_queue;
    Lock lock;
    QueueImpl* q = impl(queue);
    configASSERT(!is_mutex(q));
    // Items are forgotten, not erased, and a semaphore drops to 0. Only senders are woken, as
    // receivers still have nothing to take.
    q->count = 0;
    q->head = 0;
    wake_all(q->senders);
    return pdPASS;
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue) {
    Lock lock;
    return impl(queue)->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue) {
    return uxQueueMessagesWaiting(queue);
}

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue) {
    Lock lock;
    const QueueImpl* q = impl(queue);
    // For a semaphore this is how many more gives it accepts: maximum 5 with value 2 leaves 3.
    return q->length - q->count;
}

BaseType_t xQueueIsQueueEmptyFromISR(QueueHandle_t queue) {
    Lock lock;
    return impl(queue)->count == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t queue) {
    Lock lock;
    const QueueImpl* q = impl(queue);
    return q->count == q->length ? pdTRUE : pdFALSE;
}

uint8_t ucQueueGetQueueType(QueueHandle_t queue) {
    Lock lock;
    return impl(queue)->type;
}

QueueHandle_t xQueueCreateMutexStatic(uint8_t type, StaticQueue_t* buffer) {
    configASSERT(type == queueQUEUE_TYPE_MUTEX || type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    QueueImpl* q = create(1, 0, nullptr, buffer, type);
    // Mutexes start free, unlike binary semaphores, so the first take succeeds at once.
    q->count = 1;
    return handle(q);
}

QueueHandle_t xQueueCreateMutex(uint8_t type) {
    QueueHandle_t q = xQueueGenericCreate(1, 0, type);
    if (q) {
        configASSERT(type == queueQUEUE_TYPE_MUTEX || type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
        // Set without the lock, as no other thread has the handle yet.
        impl(q)->count = 1;
    }
    return q;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t max_count, UBaseType_t initial_count,
                                                  StaticQueue_t* buffer) {
    configASSERT(max_count > 0 && initial_count <= max_count);
    QueueImpl* q = create(max_count, 0, nullptr, buffer, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    q->count = initial_count;
    return handle(q);
}

QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t max_count, UBaseType_t initial_count) {
    // A starting value above the maximum would make the unsigned length - count wrap in
    // uxQueueSpacesAvailable.
    configASSERT(max_count > 0 && initial_count <= max_count);
    QueueHandle_t q = xQueueGenericCreate(max_count, 0, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    if (q) {
        impl(q)->count = initial_count;
    }
    return q;
}

}  // extern "C"
