/*
 * Creates the shared command registry at start-up and gives command bodies a usage printer and a
 * poll for Ctrl+C.
 */
#include "cli/cli.h"

#include <cstdio>

#include "cli/cli_registry.h"
#include "core/check.h"
#include "core/record.h"
#include "print/printf.h"

namespace {

constexpr int CLI_KEY_ETX = 0x03;

}  // namespace

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    // Published last, so whoever opens the record finds the built-in commands already registered.
    vesk_record_create(RECORD_CLI, registry);
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    vesk_check(cmd);
    vesk_check(usage);
    if (arg != nullptr) {
        printf_("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
    } else {
        printf_("usage: %s %s", cmd, usage);
    }
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    if (pipe_state(pipe) == PipeStateBroken) {
        return true;
    }
    if (pipe_bytes_available(pipe) == 0) {
        return false;
    }
    // The byte count above keeps this read from waiting, provided the pipe is also the thread's
    // standard input.
    return getchar_() == CLI_KEY_ETX;
}
