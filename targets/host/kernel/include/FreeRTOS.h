// Host kernel layer: the FreeRTOS API subset the firmware uses, on POSIX threads.
//
// Simulation model and its limits (compare the FreeRTOS POSIX port):
// - Each task is a POSIX thread. The kernel's critical section, scheduler suspension, masked
//   interrupts and running interrupt handlers all hold one process-wide lock (the "core lock" of
//   vesk_cpu_host.h), which every kernel object and the memory manager respect: what is atomic on
//   the single-core target is atomic here.
// - Two scheduling modes, chosen before the scheduler starts (vesk_host_kernel_set_cores or
//   PELORIX_CORES). Parallel (the default): tasks really run in parallel; priorities are recorded
//   and reported (current priority includes mutex inheritance) but not enforced, and while one
//   task has the scheduler suspended the others keep running until they next enter the kernel.
//   Single-core: one task runs at a time, the highest-priority ready one, equals in turn at each
//   tick and yield; a task made ready by a kernel call, by a handler or by a priority change
//   preempts a lower one. The running task is switched only where it takes or gives back the
//   core lock (every kernel call, critical section, masking and heap call), so a switch asked for
//   by a handler or the tick waits for its next one and code that never calls the kernel is not
//   preempted. Handlers do not wait for a task to stop: they exclude tasks from the kernel.
// - In both modes every waiter on an object is woken and re-checks; in the single-core mode they
//   run in priority order, so the most urgent one gets the item. pxHigherPriorityTaskWoken is set
//   whenever a task was woken.
// - Time is the layer's own tick count, 1 kHz from the monotonic clock through the SysTick model;
//   every timed wait is a wait for a tick deadline. Tests take the tick over by hand
//   (vesk_host_kernel.h). The tick is 64-bit inside; xTaskGetTickCount gives its low 32 bits and
//   the overflow count the high part.
// - Before vTaskStartScheduler tasks exist but do not run. vTaskStartScheduler never returns.
// - vTaskDelete and vTaskSuspend of another task take effect when that task is in, or next enters,
//   the kernel (a thread cannot be stopped anywhere else); a task blocked in the kernel stops at
//   once.
// - Host stacks: the layer allocates each task a host stack larger than the configured depth
//   (x86-64 code and the C library need more), keeps the configured buffer's bounds for
//   reporting, paints the host stack and measures the deepest use of the task's own code on it.
//   usStackHighWaterMark and uxTaskGetStackHighWaterMark are the configured depth less that use,
//   floored at 0 (0: the use reached or passed the configured size). The configured buffer itself
//   is not used.
// - Run-time counters are each thread's CPU time (its pthread CPU clock) in 180 MHz cycles,
//   32-bit and wrapping; the total run time is the cycle counter (wall time), so shares are of one
//   core.
#ifndef INC_FREERTOS_H
#define INC_FREERTOS_H

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
#define errQUEUE_BLOCKED (-4)
#define errQUEUE_YIELD (-5)
#define pdMS_TO_TICKS(ms) \
    ((TickType_t)(((TickType_t)(ms) * (TickType_t)configTICK_RATE_HZ) / (TickType_t)1000u))
#define pdTICKS_TO_MS(t) \
    ((TickType_t)(((TickType_t)(t) * (TickType_t)1000u) / (TickType_t)configTICK_RATE_HZ))

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TaskFunction_t)(void*);

// Public stand-ins for the kernel's private objects: only their size and alignment are meaningful.
// The layer checks that its private structures fit.
typedef struct xSTATIC_TCB {
    void* pvDummy[24];
} StaticTask_t;
typedef struct xSTATIC_QUEUE {
    void* pvDummy[24];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;
typedef struct xSTATIC_EVENT_GROUP {
    void* pvDummy[12];
} StaticEventGroup_t;
typedef struct xSTATIC_STREAM_BUFFER {
    void* pvDummy[20];
} StaticStreamBuffer_t;
typedef struct xSTATIC_TIMER {
    void* pvDummy[16];
} StaticTimer_t;

/// Kernel heap (provided by the firmware's memory manager); used by the dynamic create functions.
void* pvPortMalloc(size_t size);
/// Returns memory from pvPortMalloc.
void vPortFree(void* pointer);
/// Provided by the firmware: the idle task's control block and stack (depth in words).
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_depth);
/// Provided by the firmware: the timer task's control block and stack (depth in words).
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_depth);

#ifdef __cplusplus
}
#endif

#endif
