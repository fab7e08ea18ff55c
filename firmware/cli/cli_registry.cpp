/*
 * Keeps the commands in a vector of named records guarded by one recursive mutex. Adding a command
 * and looking one up lock for themselves; walking the entries needs the caller to hold the lock
 * throughout. A lookup hands out a copy of the record, so a command can run without the lock while
 * its name is being replaced. Semaphores in such copies still belong to the registry, which frees
 * them only when it is freed itself.
 */
#include "cli/cli_registry.h"

#include <cstring>
#include <vector>

#include "boot/applications.h"
#include "core/check.h"
#include "core/mutex.h"

struct CliRegistry {
    std::vector<CliRegistryEntry> commands;  // in the order names were first added
    // Run semaphores of replaced records: a copy of the old record may still be running and give
    // its semaphore back, so they live as long as the registry.
    std::vector<VeskSemaphore*> retired_semaphores;
    VeskMutex* mutex;  // recursive
};

namespace {

// Holds the registry's mutex for a scope, so early returns release it too. Copying is deleted
// because a second object would release the mutex once more than it was acquired.
class RegistryLock {
  public:
    explicit RegistryLock(CliRegistry* registry) : registry_(registry) {
        cli_registry_lock(registry_);
    }
    ~RegistryLock() { cli_registry_unlock(registry_); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    CliRegistry* registry_;
};

// The caller must hold the lock. The pointer is good only until a new name is added, since growing
// the vector can move its entries.
CliRegistryEntry* cli_registry_find(CliRegistry* registry, const char* name) {
    for (CliRegistryEntry& entry : registry->commands) {
        if (vesk_string_equal_str(entry.name, name)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

CliRegistry* cli_registry_alloc(void) {
    auto* registry = new CliRegistry{};
    registry->mutex = vesk_mutex_alloc(VeskMutexTypeRecursive);
    return registry;
}

// Takes no lock, so no other thread may still be using the registry, or running a command whose
// copied record points to one of these semaphores.
void cli_registry_free(CliRegistry* registry) {
    vesk_check(registry);
    for (CliRegistryEntry& entry : registry->commands) {
        vesk_string_free(entry.name);
        if (entry.command.run_semaphore != nullptr) {
            vesk_semaphore_free(entry.command.run_semaphore);
        }
    }
    for (VeskSemaphore* semaphore : registry->retired_semaphores) {
        vesk_semaphore_free(semaphore);
    }
    vesk_mutex_free(registry->mutex);
    delete registry;
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, uint8_t flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 uint32_t stack_size) {
    vesk_check(registry);
    vesk_check(name);
    vesk_check(callback);
    vesk_check(strchr(name, ' ') == nullptr);
    // The two flags are 8 and 4, so a value of 12 fails here, while 20 (exclusive, without
    // standard streams) passes.
    vesk_check(
        !((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));

    CliRegistryCommand command = {};
    command.context = context;
    command.execute_callback = callback;
    command.flags = flags;
    command.stack_depth = stack_size;
    if (flags & CliCommandFlagExclusive) {
        // Starts at its maximum of 1: the first run can take it at once, and another finds it
        // empty until it is given back.
        command.run_semaphore = vesk_semaphore_alloc(1, 1);
    }

    RegistryLock lock(registry);
    if (CliRegistryEntry* entry = cli_registry_find(registry, name)) {
        if (entry->command.run_semaphore != nullptr) {
            registry->retired_semaphores.push_back(entry->command.run_semaphore);
        }
        // Only the record changes; the entry keeps its name string and its place. Adding a, b and
        // then a again leaves the order a, b.
        entry->command = command;
    } else {
        registry->commands.push_back(CliRegistryEntry{vesk_string_alloc_set_str(name), command});
    }
}

void cli_registry_add_command(CliRegistry* registry, const char* name, uint8_t flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context,
                                CLI_REGISTRY_DEFAULT_STACK_SIZE);
}

bool cli_registry_get_command(CliRegistry* registry, const VeskString* name,
                              CliRegistryCommand* out) {
    vesk_check(registry);
    vesk_check(name);
    vesk_check(out);
    RegistryLock lock(registry);
    const CliRegistryEntry* entry = cli_registry_find(registry, vesk_string_get_cstr(name));
    if (entry == nullptr) {
        return false;
    }
    *out = entry->command;
    return true;
}

// The mutex is recursive, so a thread may nest these calls, but each lock needs its own unlock
// before other threads get in.
void cli_registry_lock(CliRegistry* registry) {
    vesk_check(registry);
    vesk_check(vesk_mutex_acquire(registry->mutex, VeskWaitForever) == VeskStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    vesk_check(registry);
    vesk_check(vesk_mutex_release(registry->mutex) == VeskStatusOk);
}

// Does not lock by itself. The span points straight into the vector, and an added name may move
// that storage and leave the span dangling.
std::span<const CliRegistryEntry> cli_registry_get_commands(CliRegistry* registry) {
    vesk_check(registry);
    return registry->commands;
}

void cli_commands_init(CliRegistry* registry) {
    vesk_check(registry);
    for (const PelorixInternalCommandApplication& app : PELORIX_CLI_COMMANDS) {
        // Names are copied into strings the registry owns. On an empty registry the table order
        // becomes the listing order, from "free" to "netstat".
        cli_registry_add_command_ex(registry, app.name, app.flags, app.callback, nullptr,
                                    app.stack_size);
    }
}
