// Software timers and deferred calls, run on the timer task "TimersSrv" (priority 30).
#ifndef TIMERS_H
#define TIMERS_H

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tmrTimerControl* TimerHandle_t;
typedef void (*TimerCallbackFunction_t)(TimerHandle_t timer);
typedef void (*PendedFunction_t)(void* parameter1, uint32_t parameter2);

#define tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR ((BaseType_t)-2)
#define tmrCOMMAND_EXECUTE_CALLBACK ((BaseType_t)-1)
#define tmrCOMMAND_START_DONT_TRACE ((BaseType_t)0)
#define tmrCOMMAND_START ((BaseType_t)1)
#define tmrCOMMAND_RESET ((BaseType_t)2)
#define tmrCOMMAND_STOP ((BaseType_t)3)
#define tmrCOMMAND_CHANGE_PERIOD ((BaseType_t)4)
#define tmrCOMMAND_DELETE ((BaseType_t)5)
#define tmrFIRST_FROM_ISR_COMMAND ((BaseType_t)6)
#define tmrCOMMAND_START_FROM_ISR ((BaseType_t)6)
#define tmrCOMMAND_RESET_FROM_ISR ((BaseType_t)7)
#define tmrCOMMAND_STOP_FROM_ISR ((BaseType_t)8)
#define tmrCOMMAND_CHANGE_PERIOD_FROM_ISR ((BaseType_t)9)

/// Creates a stopped timer in caller memory; period in ticks (> 0); id is the caller's.
TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload,
                                 void* id, TimerCallbackFunction_t callback, StaticTimer_t* buffer);
/// As xTimerCreateStatic with memory from pvPortMalloc; null if it has none.
TimerHandle_t xTimerCreate(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                           TimerCallbackFunction_t callback);
/// Queues a command to the timer task (waiting up to ticks for room; not from an interrupt);
/// value is the command time for start/reset and the new period for change-period. pdPASS/pdFAIL.
BaseType_t xTimerGenericCommand(TimerHandle_t timer, BaseType_t command, TickType_t value,
                                BaseType_t* higher_priority_task_woken, TickType_t ticks);

#define xTimerStart(t, ticks) \
    xTimerGenericCommand((t), tmrCOMMAND_START, xTaskGetTickCount(), NULL, (ticks))
#define xTimerStop(t, ticks) xTimerGenericCommand((t), tmrCOMMAND_STOP, 0u, NULL, (ticks))
#define xTimerReset(t, ticks) \
    xTimerGenericCommand((t), tmrCOMMAND_RESET, xTaskGetTickCount(), NULL, (ticks))
#define xTimerChangePeriod(t, period, ticks) \
    xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD, (period), NULL, (ticks))
#define xTimerDelete(t, ticks) xTimerGenericCommand((t), tmrCOMMAND_DELETE, 0u, NULL, (ticks))
#define xTimerStartFromISR(t, w) \
    xTimerGenericCommand((t), tmrCOMMAND_START_FROM_ISR, xTaskGetTickCountFromISR(), (w), 0u)
#define xTimerStopFromISR(t, w) xTimerGenericCommand((t), tmrCOMMAND_STOP_FROM_ISR, 0u, (w), 0u)
#define xTimerResetFromISR(t, w) \
    xTimerGenericCommand((t), tmrCOMMAND_RESET_FROM_ISR, xTaskGetTickCountFromISR(), (w), 0u)
#define xTimerChangePeriodFromISR(t, period, w) \
    xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD_FROM_ISR, (period), (w), 0u)

/// Runs fn(p1, p2) on the timer task, waiting up to ticks for room in its queue. Thread only.
BaseType_t xTimerPendFunctionCall(PendedFunction_t fn, void* p1, uint32_t p2, TickType_t ticks);
/// Runs fn(p1, p2) on the timer task; pdFAIL if its queue is full. Interrupt context.
BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t fn, void* p1, uint32_t p2,
                                         BaseType_t* higher_priority_task_woken);

/// pdTRUE while the timer runs (as the timer task last processed it). Any context.
BaseType_t xTimerIsTimerActive(TimerHandle_t timer);
void* pvTimerGetTimerID(TimerHandle_t timer);
void vTimerSetTimerID(TimerHandle_t timer, void* id);
const char* pcTimerGetName(TimerHandle_t timer);
TickType_t xTimerGetPeriod(TimerHandle_t timer);
/// Tick (low 32 bits) at which a running timer fires next.
TickType_t xTimerGetExpiryTime(TimerHandle_t timer);
void vTimerSetReloadMode(TimerHandle_t timer, BaseType_t auto_reload);
BaseType_t xTimerGetReloadMode(TimerHandle_t timer);
UBaseType_t uxTimerGetReloadMode(TimerHandle_t timer);
/// The timer task's handle (null before the scheduler starts).
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);

#ifdef __cplusplus
}
#endif

#endif
