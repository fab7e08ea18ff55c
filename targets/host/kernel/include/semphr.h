// Binary and counting semaphores, normal and recursive mutexes (queues of zero-size items).
#ifndef SEMAPHORE_H
#define SEMAPHORE_H

#include "queue.h"

// Maps the semaphore and mutex calls onto the queue functions, so a semaphore handle is a queue
// handle and nothing extra is stored. Creation picks a type and a maximum count with an item size
// of 0; takes lower the count and gives raise it. Mutexes also record a holder, so the task that
// took one must give it back.
typedef QueueHandle_t SemaphoreHandle_t;

// A binary semaphore starts empty: the first take waits for a give.
#define xSemaphoreCreateBinaryStatic(buf) \
    xQueueGenericCreateStatic(1, 0, NULL, (buf), queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateBinary() xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCountingStatic(max, initial, buf) \
    xQueueCreateCountingSemaphoreStatic((max), (initial), (buf))
#define xSemaphoreCreateCounting(max, initial) xQueueCreateCountingSemaphore((max), (initial))
#define xSemaphoreCreateMutexStatic(buf) xQueueCreateMutexStatic(queueQUEUE_TYPE_MUTEX, (buf))
#define xSemaphoreCreateMutex() xQueueCreateMutex(queueQUEUE_TYPE_MUTEX)
#define xSemaphoreCreateRecursiveMutexStatic(buf) \
    xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (buf))
#define xSemaphoreCreateRecursiveMutex() xQueueCreateMutex(queueQUEUE_TYPE_RECURSIVE_MUTEX)

#define xSemaphoreTake(s, ticks) xQueueSemaphoreTake((s), (ticks))
// Zero ticks means a give does not wait: on a semaphore already at its maximum it returns
// errQUEUE_FULL and the count stays put.
#define xSemaphoreGive(s) xQueueGenericSend((s), NULL, 0, queueSEND_TO_BACK)
#define xSemaphoreTakeRecursive(m, ticks) xQueueTakeMutexRecursive((m), (ticks))
#define xSemaphoreGiveRecursive(m) xQueueGiveMutexRecursive((m))
// Asserts on a mutex, as the give from an interrupt does.
#define xSemaphoreTakeFromISR(s, w) xQueueReceiveFromISR((s), NULL, (w))
#define xSemaphoreGiveFromISR(s, w) xQueueGiveFromISR((s), (w))
#define vSemaphoreDelete(s) vQueueDelete((s))
#define uxSemaphoreGetCount(s) uxQueueMessagesWaiting((s))
#define uxSemaphoreGetCountFromISR(s) uxQueueMessagesWaitingFromISR((s))
#define xSemaphoreGetMutexHolder(m) xQueueGetMutexHolder((m))
#define xSemaphoreGetMutexHolderFromISR(m) xQueueGetMutexHolderFromISR((m))

#endif
