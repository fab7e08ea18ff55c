/*
 * Completes command names: it finds those that start with the word before the cursor and shows
 * them as a grid below the prompt line. The key table maps keys to actions, and completions_handle
 * carries them out: opening collects the names, moving repaints two cells, and selecting edits the
 * line shared with the line editor. is_displaying decides whether most keys are claimed here or
 * passed on. Drawing relies on relative cursor moves, so each drawing step has to end on the
 * prompt line, where the next one starts counting.
 */
#include <cstdio>
#include <vector>

#include "cli/shell/cli_shell_i.h"
#include "core/check.h"
#include "print/printf.h"

typedef enum : uint8_t {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

typedef enum : uint8_t {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
    CliShellCompletionSegmentType type;
    // Offsets into the shown line's text; both are 0 for arguments, where nothing is completed.
    size_t start;
    size_t length;
} CliShellCompletionSegment;

struct CliShellCompletions {
    CliRegistry** registries;  // the shell's, in search order
    CliShell* shell;
    CliShellLine* line;
    std::vector<VeskString*> variants;  // command names, owned
    // Also 0 when variants is empty, so the count must be tested before this is used as an index.
    int32_t selected;                   // index into variants
    bool is_displaying;                 // the grid is on the screen
};

namespace {

CliShellCompletions* as_completions(void* component) {
    return static_cast<CliShellCompletions*>(component);
}

size_t variants_count(CliShellCompletions* completions) {
    return completions->variants.size();
}

// The grid is filled row by row: with 3 columns, index 4 sits in row 1, column 1.
size_t cell_row(size_t index) {
    return index / CLI_SHELL_COMPLETION_COLUMNS;
}

size_t cell_column(size_t index) {
    return index % CLI_SHELL_COMPLETION_COLUMNS;
}

// The last row may be partly filled, so the left columns can be one row taller. With 3 columns and
// 7 names, 7 / 3 gives 2 rows and the remainder 1 adds a third to column 0 only.
size_t rows_in_column(size_t count, size_t column) {
    return count / CLI_SHELL_COMPLETION_COLUMNS +
           (count % CLI_SHELL_COMPLETION_COLUMNS > column ? 1 : 0);
}

void clear_variants(CliShellCompletions* completions) {
    for (VeskString* variant : completions->variants) {
        vesk_string_free(variant);
    }
    completions->variants.clear();
    completions->selected = 0;
}

// The word the cursor is completing, on the shown entry cut at the cursor: the first word after
// any leading spaces; anything after a later space is an argument.
CliShellCompletionSegment find_segment(CliShellCompletions* completions) {
    const VeskString* text = cli_shell_line_get_selected(completions->line);
    const size_t cut = cli_shell_line_get_line_position(completions->line);
    size_t start = 0;
    while (start < cut && vesk_string_get_char(text, start) == ' ') {
        start++;
    }
    const size_t space = vesk_string_search_char(text, ' ', start);
    // Only a space before the cursor ends the command. In "led on" the space is at 3: with the
    // cursor at 5 an argument is being typed, with the cursor at 2 the word is still the command
    // and the segment is "le".
    if (space != VESK_STRING_FAILURE && space < cut) {
        return CliShellCompletionSegment{CliShellCompletionSegmentTypeArguments, 0, 0};
    }
    return CliShellCompletionSegment{CliShellCompletionSegmentTypeCommand, start, cut - start};
}

void collect_variants(CliShellCompletions* completions, const CliShellCompletionSegment& segment) {
    clear_variants(completions);
    if (segment.type != CliShellCompletionSegmentTypeCommand) {
        return;
    }
    // On an empty line the prefix is empty and each name starts with it, so all commands are
    // listed.
    VeskString* prefix = vesk_string_alloc();
    vesk_string_set_n(prefix, cli_shell_line_get_selected(completions->line), segment.start,
                      segment.length);
    for (size_t r = 0; r < CliShellRegistryIdCount; r++) {
        CliRegistry* registry = completions->registries[r];
        cli_registry_lock(registry);
        for (const CliRegistryEntry& entry : cli_registry_get_commands(registry)) {
            if (vesk_string_start_with(entry.name, prefix)) {
                // Copied while the lock is held, because the grid outlives the lock and must not
                // depend on the registry's own entries.
                completions->variants.push_back(vesk_string_alloc_set(entry.name));
            }
        }
        cli_registry_unlock(registry);
    }
    vesk_string_free(prefix);
}

size_t prompt_length(CliShellCompletions* completions) {
    return completions->shell->prompt_length;
}

size_t line_length(CliShellCompletions* completions) {
    return vesk_string_size(cli_shell_line_get_selected(completions->line));
}

const char* variant_text(CliShellCompletions* completions, size_t index) {
    return vesk_string_get_cstr(completions->variants[index]);
}

void completions_handle(CliShellCompletions* completions, CliShellCompletionsAction action);

void completions_full_rerender(CliShellCompletions* completions) {
    const size_t count = variants_count(completions);
    printf_("\n\r");
    for (size_t i = 0; i < count; i++) {
        if (static_cast<int32_t>(i) == completions->selected) {
            // The padding of 30 has to agree with CLI_SHELL_COMPLETION_CELL, from which
            // completions_move works out where a cell starts. A longer name would push the rest of
            // its row out of place.
            printf_("\x1b[7m%-30s\x1b[0m", variant_text(completions, i));
        } else {
            printf_("%-30s", variant_text(completions, i));
        }
        if (cell_column(i) == CLI_SHELL_COMPLETION_COLUMNS - 1) {
            printf_("\r\n");
        }
    }
    if (count == 0) {
        printf_("\x1b[31mno completions\x1b[0m");
    }
    // Clears leftovers below, then climbs back to the prompt line. With 3 columns, 7 names take
    // one line feed before the grid and two row ends, so 7 / 3 + 1 = 3 lines up; 6 names also give
    // 3, since the full last row ends with a line feed too. This holds only while a row fits the
    // terminal's width. Screen columns count from 1, hence the + 1 in the second argument.
    printf_("\x1b[0J\x1b[%zuA\x1b[%zuG", count / CLI_SHELL_COMPLETION_COLUMNS + 1,
            prompt_length(completions) + cli_shell_line_get_line_position(completions->line) + 1);
    // Set even when nothing matched, so that the next key clears the "no completions" message.
    completions->is_displaying = true;
}

void completions_close(CliShellCompletions* completions) {
    // Erases from the first column after the line's text to the end of the screen, which leaves
    // the prompt and the line alone. With a 7-character prompt and "he", that is column 7 + 2 + 1
    // = 10. The cursor then goes back to its place in the line.
    printf_("\x1b[%zuG\x1b[0J\x1b[%zuG", prompt_length(completions) + line_length(completions) + 1,
            prompt_length(completions) + cli_shell_line_get_line_position(completions->line) + 1);
    completions->is_displaying = false;
}

void completions_select_no_close(CliShellCompletions* completions) {
    // Enter on the "no completions" message gets here with an empty list, where selected points at
    // nothing.
    if (variants_count(completions) == 0) {
        return;
    }
    const CliShellCompletionSegment segment = find_segment(completions);
    if (segment.type != CliShellCompletionSegmentTypeCommand) {
        return;
    }
    const size_t variant_length = vesk_string_size(completions->variants[completions->selected]);
    // Tested before anything changes, so a name that would not fit rings the bell and leaves the
    // line as it was. Replacing "he" by "help" in a 2-character line gives 2 - 2 + 4 = 4.
    if (line_length(completions) - segment.length + variant_length > CLI_SHELL_LINE_MAX) {
        putchar_(CliKeyBell);
        return;
    }
    // A completion is an edit: it goes to the line being edited, never into the history.
    cli_shell_line_ensure_not_overwriting_history(completions->line);
    // Fetched only after the call above, so that the text changed is the line being edited and not
    // a history entry.
    VeskString* text = cli_shell_line_get_selected(completions->line);
    const char* variant = variant_text(completions, static_cast<size_t>(completions->selected));
    const size_t cursor = cli_shell_line_get_line_position(completions->line);
    vesk_string_replace_at(text, segment.start, segment.length, variant);
    // Prints the whole line anew from behind the prompt; the final erase removes what a longer old
    // text would leave on the right.
    printf_("\x1b[%zuG%s\x1b[0K", prompt_length(completions) + 1, vesk_string_get_cstr(text));
    // The segment ends at the cursor, so this lands right behind the inserted name: completing
    // "he" to "help" with the cursor at 2 gives 2 + 4 - 2 = 4.
    const ptrdiff_t moved = static_cast<ptrdiff_t>(cursor) +
                            static_cast<ptrdiff_t>(variant_length) -
                            static_cast<ptrdiff_t>(segment.length);
    cli_shell_line_set_line_position(completions->line, moved < 0 ? 0 : static_cast<size_t>(moved));
}

// Moves the selection; redraws the old and the new cell if it changed.
void completions_move(CliShellCompletions* completions, CliShellCompletionsAction action) {
    const auto count = static_cast<int32_t>(variants_count(completions));
    if (count == 0) {
        return;
    }
    const int32_t old_index = completions->selected;
    int32_t index = old_index;
    const auto columns = static_cast<int32_t>(CLI_SHELL_COMPLETION_COLUMNS);
    const int32_t row = index / columns;
    const int32_t column = index % columns;
    // With fewer names than columns, the last column in use is the one of the last name.
    const int32_t last_column = (count < columns ? count : columns) - 1;
    switch (action) {
        case CliShellCompletionsActionLeft:
            index--;
            break;
        case CliShellCompletionsActionRight:
            index++;
            break;
        case CliShellCompletionsActionUp:
            if (row > 0) {
                index -= columns;
            } else {
                // Up from the top row goes to the bottom of the column to the left, and from
                // column 0 to the last column. With 3 columns and 7 names, index 1 goes to (3 - 1)
                // * 3 + 0 = 6, and index 0 to (2 - 1) * 3 + 2 = 5.
                const int32_t to = column == 0 ? last_column : column - 1;
                index = (static_cast<int32_t>(rows_in_column(count, to)) - 1) * columns + to;
            }
            break;
        case CliShellCompletionsActionDown:
            if (row + 1 < static_cast<int32_t>(rows_in_column(count, column))) {
                index += columns;
            } else {
                // The reverse of Up: below the last cell of a column comes the top of the next, so
                // with 3 columns and 7 names index 6 goes to 1 and index 5 to 0.
                index = column == last_column ? 0 : column + 1;
            }
            break;
        default:
            vesk_crash(nullptr);
    }
    // Left from the first name wraps to the last, and Right from the last to the first.
    if (index >= count) {
        index = 0;
    } else if (index < 0) {
        index = count - 1;
    }
    if (index == old_index) {
        return;
    }
    completions->selected = index;

    const size_t old_row = cell_row(old_index);
    const size_t new_row = cell_row(index);
    // From the prompt line to the grid's first row; the moves down below count from there.
    printf_("\n\r");
    // Terminals take a move by 0 as a move by 1, so row 0 has to skip the sequence altogether.
    if (old_row != 0) {
        printf_("\x1b[%zuB", old_row);
    }
    printf_("\x1b[%zuG%-30s", cell_column(old_index) * CLI_SHELL_COMPLETION_CELL + 1,
            variant_text(completions, old_index));
    if (old_row != 0) {
        printf_("\x1b[%zuA", old_row);
    }
    printf_("\x1b[1G");
    if (new_row != 0) {
        printf_("\x1b[%zuB", new_row);
    }
    // From the new cell's row straight back up to the prompt line.
    printf_("\x1b[%zuG\x1b[7m%-30s\x1b[0m\x1b[%zuA\x1b[%zuG",
            cell_column(index) * CLI_SHELL_COMPLETION_CELL + 1, variant_text(completions, index),
            new_row + 1, prompt_length(completions) + line_length(completions) + 1);
}

void completions_handle(CliShellCompletions* completions, CliShellCompletionsAction action) {
    switch (action) {
        case CliShellCompletionsActionOpen:
            if (completions->is_displaying) {
                break;
            }
            collect_variants(completions, find_segment(completions));
            completions->selected = 0;
            // A single match is put into the line at once without drawing a grid, so there is
            // nothing to close. No match goes to the rerender, which prints the message.
            if (variants_count(completions) == 1) {
                completions_handle(completions, CliShellCompletionsActionSelectNoClose);
            } else {
                completions_handle(completions, CliShellCompletionsActionFullRerender);
            }
            break;
        case CliShellCompletionsActionClose:
            if (completions->is_displaying) {
                completions_close(completions);
            }
            break;
        case CliShellCompletionsActionUp:
        case CliShellCompletionsActionDown:
        case CliShellCompletionsActionLeft:
        case CliShellCompletionsActionRight:
            completions_move(completions, action);
            break;
        case CliShellCompletionsActionSelect:
            // The edit comes before the close, because closing erases from the end of the line's
            // text and needs its new length.
            completions_select_no_close(completions);
            completions_handle(completions, CliShellCompletionsActionClose);
            break;
        case CliShellCompletionsActionSelectNoClose:
            completions_select_no_close(completions);
            break;
        case CliShellCompletionsActionFullRerender:
            completions_full_rerender(completions);
            break;
    }
    fflush_(stdout);
}

// Returning false while the grid is hidden hands the key on, so Enter picks a name when the grid
// is shown and otherwise reaches the line editor.
bool completions_when_shown(void* component, CliShellCompletionsAction action) {
    CliShellCompletions* completions = as_completions(component);
    if (!completions->is_displaying) {
        return false;
    }
    completions_handle(completions, action);
    return true;
}

bool completions_select(CliKeyCombo, void* component) {
    return completions_when_shown(component, CliShellCompletionsActionSelect);
}

bool completions_up(CliKeyCombo, void* component) {
    return completions_when_shown(component, CliShellCompletionsActionUp);
}

bool completions_down(CliKeyCombo, void* component) {
    return completions_when_shown(component, CliShellCompletionsActionDown);
}

bool completions_left(CliKeyCombo, void* component) {
    return completions_when_shown(component, CliShellCompletionsActionLeft);
}

bool completions_right(CliKeyCombo, void* component) {
    return completions_when_shown(component, CliShellCompletionsActionRight);
}

bool completions_tab(CliKeyCombo, void* component) {
    // Tab is claimed in both states: the first press opens the grid, and further ones step through
    // the names.
    CliShellCompletions* completions = as_completions(component);
    completions_handle(completions, completions->is_displaying ? CliShellCompletionsActionRight
                                                               : CliShellCompletionsActionOpen);
    return true;
}

bool completions_escape(CliKeyCombo, void* component) {
    return completions_when_shown(component, CliShellCompletionsActionClose);
}

// Any other key hides the grid and goes on to the line editor.
bool completions_fallback(CliKeyCombo, void* component) {
    CliShellCompletions* completions = as_completions(component);
    if (completions->is_displaying) {
        completions_handle(completions, CliShellCompletionsActionClose);
    }
    return false;
}

// Modifiers must match too: Alt+Left finds no record here, so it goes to the fallback, which hides
// the grid and passes the key on.
constexpr CliShellKeyComboRecord COMPLETIONS_RECORDS[] = {
    {{CliModKeyNo, CliKeyCR}, completions_select},   {{CliModKeyNo, CliKeyUp}, completions_up},
    {{CliModKeyNo, CliKeyDown}, completions_down},   {{CliModKeyNo, CliKeyLeft}, completions_left},
    {{CliModKeyNo, CliKeyRight}, completions_right}, {{CliModKeyNo, CliKeyTab}, completions_tab},
    {{CliModKeyNo, CliKeyEsc}, completions_escape},
};
constexpr size_t COMPLETIONS_RECORDS_COUNT =
    sizeof(COMPLETIONS_RECORDS) / sizeof(COMPLETIONS_RECORDS[0]);

}  // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    completions_fallback,
    COMPLETIONS_RECORDS_COUNT,
    COMPLETIONS_RECORDS,
};

CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line) {
    vesk_check(shell);
    vesk_check(line);
    auto* completions = new CliShellCompletions{};
    // Points at the shell's own array instead of copying it. The shell and the line are borrowed
    // as well and must outlive this object; only the variants are owned.
    completions->registries = shell->registries;
    completions->shell = shell;
    completions->line = line;
    return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    vesk_check(completions);
    clear_variants(completions);
    delete completions;
}
