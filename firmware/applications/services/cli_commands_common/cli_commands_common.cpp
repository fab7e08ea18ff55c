/*
 * Prints the shell banner and implements the plain diagnostic commands: memory figures, the
 * free-block list, echo and uptime. The handlers keep no state between calls and write whatever
 * they read straight out through printf_. Only echo looks at its arguments.
 */
#include "applications/services/cli_commands_common/cli_commands_common.h"

#include <cstdio>

#include "boot/version.h"
#include "config/cli_settings.h"
#include "core/kernel.h"
#include "core/memmgr.h"
#include "core/memmgr_heap.h"
#include "print/printf.h"

void cli_main_motd(void* context) {
    (void)context;
    printf_("\x1b[38;2;255;130;0m\r\n");
    // The bright white set after the number stays on for the following lines until the reset
    // below, so the version line prints in the terminal's default colours.
    printf_("\x1b[97mWelcome to ORNEL Pad \x1b[93m917\x1b[97m Command Line Interface!\r\n");
    printf_("Read the manual: " PELORIX_CLI_MANUAL_URL "\r\n");
    printf_("Run `help` or `?` to list available commands\r\n\r\n");
    printf_("\x1b[0m");
    const Version* version = version_get();
    if (version != nullptr) {
        printf_("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
                version_get_version(version), version_get_githash(version),
                version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    }
}

void cli_command_free(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    printf_("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf_("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf_("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf_("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf_("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf_("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_echo(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)context;
    // The text goes in as an argument, not as the format, so a percent sign typed by the user
    // prints literally.
    printf_("%s\r\n", vesk_string_get_cstr(args));
}

void cli_command_uptime(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // Integer division drops the unfinished second. For example, 93784 seconds print as 01d 02h
    // 03m 04s.
    const unsigned long seconds = vesk_get_tick() / vesk_kernel_get_tick_frequency();
    printf_("Uptime: %02lud %02luh %02lum %02lus", seconds / 86400, (seconds / 3600) % 24,
            (seconds / 60) % 60, seconds % 60);
}
