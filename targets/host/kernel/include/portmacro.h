// Port layer of the host kernel: Cortex-M4 types, critical sections on the core lock.
#ifndef PORTMACRO_H
#define PORTMACRO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 32-bit as on the Cortex-M4, so that figures and wrap-around match the target.
typedef uint32_t StackType_t;  // one stack word: stack depths are in words of 4 bytes
typedef int32_t BaseType_t;
typedef uint32_t UBaseType_t;
typedef uint32_t TickType_t;

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFu)
#define portTICK_PERIOD_MS ((TickType_t)1000u / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8
#define portSTACK_GROWTH (-1)
#define portTICK_TYPE_IS_ATOMIC 1

/// Enters the kernel's nesting critical section (takes the core lock; may block). Thread only.
void vPortEnterCritical(void);
/// Leaves one level of the kernel's critical section.
void vPortExitCritical(void);
/// Raises BASEPRI to the syscall ceiling and returns the previous value. Any context.
uint32_t ulPortRaiseBASEPRI(void);
/// Restores BASEPRI (a value from ulPortRaiseBASEPRI). Any context.
void vPortSetBASEPRI(uint32_t value);
/// Parallel mode: lets other host threads run. Single-core mode: the caller goes behind the ready
/// tasks of its priority.
void vPortYield(void);

#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portDISABLE_INTERRUPTS() ((void)ulPortRaiseBASEPRI())
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)
#define portYIELD() vPortYield()
// A wake from a handler already asks for the switch (in the single-core mode it happens at the
// running task's next kernel call), so there is nothing more to do on interrupt exit.
#define portYIELD_FROM_ISR(x) ((void)(x))
#define portEND_SWITCHING_ISR(x) ((void)(x))
#define portNOP()

#ifdef __cplusplus
}
#endif

#endif
