#pragma once

#include <stdint.h>

#include "boot/applications.h"
#include "boot/version.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prints the version, logs the boot mode, starts services and hooks. On "Init".
void pelorix_init(void);

// One version record as a single log line; with none, says there is no build info.
void pelorix_print_version(const char* target_label, const Version* version);

// Services first, then hooks; waits for none of them.
void pelorix_init_services(void);

void run_all_services(void);
// Starts one service on a pool thread carrying the entry's appid; does not wait.
void run_service(const PelorixInternalApplication* entry);

void run_all_startup_hooks(void);
// Runs one hook on a "Hook thread" that the reaper frees once the hook returned.
void run_startup_hook(const PelorixInternalOnStartHook* entry);

// Hook thread body and state callback; the context is the hook's table entry.
int32_t startup_hook_thread_callback(void* context);
void startup_hook_thread_state_callback(VeskThread* thread, VeskThreadState state, void* context);

#ifdef __cplusplus
}
#endif
