#include "core/critical.h"

#include <FreeRTOS.h>
#include <task.h>

#include "core/kernel.h"
#include "vesk_cpu.h"

// Every event-loop notification passes through here: keep it out of flash wait states.
#define VESK_CRITICAL_IN_RAM __attribute__((section(".ramfunc"), noinline))

VESK_CRITICAL_IN_RAM __VeskCriticalInfo __vesk_critical_enter(void) {
    __VeskCriticalInfo info = {};
    info.from_isr = vesk_cpu_get_ipsr() != 0 || vesk_cpu_get_primask();
    info.kernel_running = vesk_kernel_is_running();
    if (info.from_isr) {
        // Raises the mask to the kernel's ceiling, masking every interrupt that may call the
        // kernel.
        info.isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if (info.kernel_running) {
        taskENTER_CRITICAL();
    } else {
        vesk_cpu_disable_irq();
    }
    return info;
}

VESK_CRITICAL_IN_RAM void __vesk_critical_exit(__VeskCriticalInfo info) {
    if (info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info.isrm);
    } else if (info.kernel_running) {
        taskEXIT_CRITICAL();
    } else {
        vesk_cpu_enable_irq();
    }
}
