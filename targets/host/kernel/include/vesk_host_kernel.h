// Host control of the kernel layer, for tests and pelorix-sim. Firmware never includes this header.
#ifndef VESK_HOST_KERNEL_H
#define VESK_HOST_KERNEL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// True on kernel tasks, on the dispatch thread while it runs a handler, and on a host thread after
/// vesk_host_enter_firmware_context (the heap routing asks this). Any thread.
bool vesk_host_is_firmware_context(void);
/// Makes the calling host thread count as firmware from now on (e.g. the thread that runs main).
void vesk_host_enter_firmware_context(void);
/// Host-side memory of the layer itself: while the count is raised the calling thread is not
/// firmware context, so its allocations go to the host heap. Nests.
void vesk_host_heap_enter(void);
void vesk_host_heap_exit(void);

/// Takes the tick over (true: it moves only by vesk_host_tick_advance) or gives it back to the
/// 1 kHz SysTick model, which continues from the present count. Any host thread.
void vesk_host_tick_set_manual(bool manual);
/// Advances the tick by ticks, waking every wait that falls due on the way in order; returns once
/// the timer task has run every timer callback and deferred call due by the new count. Must not be
/// called from the timer task or while holding the core lock.
void vesk_host_tick_advance(uint32_t ticks);
/// The full 64-bit tick count. Any thread.
uint64_t vesk_host_tick_count64(void);

/// Chooses how tasks run, before the scheduler starts: 1 runs one task at a time as the single
/// core does (the highest-priority ready task, switched at kernel calls and the tick); 0 or more
/// than 1 runs every task on its own host thread in parallel. Without a call the environment
/// variable PELORIX_CORES decides, and the parallel mode is the default.
void vesk_host_kernel_set_cores(uint32_t cores);
/// 1 once the scheduler runs in the single-core mode, 0 otherwise. Any thread.
uint32_t vesk_host_kernel_cores(void);

/// Around a wait of a task's host thread outside the kernel (a host condition variable, for a test
/// harness): in the single-core mode the task gives the core up meanwhile, as if it were blocked,
/// and waits for its turn after. Nothing happens in the parallel mode or on other threads; the
/// caller must not hold the core lock.
void vesk_host_task_wait_begin(void);
void vesk_host_task_wait_end(void);

/// Starts the scheduler on a background host thread and returns once it runs. Idempotent.
void vesk_host_kernel_start_background(void);
/// Runs fn(ctx) in a fresh kernel task at priority 16 with a stack of stack_bytes and waits until
/// it has returned and the idle task has reaped the task (starts the scheduler in the background
/// first if needed). Blocks; host threads only.
void vesk_host_run_as_task(void (*fn)(void*), void* ctx, uint32_t stack_bytes);

/// Real size of a task's host stack in bytes, and the deepest the task's own code has reached into
/// it so far (the C library's thread block at its top left out; 0 for no such task). The kernel's
/// high-water marks are the configured size less that use, floored at 0.
uint32_t vesk_host_task_stack_bytes(void* task);
uint32_t vesk_host_task_stack_used_bytes(void* task);

#ifdef __cplusplus
}

/// vesk_host_heap_enter for the life of a scope: host-side state made on a firmware thread.
class VeskHostHeapScope {
  public:
    VeskHostHeapScope() { vesk_host_heap_enter(); }
    ~VeskHostHeapScope() { vesk_host_heap_exit(); }
    VeskHostHeapScope(const VeskHostHeapScope&) = delete;
    VeskHostHeapScope& operator=(const VeskHostHeapScope&) = delete;
};
#endif

#endif
