#pragma once
// The command line: command flags and callbacks, the global registry's record and on-start hook,
// and small helpers for command bodies.

#include <cstdint>

#include "cli/containers/pipe.h"
#include "core/string.h"

// Name of the record that publishes the global CliRegistry.
#define RECORD_CLI "cli"

typedef enum : uint8_t {
    CliCommandFlagDefault = 0,          // run on a thread of its own
    CliCommandFlagParallelUnsafe = 1,   // carried, no effect here
    CliCommandFlagInsomniaSafe = 2,     // carried, no effect here
    CliCommandFlagDontAttachStdio = 4,  // the command thread gets no pipe as standard streams
    CliCommandFlagUseShellThread = 8,   // runs on the shell's own thread
    CliCommandFlagExclusive = 16,       // one instance at a time across all shells
    CliCommandFlagExternal = 32,        // carried, no effect here
} CliCommandFlag;

// pipe is the command's terminal (normally reached through standard output and input); args are
// the words after the command name, which the command may change in place.
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VeskString* args, void* context);

// On-start hook: creates the global registry with the firmware's commands as record "cli".
void cli_on_system_start(void);

// Prints "usage: cmd usage", or with arg "cmd: illegal option -- arg\r\nusage: cmd usage", to
// standard output. cmd and usage must not be null.
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

// True if the pipe is broken; else, if a byte is waiting, reads it from standard input (it is
// consumed either way) and tells whether it was Ctrl+C (ETX). Never blocks.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);
