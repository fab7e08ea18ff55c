#pragma once

#include <cstdint>

/** True inside an interrupt handler, or with interrupts masked once the scheduler has started. */
bool vesk_kernel_is_irq_or_masked(void);

/** True while the scheduler is running (started and not suspended). Any context. */
bool vesk_kernel_is_running(void);

/** Suspends the scheduler: 0 if it was running, 1 if already suspended, -1 if not started.
 *  Thread context only. */
int32_t vesk_kernel_lock(void);

/** Restores a state returned by vesk_kernel_lock: 1 suspends, 0 resumes; -1 on a bad value or
 *  when the scheduler does not run afterwards. Thread context only. */
int32_t vesk_kernel_restore_lock(int32_t lock);

/** Kernel ticks per second (1000: one tick is one millisecond). */
uint32_t vesk_kernel_get_tick_frequency(void);

/** Ticks since the scheduler started. Any context. */
uint32_t vesk_get_tick(void);

/** Milliseconds to ticks (one to one). */
uint32_t vesk_ms_to_ticks(uint32_t milliseconds);

/** Blocks the calling thread for ticks; 0 yields. Thread context only, never the idle task. */
void vesk_delay_tick(uint32_t ticks);

/** Waits at least milliseconds: blocks from a thread, busy-waits elsewhere. Any context. */
void vesk_delay_ms(uint32_t milliseconds);

/** Busy-waits microseconds on the cycle counter; too large a value is a failed check. Any context.
 */
void vesk_delay_us(uint32_t microseconds);
