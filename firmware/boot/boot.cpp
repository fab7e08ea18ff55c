#include "boot/boot.h"

#include <FreeRTOS.h>
#include <task.h>

#include "boot/svc_startup.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "vesk_cpu.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/dma.h"
#include "vesk_hal/interrupt.h"
#include "vesk_hal/pwm.h"
#include "vesk_hal/random.h"
#include "vesk_hal/resources.h"
#include "vesk_hal/serial_control.h"

namespace {

// Bring-up steps whose hardware modules do not exist on this target yet. Each module takes over
// its step as it is built; the order of the steps is fixed here. The bus gates need no step of
// their own: each owner switches its gates on.
void bus_init_early() {}
void memory_init() {}
void crypto_glue_init() {}

// The trace unit's cycle counter feeds the kernel's run-time statistics and the busy waits.
void cortex_init_early() {
    vesk_cpu_cycle_counter_enable();
}

void check_pre_kernel() {
    vesk_check(!vesk_kernel_is_irq_or_masked());
    vesk_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

}  // namespace

void vesk_init(void) {
    check_pre_kernel();
    vesk_thread_init();
    vesk_log_init();
    vesk_record_init();
}

void vesk_run(void) {
    check_pre_kernel();
    vTaskStartScheduler();
}

int32_t init_task(void* context) {
    (void)context;
    vesk_hal_init();
    pelorix_init();
    vesk_background();
}

void vesk_hal_init_early(void) {
    cortex_init_early();
    vesk_hal_clock_init_early();
    bus_init_early();
    vesk_hal_dma_init();
    vesk_hal_resources_init_early();
    vesk_log_print_format(VeskLogLevelInfo, "VeskHalOs", "Init OK");
}

void vesk_hal_init(void) {
    memory_init();
    vesk_hal_clock_init();
    vesk_hal_random_init();
    vesk_hal_serial_control_init();
    vesk_hal_interrupt_init();
    vesk_hal_resources_init();
    vesk_hal_pwm_init();
    crypto_glue_init();
}

void vesk_background(void) {
    vesk_thread_scrub();
}

VeskHalNvmBootMode vesk_hal_nvm_get_boot_mode(void) {
    return VeskHalRtcBootModeDummy;
}
