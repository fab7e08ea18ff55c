#pragma once
// Named dictionary of commands shared by all shells. Threads only; every call takes the
// registry's recursive mutex, so a command may look commands up while its thread holds it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "cli/cli.h"
#include "core/semaphore.h"
#include "core/string.h"

typedef struct CliRegistry CliRegistry;

typedef struct {
    void* context;                               // passed to the callback
    CliCommandExecuteCallback execute_callback;  //
    uint8_t flags;                               // CliCommandFlag bits
    uint32_t stack_depth;                        // bytes of the command's own thread
    VeskSemaphore* run_semaphore;                // Exclusive commands: max 1, initially 1
} CliRegistryCommand;

// One dictionary entry; the name is owned by the registry.
typedef struct {
    VeskString* name;
    CliRegistryCommand command;
} CliRegistryEntry;

// Stack of a command added without one, bytes.
constexpr uint32_t CLI_REGISTRY_DEFAULT_STACK_SIZE = 4096;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

// name must not contain a space; UseShellThread and DontAttachStdio exclude each other. An
// existing name gets the new record.
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, uint8_t flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 uint32_t stack_size);
void cli_registry_add_command(CliRegistry* registry, const char* name, uint8_t flags,
                              CliCommandExecuteCallback callback, void* context);

// Copies the record of exactly that name; false if there is none.
bool cli_registry_get_command(CliRegistry* registry, const VeskString* name,
                              CliRegistryCommand* out);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);

// The entries in the dictionary's own order (the order names were first added); valid while
// the caller holds the lock and adds nothing.
std::span<const CliRegistryEntry> cli_registry_get_commands(CliRegistry* registry);

// Registers every entry of PELORIX_CLI_COMMANDS (no context).
void cli_commands_init(CliRegistry* registry);
