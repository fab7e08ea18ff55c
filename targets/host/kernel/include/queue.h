// Queues of fixed-size items; semaphores and mutexes are queues of zero-size items (semphr.h).
#ifndef INC_QUEUE_H
#define INC_QUEUE_H

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QueueDefinition* QueueHandle_t;

#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2)

#define queueQUEUE_TYPE_BASE ((uint8_t)0u)
#define queueQUEUE_TYPE_SET ((uint8_t)0u)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1u)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2u)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3u)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4u)

/// Creates a queue of length items of item_size bytes in caller memory (storage: length *
/// item_size).
QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                                        StaticQueue_t* buffer, uint8_t type);
/// As xQueueGenericCreateStatic with memory from pvPortMalloc; null if it has none.
QueueHandle_t xQueueGenericCreate(UBaseType_t length, UBaseType_t item_size, uint8_t type);
#define xQueueCreateStatic(len, size, storage, buf) \
    xQueueGenericCreateStatic((len), (size), (storage), (buf), queueQUEUE_TYPE_BASE)
#define xQueueCreate(len, size) xQueueGenericCreate((len), (size), queueQUEUE_TYPE_BASE)
/// Deletes a queue; no task may be waiting on it. Thread only.
void vQueueDelete(QueueHandle_t queue);

/// Copies an item in (back, front or overwrite), waiting up to ticks for room; pdPASS or
/// errQUEUE_FULL.
BaseType_t xQueueGenericSend(QueueHandle_t queue, const void* item, TickType_t ticks,
                             BaseType_t position);
/// xQueueGenericSend without waiting, for interrupt context.
BaseType_t xQueueGenericSendFromISR(QueueHandle_t queue, const void* item,
                                    BaseType_t* higher_priority_task_woken, BaseType_t position);
/// Gives a semaphore from interrupt context (not a mutex).
BaseType_t xQueueGiveFromISR(QueueHandle_t queue, BaseType_t* higher_priority_task_woken);
/// Copies the oldest item out, waiting up to ticks; pdPASS or errQUEUE_EMPTY. Thread only.
BaseType_t xQueueReceive(QueueHandle_t queue, void* item, TickType_t ticks);
/// Copies the oldest item without removing it, waiting up to ticks. Thread only.
BaseType_t xQueuePeek(QueueHandle_t queue, void* item, TickType_t ticks);
/// xQueueReceive without waiting, for interrupt context (item may be null for a semaphore).
BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void* item,
                                BaseType_t* higher_priority_task_woken);
/// xQueuePeek without waiting, for interrupt context.
BaseType_t xQueuePeekFromISR(QueueHandle_t queue, void* item);
/// Takes a semaphore or mutex, waiting up to ticks (mutexes inherit priority). Thread only.
BaseType_t xQueueSemaphoreTake(QueueHandle_t queue, TickType_t ticks);
/// Takes a recursive mutex; the holder may nest. Thread only.
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t mutex, TickType_t ticks);
/// Gives a recursive mutex once; pdFAIL unless the caller holds it. Thread only.
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t mutex);
/// Holder of a mutex, or null. Thread.
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t mutex);
/// xQueueGetMutexHolder for interrupt context.
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t mutex);
/// Empties a queue (senders waiting for room are woken). Always pdPASS. Thread only.
BaseType_t xQueueGenericReset(QueueHandle_t queue, BaseType_t new_queue);
/// Items waiting. Any context (FromISR is the same).
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue);
/// Free item slots. Any context.
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue);
/// pdTRUE when empty / full. Any context.
BaseType_t xQueueIsQueueEmptyFromISR(QueueHandle_t queue);
BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t queue);
/// queueQUEUE_TYPE_* the queue was created as. Any context.
uint8_t ucQueueGetQueueType(QueueHandle_t queue);
/// Creates a mutex (queueQUEUE_TYPE_MUTEX or _RECURSIVE_MUTEX) in caller memory; it starts free.
QueueHandle_t xQueueCreateMutexStatic(uint8_t type, StaticQueue_t* buffer);
QueueHandle_t xQueueCreateMutex(uint8_t type);
/// Creates a counting semaphore in caller memory.
QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t max_count, UBaseType_t initial_count,
                                                  StaticQueue_t* buffer);
QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t max_count, UBaseType_t initial_count);

#define xQueueSend(q, item, ticks) xQueueGenericSend((q), (item), (ticks), queueSEND_TO_BACK)
#define xQueueSendToBack(q, item, ticks) xQueueGenericSend((q), (item), (ticks), queueSEND_TO_BACK)
#define xQueueSendToFront(q, item, ticks) \
    xQueueGenericSend((q), (item), (ticks), queueSEND_TO_FRONT)
#define xQueueOverwrite(q, item) xQueueGenericSend((q), (item), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, item, w) xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, item, w) \
    xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, item, w) \
    xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_FRONT)
#define xQueueOverwriteFromISR(q, item, w) \
    xQueueGenericSendFromISR((q), (item), (w), queueOVERWRITE)
#define xQueueReset(q) xQueueGenericReset((q), pdFALSE)
// No queue registry on the host: names are for kernel-aware debuggers.
#define vQueueAddToRegistry(q, name) ((void)(q), (void)(name))
#define vQueueUnregisterQueue(q) ((void)(q))

#ifdef __cplusplus
}
#endif

#endif
