#pragma once
// The `crypto` command: provisioning and inspection of the key store (list, read, write,
// generate keys and CSRs, dump and wipe the key area, read-only mode). Every subcommand ends with
// "RET: 0" on success or "RET: 1" on failure, for scripts on the other side.
#include "cli/cli.h"
#include "core/string.h"

/// Command body; runs on the command's thread and waits for the network processor.
void crypto_command(PipeSide* pipe, VeskString* args, void* context);
