/*
 * Wraps the FreeRTOS scheduler, tick count and delays behind calls that depend on the calling
 * context. The interrupt-or-masked test steers them: lock, restore and tick delay fail a check
 * when it is true, the tick read takes its FromISR variant, and the millisecond delay spins on the
 * cycle counter instead of blocking. The lock state stays with the caller as a return value, so
 * nested pairs need no shared variable here.
 */
#include "core/kernel.h"

#include <FreeRTOS.h>
#include <task.h>

#include "core/check.h"
#include "vesk_cpu.h"

namespace {

constexpr uint32_t CYCLES_PER_US = VESK_CPU_CORE_CLOCK_HZ / 1000000;

}  // namespace

bool vesk_kernel_is_irq_or_masked(void) {
    if (vesk_cpu_get_ipsr() != 0) {
        return true;
    }
    // Before the scheduler starts, PRIMASK is disregarded, so vesk_kernel_lock can still return -1
    // there.
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && vesk_cpu_get_primask();
}

bool vesk_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

int32_t vesk_kernel_lock(void) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    switch (xTaskGetSchedulerState()) {
        case taskSCHEDULER_RUNNING:
            vTaskSuspendAll();
            return 0;
        case taskSCHEDULER_SUSPENDED:
            return 1;
        default:
            return -1;
    }
}

int32_t vesk_kernel_restore_lock(int32_t lock) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        return -1;
    }
    if (lock == 1) {
        // A lock that found the scheduler suspended added no level, so there is none to add back.
        if (xTaskGetSchedulerState() != taskSCHEDULER_SUSPENDED) {
            vTaskSuspendAll();
        }
        return 1;
    }
    if (lock != 0) {
        return -1;
    }
    if (xTaskResumeAll() == pdTRUE) {
        // Resuming already switched to another task and back, so the scheduler runs.
        return 0;
    }
    // pdFALSE only says that no switch happened; if an outer suspension remains, the state is
    // still suspended and the result is -1.
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? 0 : -1;
}

uint32_t vesk_kernel_get_tick_frequency(void) {
    return configTICK_RATE_HZ;
}

uint32_t vesk_get_tick(void) {
    if (vesk_kernel_is_irq_or_masked()) {
        return xTaskGetTickCountFromISR();
    }
    return xTaskGetTickCount();
}

uint32_t vesk_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

void vesk_delay_tick(uint32_t ticks) {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    TaskHandle_t idle = xTaskGetIdleTaskHandle();
    vesk_check(idle == nullptr || xTaskGetCurrentTaskHandle() != idle);
    if (ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void vesk_delay_ms(uint32_t milliseconds) {
    if (!vesk_kernel_is_irq_or_masked() && vesk_kernel_is_running()) {
        // The extra tick makes up for the part of the current tick that has already passed.
        if (milliseconds > 0 && milliseconds < 0xFFFFFFFE) {
            vesk_delay_tick(milliseconds + 1);
        } else {
            // Zero stays a plain yield; 0xFFFFFFFF plus one would wrap to 0 and not wait.
            vesk_delay_tick(milliseconds);
        }
        return;
    }
    // Millisecond steps keep the cycle product small, however long the whole wait.
    for (uint32_t i = 0; i < milliseconds; i++) {
        vesk_delay_us(1000);
    }
}

void vesk_delay_us(uint32_t microseconds) {
    vesk_check(microseconds < UINT32_MAX / CYCLES_PER_US);
    const uint32_t cycles = microseconds * CYCLES_PER_US;
    const uint32_t start = vesk_cpu_cycle_counter();
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 gives 32 cycles.
    while (vesk_cpu_cycle_counter() - start < cycles) {
    }
}
