// Kernel configuration of this firmware (the values the firmware relies on).
#ifndef FREERTOS_CONFIG_H
#define FREERTOS_CONFIG_H

#define configTICK_RATE_HZ 1000u
#define configMAX_PRIORITIES 32u
#define configMAX_TASK_NAME_LEN 24u
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 3
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
// Interrupts at this BASEPRI value and below in urgency may call the kernel's FromISR functions.
#define configMAX_SYSCALL_INTERRUPT_PRIORITY 0x14u
#define configKERNEL_INTERRUPT_PRIORITY 0xFFu
#define configCPU_CLOCK_HZ 180000000u
#define configTIMER_TASK_PRIORITY 30u
// Commands (timer operations, deferred calls) that may wait for the timer task at one time.
#define configTIMER_QUEUE_LENGTH 32u
#define configIDLE_TASK_NAME "(-_-)"
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 1
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1
#define configUSE_TIMERS 1
#define configUSE_TASK_NOTIFICATIONS 1
#define configUSE_TRACE_FACILITY 1
#define configGENERATE_RUN_TIME_STATS 1
#define configRECORD_STACK_HIGH_ADDRESS 1
#define configUSE_16_BIT_TICKS 0
#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configMINIMAL_STACK_SIZE 128u
// Host stacks are far larger than the target's, so high-water marks need more than 16 bits.
#define configSTACK_DEPTH_TYPE uint32_t
#define configRUN_TIME_COUNTER_TYPE uint32_t

#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_xTaskDelayUntil 1
#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_xTaskGetSchedulerState 1
#define INCLUDE_xTaskGetCurrentTaskHandle 1
#define INCLUDE_xTaskGetIdleTaskHandle 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_eTaskGetState 1
#define INCLUDE_xTimerPendFunctionCall 1
#define INCLUDE_xSemaphoreGetMutexHolder 1
#define INCLUDE_xTaskResumeFromISR 1

#ifdef __cplusplus
extern "C" {
#endif
/// The kernel's assertion hook, provided by the firmware; it does not return.
void vAssertCalled(const char* file, int line);
#ifdef __cplusplus
}
#endif
#define configASSERT(x)                        \
    do {                                       \
        if (!(x)) {                            \
            vAssertCalled(__FILE__, __LINE__); \
        }                                      \
    } while (0)

#endif
