#pragma once

#include <cstdint>

/** Peripheral interrupts a handler can be registered for. */
enum VeskHalInterruptId : uint8_t {
    VeskHalInterruptIdTimer0 = 0,
    VeskHalInterruptIdTimer1 = 1,
    VeskHalInterruptIdTimer2 = 2,
    VeskHalInterruptIdTimer3 = 3,
    VeskHalInterruptIdQEI = 4,
    VeskHalInterruptIdMax = 5,
};

/** Priorities of registered handlers; the line gets hardware priority 10 minus this. */
enum VeskHalInterruptPriority : int8_t {
    VeskHalInterruptPriorityLowest = -3,
    VeskHalInterruptPriorityLower = -2,
    VeskHalInterruptPriorityLow = -1,
    VeskHalInterruptPriorityNormal = 0,
    VeskHalInterruptPriorityHigh = 1,
    VeskHalInterruptPriorityHigher = 2,
    VeskHalInterruptPriorityHighest = 3,
    VeskHalInterruptPriorityKamiSama = 6,
};

/** A registered peripheral handler; runs in interrupt context and must not block. */
typedef void (*VeskHalInterruptISR)(void* context);

/** Interrupt line of a peripheral interrupt id (2, 3, 4, 5, 49). */
int vesk_hal_interrupt_irqn(VeskHalInterruptId id);

/** Interrupt controller bring-up; logs "Init OK". Thread context. */
void vesk_hal_interrupt_init(void);

/** Registers isr (the slot must be empty) at priority and enables its line, or with a null isr
 *  disables the line and empties the slot. Masks interrupts; any context. */
void vesk_hal_interrupt_set_isr_ex(VeskHalInterruptId id, VeskHalInterruptPriority priority,
                                   VeskHalInterruptISR isr, void* context);

/** vesk_hal_interrupt_set_isr_ex at VeskHalInterruptPriorityNormal. */
void vesk_hal_interrupt_set_isr(VeskHalInterruptId id, VeskHalInterruptISR isr, void* context);

/** Processor cycles spent in registered peripheral handlers so far (wraps). Any context. */
uint32_t vesk_hal_interrupt_get_time_in_isr_total(void);

/** Name of an exception number (interrupt line + 16) for crash reports, or null. Any context. */
const char* vesk_hal_interrupt_get_name(uint32_t exception_number);
