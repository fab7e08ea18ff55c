#pragma once
// The shell's parts, shared by its translation units only.

#include <cstddef>
#include <cstdint>

#include "cli/cli_registry.h"
#include "cli/containers/pipe.h"
#include "cli/shell/cli_ansi.h"
#include "cli/shell/cli_shell.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/string.h"
#include "core/thread.h"

typedef enum : uint8_t {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount = 2,
} CliShellRegistryId;

typedef enum : uint8_t {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount = 2,
} CliShellComponent;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

constexpr size_t CLI_SHELL_HISTORY_SIZE = 10;
// Characters of a line, and so of each history entry: room for the longest command this firmware
// takes (a "crypto write" of 996 bytes in hex), and a bound on what a terminal can make the shell
// hold. A key that would pass it rings the bell instead.
constexpr size_t CLI_SHELL_LINE_MAX = 2048;
constexpr size_t CLI_SHELL_PROMPT_MAX = 30;
constexpr uint32_t CLI_SHELL_STACK_SIZE = 4096;
// Width of a completion cell, characters.
constexpr size_t CLI_SHELL_COMPLETION_CELL = 30;
constexpr size_t CLI_SHELL_COMPLETION_COLUMNS = 3;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;  // for motd
    bool free_pipe_on_exit;
    CliRegistry* registries[CliShellRegistryIdCount];  // searched in this order
    const CliShellExtConfig* ext_config;               // always null here
    VeskThread* thread;
    const char* prompt;                          // or null
    char prompt_text[CLI_SHELL_PROMPT_MAX + 1];  // "%s>: " of prompt
    size_t prompt_length;
    VeskEventLoop* event_loop;
    CliAnsiParser ansi_parser;
    VeskEventLoopTimer* ansi_parsing_timer;  // one-shot: ends an incomplete sequence
    CliShellCompletions* completions;
    CliShellLine* line;
    PipeSide* pipe;
};

// Keys and the actions bound to them. An action returns whether it handled the key.
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* component);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;  // or null
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

// Output helpers of the shell thread (its standard output is the pipe).
void cli_shell_print_prompt(CliShell* shell);
// Runs a command text: name up to the first space, arguments after it.
void cli_shell_execute_command(CliShell* shell, const VeskString* command);

// Line editor.
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
// The entry shown (history_position) and the cursor in it, clamped to its length.
VeskString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
// Copies a shown history entry into slot 0 and shows slot 0, before an edit.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
// Redraws the prompt and the selected entry with the cursor in place.
void cli_shell_line_fix_cursor_position(CliShellLine* line);
void cli_shell_line_set_about_to_exit(CliShellLine* line);
bool cli_shell_line_is_about_to_exit(CliShellLine* line);

// Completions.
CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
