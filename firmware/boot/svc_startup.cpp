/*
 * Takes the system from a running Init thread to started services and hooks. Control goes from
 * pelorix_init through the two table walks to one allocate, configure and start sequence per row.
 * Services run on without further care from here, while a hook's thread is freed through its state
 * callback. That callback depends on the reaper, which Init becomes only after pelorix_init has
 * returned.
 */
#include "boot/svc_startup.h"

#include "boot/boot.h"
#include "core/check.h"
#include "core/log.h"

namespace {

constexpr char TAG_PELORIX[] = "Pelorix";
constexpr char TAG_SVC_STARTUP[] = "SvcStartup";

}  // namespace

void pelorix_init(void) {
    pelorix_print_version("Firmware", version_get());
    vesk_log_print_format(VeskLogLevelInfo, TAG_PELORIX, "Boot mode %d",
                          static_cast<int>(vesk_hal_nvm_get_boot_mode()));
    pelorix_init_services();
    // Every thread is started; services and hooks may still be initialising.
    vesk_log_print_format(VeskLogLevelInfo, TAG_PELORIX, "Startup complete");
}

void pelorix_print_version(const char* target_label, const Version* version) {
    if (version == nullptr) {
        vesk_log_print_format(VeskLogLevelInfo, TAG_PELORIX, "No build info for %s", target_label);
        return;
    }
    // The branch number getter gives "0", so a build from a modified tree prints its hash followed
    // by "(0) (dirty)", and an unmodified one by "(0)".
    vesk_log_print_format(
        VeskLogLevelInfo, TAG_PELORIX,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s "
        "(%s)%s\r\n\tGit Branch:\t\t%s",
        target_label, version_get_version(version), version_get_builddate(version),
        version_get_githash(version), version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
}

void pelorix_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void run_all_services(void) {
    // The cast makes the argument match %d, since size_t need not have the width of int in a
    // variable argument list.
    vesk_log_print_format(VeskLogLevelInfo, TAG_SVC_STARTUP, "Starting %d services",
                          static_cast<int>(PELORIX_SERVICES_COUNT));
    for (const PelorixInternalApplication& entry : PELORIX_SERVICES) {
        run_service(&entry);
    }
}

void run_service(const PelorixInternalApplication* entry) {
    vesk_check(entry);
    vesk_log_print_format(VeskLogLevelDebug, TAG_SVC_STARTUP, "Starting service %s", entry->name);
    VeskThread* thread =
        vesk_thread_alloc_service(entry->name, entry->stack_size, entry->app, nullptr);
    // Set between allocation and start, so the service already carries its appid when its first
    // code runs.
    vesk_thread_set_appid(thread, entry->appid);
    vesk_thread_start(thread);
}

void run_all_startup_hooks(void) {
    vesk_log_print_format(VeskLogLevelInfo, TAG_SVC_STARTUP, "Running %d startup hooks",
                          static_cast<int>(PELORIX_ON_SYSTEM_START_COUNT));
    for (const PelorixInternalOnStartHook& entry : PELORIX_ON_SYSTEM_START) {
        run_startup_hook(&entry);
    }
}

void run_startup_hook(const PelorixInternalOnStartHook* entry) {
    vesk_check(entry);
    // The thread gets the entry's address, not a copy, so the entry must outlive this call; table
    // rows do. The const_cast only fits the untyped context parameter, and the thread body casts
    // back to const before reading.
    VeskThread* thread =
        vesk_thread_alloc_ex("Hook thread", entry->stack_size, startup_hook_thread_callback,
                             const_cast<PelorixInternalOnStartHook*>(entry));
    // Installed before the start, because a short hook could otherwise end with nothing registered
    // to free its thread.
    vesk_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    vesk_thread_start(thread);
}

int32_t startup_hook_thread_callback(void* context) {
    static_cast<const PelorixInternalOnStartHook*>(context)->callback();
    return 0;
}

void startup_hook_thread_state_callback(VeskThread* thread, VeskThreadState state, void* context) {
    (void)context;
    vesk_assert(thread);
    // Stopped is reported by the reaper, after the task is gone.
    if (state == VeskThreadStateStopped) {
        // Freeing on an earlier state would release the thread's memory while the hook could still
        // be using it.
        vesk_thread_free(thread);
    }
}
