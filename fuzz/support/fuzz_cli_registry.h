// The commands behind the fuzz targets' shells: ones that print their arguments (on their own
// thread, on the shell's, exclusive), five sharing a prefix for the completion grid, and one that
// reads the keys until Ctrl+C or the hang-up.
#pragma once

#include "cli/cli.h"
#include "cli/cli_registry.h"
#include "cli/containers/pipe.h"
#include "core/kernel.h"
#include "print/printf.h"

namespace fuzz_cli {

inline void say_command(PipeSide*, VeskString* args, void*) {
    printf_("[%s]", vesk_string_get_cstr(args));
}

inline void wait_command(PipeSide* pipe, VeskString*, void*) {
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        if (pipe_bytes_available(pipe) == 0) {
            vesk_delay_ms(1);
        }
    }
}

// Made once, kept for the process.
inline CliRegistry* registry() {
    static CliRegistry* registry = [] {
        CliRegistry* r = cli_registry_alloc();
        for (const char* name : {"aa0", "aa1", "aa2", "aa3", "aa4", "say"}) {
            cli_registry_add_command(r, name, CliCommandFlagDefault, say_command, nullptr);
        }
        cli_registry_add_command(r, "here", CliCommandFlagUseShellThread, say_command, nullptr);
        cli_registry_add_command(r, "wait", CliCommandFlagDefault, wait_command, nullptr);
        cli_registry_add_command(r, "solo", CliCommandFlagExclusive, say_command, nullptr);
        return r;
    }();
    return registry;
}

}  // namespace fuzz_cli
