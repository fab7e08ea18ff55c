#pragma once
// The firmware's own diagnostic commands and the shell banner. Each command runs on a thread of
// its own with the shell's pipe as standard output and input.

#include "cli/cli.h"

// The banner, printed once when a shell starts; context unused.
void cli_main_motd(void* context);

// "free": heap and pool figures.
void cli_command_free(PipeSide* pipe, VeskString* args, void* context);
// "top [interval_ms]": the thread table, redrawn every interval until Ctrl+C; once for 0 or less.
void cli_command_top(PipeSide* pipe, VeskString* args, void* context);
// "log [level]": streams the log into the shell until Ctrl+C, at level while it runs.
void cli_command_log(PipeSide* pipe, VeskString* args, void* context);
// "free_blocks": the heap's free-block list.
void cli_command_free_blocks(PipeSide* pipe, VeskString* args, void* context);
// "echo text": prints its arguments.
void cli_command_echo(PipeSide* pipe, VeskString* args, void* context);
// "uptime": days, hours, minutes and seconds since start.
void cli_command_uptime(PipeSide* pipe, VeskString* args, void* context);
