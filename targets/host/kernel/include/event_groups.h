// Event groups: 24 usable bits; interrupts hand set/clear requests to the timer task.
#ifndef EVENT_GROUPS_H
#define EVENT_GROUPS_H

#include "FreeRTOS.h"
#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef TickType_t EventBits_t;

/// Creates an event group in caller memory, all bits clear.
EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* buffer);
/// As xEventGroupCreateStatic with memory from pvPortMalloc; null if it has none.
EventGroupHandle_t xEventGroupCreate(void);
/// Deletes an event group; waiting tasks are released with value 0. Thread only.
void vEventGroupDelete(EventGroupHandle_t group);
/// Sets bits and wakes the tasks they satisfy; returns the bits after waiters cleared theirs.
/// Thread.
EventBits_t xEventGroupSetBits(EventGroupHandle_t group, EventBits_t bits);
/// Clears bits; returns the bits before clearing. Thread.
EventBits_t xEventGroupClearBits(EventGroupHandle_t group, EventBits_t bits);
/// Queues the setting to the timer task; pdFAIL if its queue is full. Interrupt context.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t group, EventBits_t bits,
                                     BaseType_t* higher_priority_task_woken);
/// Queues the clearing to the timer task; pdFAIL if its queue is full. Interrupt context.
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t group, EventBits_t bits);
/// Waits up to ticks for any or all of bits; returns the bits at wake-up or time-out. Thread only.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t group, EventBits_t bits,
                                BaseType_t clear_on_exit, BaseType_t wait_for_all,
                                TickType_t ticks);
/// Sets set_bits, then waits for all of wait_bits and clears them (a rendezvous). Thread only.
EventBits_t xEventGroupSync(EventGroupHandle_t group, EventBits_t set_bits, EventBits_t wait_bits,
                            TickType_t ticks);
/// Present bits. Any context.
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t group);
#define xEventGroupGetBits(g) xEventGroupClearBits((g), 0)

/// What the timer task runs for xEventGroupSetBitsFromISR / ClearBitsFromISR.
void vEventGroupSetBitsCallback(void* group, uint32_t bits);
void vEventGroupClearBitsCallback(void* group, uint32_t bits);

#ifdef __cplusplus
}
#endif

#endif
