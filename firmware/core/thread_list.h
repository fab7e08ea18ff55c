#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// One kernel task as of the latest snapshot. Owned by its list; the texts are the list's copies.
typedef struct {
    VeskThreadId thread;          // key
    const char* app_id;           // vesk_thread_get_appid of the task
    const char* name;             // kernel task name
    VeskThreadPriority priority;  // current, possibly inherited
    uintptr_t stack_address;      // lowest address of the stack
    size_t heap;                  // bytes of heap the task holds, 0 when not traced
    uint32_t stack_size;          // bytes
    uint32_t stack_min_free;      // smallest free stack ever seen, bytes
    const char* state;            // vesk_thread_state_name of the kernel state
    float cpu;                    // percent of processor time since the previous snapshot
    uint32_t counter_previous;    // task run-time counter at the previous snapshot, cycles
    uint32_t counter_current;     // ... and at the latest one
    uint32_t tick;                // tick of the latest snapshot that saw the task
} VeskThreadListItem;

// A list belongs to one caller and is not locked.
VeskThreadList* vesk_thread_list_alloc(void);
void vesk_thread_list_free(VeskThreadList* list);

size_t vesk_thread_list_size(VeskThreadList* list);

// Items in the order their tasks were first seen; position must be below the size.
VeskThreadListItem* vesk_thread_list_get_at(VeskThreadList* list, size_t position);

// The item of the task, added (zero-filled) at the end when new.
VeskThreadListItem* vesk_thread_list_get_or_insert(VeskThreadList* list, VeskThreadId thread);

// Closes a snapshot taken at tick with total run time runtime (cycles): drops the items of tasks
// the snapshot did not see and computes every cpu figure.
void vesk_thread_list_process(VeskThreadList* list, uint32_t runtime, uint32_t tick);

// Share of the processor spent in interrupt handlers between the last two snapshots (a fraction,
// not percent).
float vesk_thread_list_get_isr_time(VeskThreadList* list);

#ifdef __cplusplus
}
#endif
