#pragma once
// The interactive shell: one thread that reads keys from its side of a pipe, edits lines and runs
// the commands of a registry, with history, completions and ANSI output.

#include "cli/cli_registry.h"
#include "cli/containers/pipe.h"

typedef struct CliShell CliShell;

// Prints the banner when the shell starts, on the shell's thread.
typedef void (*CliShellMotd)(void* context);

// External commands; none exist in this system, so it is always null.
typedef struct CliShellExtConfig CliShellExtConfig;

// motd, pipe and registry must not be null. The shell is not started. Thread only.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliShellExtConfig* ext_config);

// Before the start only; the text is not copied. "%s>: " of it must fit in 30 characters.
void cli_shell_set_prompt(CliShell* shell, const char* prompt);

// Before the start only: the shell frees its pipe side when its thread ends.
void cli_shell_free_pipe_on_exit(CliShell* shell);

// Starts the "CliShell" thread. It ends on "exit", Ctrl+D, or a broken pipe with no input left.
void cli_shell_start(CliShell* shell);

// Blocks until the shell thread has ended.
void cli_shell_join(CliShell* shell);

// After the join.
void cli_shell_free(CliShell* shell);
