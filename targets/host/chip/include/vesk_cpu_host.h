// Host-side control of the processor model, for the kernel layer, the simulated peripherals,
// pelorix-sim and tests. Firmware never includes this header.
#ifndef VESK_CPU_HOST_H
#define VESK_CPU_HOST_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Takes the core lock for the calling thread (recursive per thread; may block).
void vesk_core_lock(void);
/// Gives one hold of the core lock back.
void vesk_core_unlock(void);
/// Number of holds the calling thread has on the core lock (0: it does not hold it).
uint32_t vesk_core_lock_depth(void);
/// Waits on cv with the core lock released meanwhile; the caller must hold it exactly once.
void vesk_core_wait(pthread_cond_t* cv);
/// Installs the function the calling thread runs each time it takes the core lock while holding
/// none and each time it is about to give its last hold back; it runs with the lock held once and
/// may wait in vesk_core_wait (the single-core scheduler switches tasks there). Null removes it.
void vesk_core_set_switch_hook(void (*hook)(void));
/// Gives up every hold of the calling thread (PRIMASK and BASEPRI cleared), for a thread about to
/// end.
void vesk_core_unlock_all(void);

/// Runs fn on the dispatch thread as the SysTick exception, every millisecond of the monotonic
/// clock from now on (missed periods coalesce: the handler reads the clock). Null stops it.
void vesk_cpu_systick_start(void (*fn)(void));

/// Adds a function that vesk_cpu_halt and vesk_cpu_system_reset call before ending the process
/// (log outputs flush there). Up to 8.
void vesk_cpu_add_exit_hook(void (*fn)(void));

/// Monotonic clock in nanoseconds (the time base of the cycle counter and of SysTick).
uint64_t vesk_cpu_monotonic_ns(void);

#ifdef __cplusplus
}
#endif

#endif
