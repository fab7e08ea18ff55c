#pragma once

#include <FreeRTOS.h>
#include <task.h>

#include <cstddef>
#include <cstdint>

// pvPortMalloc and vPortFree (declared by the kernel) are this heap's allocate and release:
// zero-filled memory, never nullptr (out of memory is a crash), never from an interrupt handler.

/** memmgr_heap_get_thread_memory's answer for a thread that is not traced. */
constexpr size_t MEMMGR_HEAP_THREAD_MEMORY_UNKNOWN = 0xFFFFFFFF;

/** Size of the largest free block, header included. Thread context; suspends the scheduler. */
size_t memmgr_heap_get_max_free_block(void);

/** Prints "A <address> S <size>" for every free block to the thread's standard output. Thread. */
void memmgr_heap_printf_free_blocks(void);

/** Starts accounting thread_id's allocations; a failed check if already traced. Thread context. */
void memmgr_heap_enable_thread_trace(TaskHandle_t thread_id);

/** Stops accounting thread_id; a failed check if it was not traced. Thread context. */
void memmgr_heap_disable_thread_trace(TaskHandle_t thread_id);

/** Bytes thread_id still holds, or MEMMGR_HEAP_THREAD_MEMORY_UNKNOWN if not traced. Thread. */
size_t memmgr_heap_get_thread_memory(TaskHandle_t thread_id);

/** realloc for heap blocks: size 0 frees and gives nullptr, else a new block holding the old
 *  contents (as much as fits). Thread context. */
void* memmgr_heap_realloc(void* pointer, size_t size);
