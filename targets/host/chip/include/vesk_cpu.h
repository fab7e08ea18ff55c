// The Cortex-M4 core as the firmware sees it through CMSIS, modelled on a Linux host.
//
// Simulation model and its limits:
// - The single core is modelled by one process-wide "core lock". Whatever is atomic on the chip
//   (masked interrupts, a kernel critical section, a suspended scheduler, a running interrupt
//   handler) holds that lock, so it is atomic here too, although host threads run in parallel.
// - Which task runs is the kernel layer's choice. In its single-core mode it installs a switch
//   hook that a thread runs whenever it takes the core lock from none or gives its last hold
//   back; a task that is not to run waits there, so tasks are switched at those points only.
//   Handlers need no such turn: they run as soon as they get the core lock.
// - PRIMASK and BASEPRI are per host thread. Setting PRIMASK, or raising BASEPRI from 0, takes the
//   core lock; clearing it gives it back. There are no priority levels below the ceiling: any
//   non-zero BASEPRI excludes every handler (on the chip, lines more urgent than it would still
//   run).
// - Interrupts are run one at a time by a single dispatch thread, most urgent pending line first
//   (smaller priority value, then lower line number). A handler is never pre-empted by another one;
//   a line raised during a handler runs after it. While a handler runs, IPSR on the dispatch thread
//   holds its exception number and the thread holds the core lock.
// - The cycle counter is the monotonic clock scaled to 180 MHz, not executed instructions.
// - Halt and reset end the process with fixed exit statuses.
#ifndef VESK_CPU_H
#define VESK_CPU_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CPU_HALT_EXIT_STATUS 70
#define VESK_CPU_RESET_EXIT_STATUS 71
/// Exception number of the system tick (IPSR while its handler runs).
#define VESK_CPU_EXCEPTION_SYSTICK 15u
/// Exception number of interrupt line 0; line n is this plus n.
#define VESK_CPU_EXCEPTION_IRQ0 16u
/// Interrupt lines of the model (the SiWx917's vector table ends at line 74).
#define VESK_CPU_IRQ_COUNT 96

#ifdef __cplusplus
constexpr uint32_t VESK_CPU_CORE_CLOCK_HZ = 180000000u;
#else
#define VESK_CPU_CORE_CLOCK_HZ 180000000u
#endif

/// Active exception number: 0 in thread mode, 15 in SysTick, 16+n in the handler of line n. Any
/// context.
uint32_t vesk_cpu_get_ipsr(void);
/// True while the calling thread has interrupts masked. Any context.
bool vesk_cpu_get_primask(void);
/// Masks interrupts for the calling thread (takes the core lock; may block until it is free).
void vesk_cpu_disable_irq(void);
/// Unmasks interrupts for the calling thread (gives the core lock back).
void vesk_cpu_enable_irq(void);
/// The calling thread's BASEPRI. Any context.
uint32_t vesk_cpu_get_basepri(void);
/// Sets BASEPRI; going from 0 to non-zero takes the core lock (may block), back to 0 gives it back.
void vesk_cpu_set_basepri(uint32_t value);
/// DWT cycle counter at 180 MHz, wrapping at 32 bits. Any context.
uint32_t vesk_cpu_cycle_counter(void);
/// Enables the cycle counter and resets it to 0.
void vesk_cpu_cycle_counter_enable(void);
/// Whether a debugger is attached: never on the host.
bool vesk_cpu_debugger_attached(void);
/// Stops the system for good: flushes the log outputs and ends the process with status 70.
__attribute__((noreturn)) void vesk_cpu_halt(void);
/// Resets the system: flushes the log outputs and ends the process with status 71.
__attribute__((noreturn)) void vesk_cpu_system_reset(void);

/// Installs the handler of interrupt line irqn (null removes it). Any context.
void vesk_cpu_irq_set_handler(int irqn, void (*handler)(void));
/// Enables line irqn; a request pending meanwhile is dispatched now. Any context.
void vesk_cpu_irq_enable(int irqn);
/// Disables line irqn; requests stay pending. Any context.
void vesk_cpu_irq_disable(int irqn);
/// Sets the priority of line irqn; smaller values are more urgent. Any context.
void vesk_cpu_irq_set_priority(int irqn, uint32_t priority);
/// Clears a pending request of line irqn. Any context.
void vesk_cpu_irq_clear_pending(int irqn);
/// Raises line irqn: its handler runs on the dispatch thread once enabled. Any context, never
/// blocks.
void vesk_cpu_irq_set_pending(int irqn);
/// Processor cycles spent in interrupt handlers (SysTick included) since start. Any context.
uint64_t vesk_cpu_isr_cycles_total(void);

#ifdef __cplusplus
}
#endif

#endif
