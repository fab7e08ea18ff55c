/*
 * Runs an interactive shell on a thread of its own. Its event loop takes bytes from the pipe, the
 * ANSI parser turns them into keys, and each recognized key is offered to the completions and then
 * to the line editor. cli_shell_execute_command splits a line into name and arguments and runs the
 * match on the shell's thread or on one made for it. The parser timer doubles as the stop mark:
 * once it is null, no more input is read. The order of calls is alloc, the setters, start, join,
 * free.
 */
#include "cli/shell/cli_shell.h"

#include <cstdio>

#include "cli/shell/cli_shell_i.h"
#include "config/cli_settings.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "print/printf.h"

namespace {

constexpr const char* TAG = "CliShell";

CliShell* as_shell(void* context) {
    return static_cast<CliShell*>(context);
}

// Frees the parser timer on the same turn as the stop: the stop drops the timer flag the free
// raises, and the loop's own free applies the request.
void shell_stop(CliShell* shell) {
    // The null pointer tells the data and broken callbacks that a stop has begun, and keeps a
    // second call from freeing the timer twice.
    if (shell->ansi_parsing_timer != nullptr) {
        vesk_event_loop_timer_free(shell->ansi_parsing_timer);
        shell->ansi_parsing_timer = nullptr;
    }
    vesk_event_loop_stop(shell->event_loop);
}

// Completions come first so that an open grid can claim the arrows and Enter before the line
// editor sees them. Within a set, an action that returns false lets later records and then the
// fallback try; the first true ends the search. Unrecognized keys are dropped before any fallback.
void shell_process_result(CliShell* shell, CliAnsiParserResult result) {
    if (!result.is_done || result.result.key == CliKeyUnrecognized) {
        return;
    }
    const CliShellKeyComboSet* sets[CliShellComponentCount] = {
        &cli_shell_completions_key_combo_set,
        &cli_shell_line_key_combo_set,
    };
    // Must keep the order of sets: the same index picks the handlers and the object they cast
    // their context to.
    void* components[CliShellComponentCount] = {shell->completions, shell->line};
    for (size_t c = 0; c < CliShellComponentCount; c++) {
        const CliShellKeyComboSet* set = sets[c];
        for (size_t r = 0; r < set->count; r++) {
            if (cli_key_combo_equal(set->records[r].combo, result.result) &&
                set->records[r].action(result.result, components[c])) {
                return;
            }
        }
        if (set->fallback != nullptr && set->fallback(result.result, components[c])) {
            return;
        }
    }
}

void shell_on_parser_timeout(void* context) {
    CliShell* shell = as_shell(context);
    shell_process_result(shell, cli_ansi_parser_feed_timeout(&shell->ansi_parser));
    fflush_(stdout);
}

// Level-triggered: called again while bytes are waiting, one key byte per call.
void shell_on_data_arrived(PipeSide* pipe, void* context) {
    CliShell* shell = as_shell(context);
    if (shell->ansi_parsing_timer == nullptr) {
        return;  // stopping
    }
    // Input left when the terminal went has nobody to answer: dropped, not run.
    if (pipe_state(pipe) == PipeStateBroken) {
        shell_stop(shell);
        return;
    }
    // Started again for each byte, so the time-out measures the pause after the latest one. It has
    // to come before the key is processed, because a key that stops the shell leaves the timer
    // null.
    vesk_event_loop_timer_start(shell->ansi_parsing_timer,
                                vesk_ms_to_ticks(CLI_ANSI_PARSER_TIMEOUT_MS));
    char c = 0;
    // Takes a single byte, so whatever follows a key that launches a command is still in the pipe
    // for that command to read.
    vesk_check(vesk_thread_stdin_read(&c, 1, VeskWaitForever) == 1);
    shell_process_result(shell, cli_ansi_parser_feed(&shell->ansi_parser, c));
    fflush_(stdout);
}

void shell_on_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    CliShell* shell = as_shell(context);
    // The data callback or "exit" may have stopped the shell already.
    if (shell->ansi_parsing_timer != nullptr) {
        shell_stop(shell);
    }
}

void shell_install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    // Subscribing requires an attached side, so this comes before the callbacks are set. Detaching
    // drops the subscriptions, which is why the whole sequence is repeated after a command has run
    // on its own thread.
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, shell_on_data_arrived, 0);
    pipe_set_broken_callback(shell->pipe, shell_on_pipe_broken, 0);
}

void shell_uninstall_pipe(CliShell* shell) {
    // Undoes shell_install_pipe: the loop stops watching the side, and this thread's standard
    // streams let go of it before another thread uses it or it is freed.
    pipe_detach_from_event_loop(shell->pipe);
    vesk_thread_set_stdout_callback(nullptr, nullptr);
    vesk_thread_set_stdin_callback(nullptr, nullptr);
}

void builtin_help(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = as_shell(context);
    printf_("Available commands:\r\n\x1b[32m");
    size_t listed = 0;
    for (CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        for (const CliRegistryEntry& entry : cli_registry_get_commands(registry)) {
            printf_("%-30s", vesk_string_get_cstr(entry.name));
            // The count runs on from one registry to the next, so the columns stay filled across
            // the border between them.
            if (++listed % CLI_SHELL_COMPLETION_COLUMNS == 0) {
                printf_("\r\n");
            }
        }
        cli_registry_unlock(registry);
    }
    printf_("\x1b[0m\r\nFind out more: " PELORIX_CLI_DOCS_URL);
}

void builtin_exit(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = as_shell(context);
    cli_shell_line_set_about_to_exit(shell->line);
    shell_stop(shell);
}

struct CommandThreadContext {
    const CliRegistryCommand* command;
    PipeSide* pipe;
    VeskString* args;
};

int32_t shell_command_thread(void* context) {
    auto* run = static_cast<CommandThreadContext*>(context);
    // Standard streams are set per thread, so a new thread has to be connected to the pipe itself.
    // Commands with the flag get only the pipe argument.
    if (!(run->command->flags & CliCommandFlagDontAttachStdio)) {
        pipe_install_as_stdio(run->pipe);
    }
    run->command->execute_callback(run->pipe, run->args, run->command->context);
    fflush_(stdout);
    return 0;
}

void shell_run_on_own_thread(CliShell* shell, const VeskString* name,
                             const CliRegistryCommand* command, VeskString* args) {
    // While the command runs every typed byte is the command's.
    shell_uninstall_pipe(shell);
    // Lives in this stack frame; the join below keeps it valid for as long as the command thread
    // uses it.
    CommandThreadContext run = {command, shell->pipe, args};
    VeskThread* thread = vesk_thread_alloc_ex(vesk_string_get_cstr(name), command->stack_depth,
                                              shell_command_thread, &run);
    vesk_thread_start(thread);
    vesk_thread_join(thread);
    vesk_thread_free(thread);
    // Only after the join, because a pipe side belongs to one thread at a time.
    shell_install_pipe(shell);
}

int32_t shell_thread(void* context) {
    CliShell* shell = as_shell(context);
    // The other side was freed before this thread got going. Nothing has been set up yet, so at
    // most the pipe side needs freeing.
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        if (shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
        }
        return 0;
    }

    // Each shell has its own registry for these commands, because their context is the shell
    // itself. They run on its thread, where "exit" can stop the loop.
    CliRegistry* builtins = cli_registry_alloc();
    cli_registry_add_command(builtins, "help", CliCommandFlagUseShellThread, builtin_help, shell);
    cli_registry_add_command(builtins, "?", CliCommandFlagUseShellThread, builtin_help, shell);
    cli_registry_add_command(builtins, "exit", CliCommandFlagUseShellThread, builtin_exit, shell);
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;
    shell->line = cli_shell_line_alloc(shell);
    shell->completions = cli_shell_completions_alloc(shell, shell->line);
    cli_ansi_parser_init(&shell->ansi_parser);
    shell->event_loop = vesk_event_loop_alloc();
    shell->ansi_parsing_timer = vesk_event_loop_timer_alloc(
        shell->event_loop, shell_on_parser_timeout, VeskEventLoopTimerTypeOnce, shell);
    shell_install_pipe(shell);

    vesk_log_print_format(VeskLogLevelDebug, TAG, "Started");
    // Output reaches the pipe only once shell_install_pipe has connected this thread's streams, so
    // the banner and the prompt come after it.
    shell->motd(shell->callback_context);
    cli_shell_print_prompt(shell);

    vesk_event_loop_run(shell->event_loop);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Stopped");

    // The pipe side must be detached before it is freed, and the completions go before the line
    // they point to.
    shell_uninstall_pipe(shell);
    vesk_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_shell_completions_free(shell->completions);
    shell->completions = nullptr;
    cli_shell_line_free(shell->line);
    shell->line = nullptr;
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
    cli_registry_free(builtins);
    if (shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
    return 0;
}

void shell_set_prompt_text(CliShell* shell) {
    const int length = snprintf_(shell->prompt_text, sizeof(shell->prompt_text),
                                 "%s>: ", shell->prompt != nullptr ? shell->prompt : "");
    // A prompt that does not fit fails here instead of being cut. A null prompt gives ">: " with
    // length 3. The completions use this length as a screen width, so the text should hold only
    // characters that take one column each.
    vesk_check(length >= 0 && static_cast<size_t>(length) <= CLI_SHELL_PROMPT_MAX);
    shell->prompt_length = static_cast<size_t>(length);
}

}  // namespace

void cli_shell_print_prompt(CliShell* shell) {
    printf_("\r\n%s", shell->prompt_text);
    fflush_(stdout);
}

void cli_shell_execute_command(CliShell* shell, const VeskString* command_text) {
    VeskString* name = vesk_string_alloc_set(command_text);
    VeskString* args = vesk_string_alloc();
    // Splits at the first space: "led on 5" gives the name "led" and the arguments "on 5". Without
    // a space the whole text is the name and args stays empty.
    const size_t space = vesk_string_search_char(command_text, ' ', 0);
    if (space != VESK_STRING_FAILURE) {
        vesk_string_left(name, space);
        vesk_string_set_n(args, command_text, space + 1, vesk_string_size(command_text));
    }

    CliRegistryCommand command = {};
    bool found = false;
    // The first registry holding the name wins, so the order of the registry ids decides which of
    // two equal names runs.
    for (CliRegistry* registry : shell->registries) {
        if (cli_registry_get_command(registry, name, &command)) {
            found = true;
            break;
        }
    }
    if (!found) {
        printf_("\x1b[31mcould not find command `%s`, try `help`\x1b[0m",
                vesk_string_get_cstr(name));
    } else if (command.run_semaphore != nullptr &&
               vesk_semaphore_acquire(command.run_semaphore, 0) != VeskStatusOk) {
        // The semaphore is tried with no waiting, so a command busy elsewhere is refused at once
        // and the shell stays usable. Nothing was acquired, so nothing is released on this path.
        printf_(
            "\x1b[31mcommand `%s` can only be run once, try closing other instances of the CLI "
            "shell\x1b[0m",
            vesk_string_get_cstr(name));
    } else {
        if (command.flags & CliCommandFlagUseShellThread) {
            // Runs with the pipe still attached and connected to this thread's streams, as "help"
            // and "exit" need.
            command.execute_callback(shell->pipe, args, command.context);
        } else {
            shell_run_on_own_thread(shell, name, &command, args);
        }
        if (command.run_semaphore != nullptr) {
            vesk_semaphore_release(command.run_semaphore);
        }
    }
    vesk_string_free(args);
    vesk_string_free(name);
}

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliShellExtConfig* ext_config) {
    vesk_check(motd);
    vesk_check(pipe);
    vesk_check(registry);
    auto* shell = new CliShell{};
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell_set_prompt_text(shell);
    shell->thread = vesk_thread_alloc_ex("CliShell", CLI_SHELL_STACK_SIZE, shell_thread, shell);
    return shell;
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    vesk_check(shell);
    // The shell's thread reads the prompt without a lock, so it may change only while that thread
    // is stopped.
    vesk_check(vesk_thread_get_state(shell->thread) == VeskThreadStateStopped);
    shell->prompt = prompt;
    shell_set_prompt_text(shell);
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    vesk_check(shell);
    vesk_check(vesk_thread_get_state(shell->thread) == VeskThreadStateStopped);
    shell->free_pipe_on_exit = true;
}

void cli_shell_start(CliShell* shell) {
    vesk_check(shell);
    vesk_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    vesk_check(shell);
    vesk_thread_join(shell->thread);
}

// The registry given to cli_shell_alloc is not freed here, nor is the pipe side; the latter is
// released by the shell's thread if cli_shell_free_pipe_on_exit was called.
void cli_shell_free(CliShell* shell) {
    vesk_check(shell);
    vesk_thread_free(shell->thread);
    delete shell;
}
