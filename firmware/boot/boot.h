#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VeskHalRtcBootModeDummy = 0,  // the only mode this target knows
} VeskHalNvmBootMode;

// Core set-up before the kernel runs: reaper queue, log, record registry. Reset path only.
void vesk_init(void);

// Starts the scheduler; returns only if the kernel failed to start or stopped. Reset path only.
void vesk_run(void);

// Body of the "Init" thread: bring-up, services and hooks, then the reaper. Never returns.
int32_t init_task(void* context);

// Hardware bring-up that needs no kernel.
void vesk_hal_init_early(void);

// Hardware bring-up that needs the kernel running; on "Init".
void vesk_hal_init(void);

// The calling thread becomes the reaper of finished threads.
[[noreturn]] void vesk_background(void);

VeskHalNvmBootMode vesk_hal_nvm_get_boot_mode(void);

#ifdef __cplusplus
}
#endif
