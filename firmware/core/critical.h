#pragma once

#include <cstdint>

/** What __vesk_critical_exit needs to undo an __vesk_critical_enter. */
struct __VeskCriticalInfo {
    uint32_t isrm;        // interrupt mask (BASEPRI) to restore, when entered from_isr
    bool from_isr;        // entered inside an interrupt handler or with interrupts masked
    bool kernel_running;  // the scheduler was running at entry
};

/** Enters a short critical section; nests. Any context, never blocks. */
__VeskCriticalInfo __vesk_critical_enter(void);

/** Leaves the critical section entered with info. Same context as the enter. */
void __vesk_critical_exit(__VeskCriticalInfo info);
