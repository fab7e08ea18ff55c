// Tasks, notifications, thread-local pointers, scheduler control and the system-state snapshot.
#ifndef INC_TASK_H
#define INC_TASK_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tskTaskControlBlock* TaskHandle_t;

typedef enum {
    eRunning = 0,  // the calling task (on the host others that run are reported Ready)
    eReady,
    eBlocked,  // waiting for an object, a notification or a delay, with or without a time-out
    eSuspended,
    eDeleted,  // deleted itself; the idle task has not cleaned it up yet
    eInvalid
} eTaskState;

typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    eSetValueWithoutOverwrite
} eNotifyAction;

typedef struct xTIME_OUT {
    BaseType_t xOverflowCount;   // tick overflows when the time-out started
    TickType_t xTimeOnEntering;  // tick when the time-out started
} TimeOut_t;

typedef struct xTASK_STATUS {
    TaskHandle_t xHandle;
    const char* pcTaskName;
    UBaseType_t xTaskNumber;  // creation order, from 1
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority;  // including priority inherited through a mutex
    UBaseType_t uxBasePriority;
    configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;  // thread CPU time in 180 MHz cycles, wraps
    StackType_t* pxStackBase;                      // lowest word of the configured stack buffer
    StackType_t* pxEndOfStack;                     // highest word of the configured stack buffer
    configSTACK_DEPTH_TYPE
        usStackHighWaterMark;  // words of the host stack never used (see FreeRTOS.h)
} TaskStatus_t;

#define tskIDLE_PRIORITY ((UBaseType_t)0u)
#define tskDEFAULT_INDEX_TO_NOTIFY 0
#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskENTER_CRITICAL_FROM_ISR() portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

/// Creates a task in caller-provided memory; the handle is tcb. Never blocks; thread or before
/// start.
TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth,
                               void* parameters, UBaseType_t priority, StackType_t* stack,
                               StaticTask_t* tcb);
/// Creates a task with memory from pvPortMalloc; pdPASS or errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY.
BaseType_t xTaskCreate(TaskFunction_t code, const char* name, configSTACK_DEPTH_TYPE stack_depth,
                       void* parameters, UBaseType_t priority, TaskHandle_t* created);
/// Deletes a task (null: the caller, which does not return). Thread only.
void vTaskDelete(TaskHandle_t task);
/// Blocks the calling task for ticks ticks (0: yields). Thread only, scheduler not suspended.
void vTaskDelay(TickType_t ticks);
/// Blocks until *previous_wake + increment, then advances *previous_wake; pdFALSE if already late.
BaseType_t xTaskDelayUntil(TickType_t* previous_wake, TickType_t increment);
#define vTaskDelayUntil(previous_wake, increment) \
    ((void)xTaskDelayUntil((previous_wake), (increment)))
/// Suspends a task (null: the caller, which blocks until resumed). Thread only.
void vTaskSuspend(TaskHandle_t task);
/// Resumes a suspended task. Thread only.
void vTaskResume(TaskHandle_t task);
/// Resumes a suspended task from an interrupt; pdTRUE if it should run at once.
BaseType_t xTaskResumeFromISR(TaskHandle_t task);
/// Current priority of a task (null: the caller), inheritance included. Thread only.
UBaseType_t uxTaskPriorityGet(TaskHandle_t task);
/// uxTaskPriorityGet for interrupt context.
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t task);
/// Sets a task's base priority (null: the caller). Thread only.
void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority);
/// State of a task as the snapshot reports it. Any context.
eTaskState eTaskGetState(TaskHandle_t task);
/// Fills one status record (null: the caller); stack figure only when get_free_stack. Thread only.
void vTaskGetInfo(TaskHandle_t task, TaskStatus_t* status, BaseType_t get_free_stack,
                  eTaskState state);

/// Creates the idle and timer tasks and starts every task; on the host it never returns.
void vTaskStartScheduler(void);
/// Suspends the scheduler (nests; takes the core lock, may block). Thread or before start.
void vTaskSuspendAll(void);
/// Undoes one vTaskSuspendAll; returns pdTRUE if a context switch happened (never on the host).
BaseType_t xTaskResumeAll(void);
/// taskSCHEDULER_NOT_STARTED, taskSCHEDULER_SUSPENDED (by the caller) or taskSCHEDULER_RUNNING.
BaseType_t xTaskGetSchedulerState(void);

/// Ticks since the scheduler started, low 32 bits. Thread.
TickType_t xTaskGetTickCount(void);
/// xTaskGetTickCount for interrupt context.
TickType_t xTaskGetTickCountFromISR(void);
/// How often the 32-bit tick count has wrapped. Any context.
BaseType_t xTaskGetTickOverflowCount(void);
/// Records the present time for xTaskCheckForTimeOut. Any context.
void vTaskSetTimeOutState(TimeOut_t* timeout);
#define vTaskInternalSetTimeOutState(t) vTaskSetTimeOutState(t)
/// pdTRUE if *ticks_to_wait have passed since *timeout; else lowers *ticks_to_wait and restarts.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* timeout, TickType_t* ticks_to_wait);

/// Number of tasks, including self-deleted ones not yet cleaned up. Any context.
UBaseType_t uxTaskGetNumberOfTasks(void);
/// Name of a task (null: the caller). Any context.
char* pcTaskGetName(TaskHandle_t task);
/// The calling task's handle, or null on a thread that is not a task. Any context.
TaskHandle_t xTaskGetCurrentTaskHandle(void);
/// The idle task's handle (null before the scheduler starts).
TaskHandle_t xTaskGetIdleTaskHandle(void);
/// Words of a task's stack never used so far (null: the caller); see FreeRTOS.h. Thread only.
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task);
/// uxTaskGetStackHighWaterMark with the wider type.
configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t task);
/// Fills up to size records, one per task; returns the count (0 if size is too small). Thread only.
UBaseType_t uxTaskGetSystemState(TaskStatus_t* status, UBaseType_t size,
                                 configRUN_TIME_COUNTER_TYPE* total_run_time);

/// Sets thread-local pointer index (0..2) of a task (null: the caller). Thread only.
void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value);
/// Thread-local pointer index of a task (null: the caller). Any context.
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index);

/// Notifies slot index of a task; pdFAIL only for eSetValueWithoutOverwrite on a pending slot.
BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value,
                              eNotifyAction action, uint32_t* previous_value);
/// xTaskGenericNotify for interrupt context.
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                     eNotifyAction action, uint32_t* previous_value,
                                     BaseType_t* higher_priority_task_woken);
/// Waits for a notification on the caller's slot index; pdTRUE if one came. Thread only.
BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry,
                                  uint32_t clear_on_exit, uint32_t* value, TickType_t ticks);
/// Increments slot index of a task from an interrupt.
void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index,
                                   BaseType_t* higher_priority_task_woken);
/// Waits for slot index to be non-zero, then decrements or clears it; returns the value before.
/// Thread.
uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks);
/// Clears the pending state of slot index (null: the caller); pdTRUE if it was pending. Any
/// context.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index);
/// Clears bits of slot index (null: the caller); returns the value before. Any context.
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits);

#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotify(t, v, a) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL)
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyAndQuery(t, v, a, p) \
    xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), (p))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w) \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyFromISR(t, v, a, w) \
    xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL, (w))
#define xTaskNotifyAndQueryIndexedFromISR(t, i, v, a, p, w) \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), (p), (w))
#define xTaskNotifyAndQueryFromISR(t, v, a, p, w) \
    xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), (p), (w))
#define xTaskNotifyWaitIndexed(i, e, x, v, t) xTaskGenericNotifyWait((i), (e), (x), (v), (t))
#define xTaskNotifyWait(e, x, v, t) \
    xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY, (e), (x), (v), (t))
#define xTaskNotifyGiveIndexed(t, i) xTaskGenericNotify((t), (i), 0, eIncrement, NULL)
#define xTaskNotifyGive(t) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, 0, eIncrement, NULL)
#define vTaskNotifyGiveIndexedFromISR(t, i, w) vTaskGenericNotifyGiveFromISR((t), (i), (w))
#define vTaskNotifyGiveFromISR(t, w) \
    vTaskGenericNotifyGiveFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (w))
#define ulTaskNotifyTakeIndexed(i, c, t) ulTaskGenericNotifyTake((i), (c), (t))
#define ulTaskNotifyTake(c, t) ulTaskGenericNotifyTake(tskDEFAULT_INDEX_TO_NOTIFY, (c), (t))
#define xTaskNotifyStateClearIndexed(t, i) xTaskGenericNotifyStateClear((t), (i))
#define xTaskNotifyStateClear(t) xTaskGenericNotifyStateClear((t), tskDEFAULT_INDEX_TO_NOTIFY)
#define ulTaskNotifyValueClearIndexed(t, i, b) ulTaskGenericNotifyValueClear((t), (i), (b))
#define ulTaskNotifyValueClear(t, b) \
    ulTaskGenericNotifyValueClear((t), tskDEFAULT_INDEX_TO_NOTIFY, (b))

#ifdef __cplusplus
}
#endif

#endif
