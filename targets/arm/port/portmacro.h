// Port layer of the kernel API for the chip's Cortex-M4F (ARMv7E-M, FPv4-SP, thumb-2).
//
// The kernel masks interrupts by raising BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY rather
// than by PRIMASK, so lines more urgent than the ceiling (which never call the kernel) still run
// inside a critical section. A context switch is requested by pending PendSV; it runs once no
// other handler is active. The implementation of the functions below belongs to the kernel port
// linked into the image; this build only compiles against them.
#ifndef PORTMACRO_H
#define PORTMACRO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t StackType_t;  // one stack word: stack depths are in words of 4 bytes
typedef int32_t BaseType_t;
typedef uint32_t UBaseType_t;
typedef uint32_t TickType_t;

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFu)
#define portTICK_PERIOD_MS ((TickType_t)1000u / configTICK_RATE_HZ)
// The AAPCS requires 8-byte stack alignment at public interfaces.
#define portBYTE_ALIGNMENT 8
#define portSTACK_GROWTH (-1)
// A 32-bit load is one instruction on this core.
#define portTICK_TYPE_IS_ATOMIC 1

/// Enters the kernel's nesting critical section (BASEPRI at the ceiling). Thread only.
void vPortEnterCritical(void);
/// Leaves one level of the kernel's critical section.
void vPortExitCritical(void);

/// Raises BASEPRI to the syscall ceiling and returns the previous value. Any context.
static inline uint32_t ulPortRaiseBASEPRI(void) {
    uint32_t previous;
    uint32_t ceiling = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    // The barriers make the new mask take effect before the next instruction.
    __asm volatile(
        "mrs %0, basepri\n"
        "msr basepri, %1\n"
        "isb\n"
        "dsb\n"
        : "=&r"(previous)
        : "r"(ceiling)
        : "memory");
    return previous;
}

/// Restores BASEPRI (a value from ulPortRaiseBASEPRI). Any context.
static inline void vPortSetBASEPRI(uint32_t value) {
    __asm volatile("msr basepri, %0" : : "r"(value) : "memory");
}

// Interrupt control and state register of the system control block; bit 28 pends PendSV.
#define portNVIC_INT_CTRL_REG (*(volatile uint32_t*)0xE000ED04u)
#define portNVIC_PENDSVSET_BIT (1u << 28)

/// Requests a context switch; it happens when PendSV runs. Any context.
static inline void vPortYield(void) {
    portNVIC_INT_CTRL_REG = portNVIC_PENDSVSET_BIT;
    // The switch happens before the caller's next instruction when nothing masks PendSV.
    __asm volatile("dsb\nisb" ::: "memory");
}

#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portDISABLE_INTERRUPTS() ((void)ulPortRaiseBASEPRI())
#define portENABLE_INTERRUPTS() vPortSetBASEPRI(0)
#define portYIELD() vPortYield()
#define portEND_SWITCHING_ISR(x) \
    do {                         \
        if (x) {                 \
            vPortYield();        \
        }                        \
    } while (0)
#define portYIELD_FROM_ISR(x) portEND_SWITCHING_ISR(x)
#define portNOP() __asm volatile("nop")

#ifdef __cplusplus
}
#endif

#endif
