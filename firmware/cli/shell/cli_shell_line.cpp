/*
 * Edits the shell's input line, keeps the history of commands and echoes each change to the
 * terminal. Key actions get the line through a void pointer, change the selected string and the
 * cursor, then print just enough escape codes to make the screen match. Browsing shows an older
 * entry in place; the first edit copies it to slot 0, so stored commands are not altered by
 * typing. Submitting trims the text, moves it into the history, opens a fresh slot 0 and then runs
 * a copy of the command.
 */
#include <cstdio>

#include "cli/shell/cli_shell_i.h"
#include "core/check.h"
#include "print/printf.h"

struct CliShellLine {
    size_t history_position;  // the entry shown; 0 is the line being edited
    size_t line_position;     // cursor in the shown entry
    // Slot 0 is the line being edited, slots 1.. the previous commands, newest first.
    VeskString* history[CLI_SHELL_HISTORY_SIZE];
    // Slots below this count hold strings the line owns; the slots from it up are null.
    size_t history_entries;  // slots in use, at least 1
    CliShell* shell;
    bool about_to_exit;
};

namespace {

constexpr const char* LINE_TRIM_CHARS = " \t\r\n";

typedef enum : uint8_t {
    CliCharClassWord = 0,
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
} CliCharClass;

// Only the space character counts as a space; a tab or any punctuation falls in the last class, so
// "foo-bar" is three runs.
CliCharClass cli_char_class(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        return CliCharClassWord;
    }
    return c == ' ' ? CliCharClassSpace : CliCharClassOther;
}

CliShellLine* as_line(void* component) {
    return static_cast<CliShellLine*>(component);
}

size_t prompt_length(CliShellLine* line) {
    return line->shell->prompt_length;
}

// The cursor can lie past the end, because the setter stores any position and the text can be
// changed from outside. A position of 9 on a 4-character entry becomes 4. Actions that index the
// text at the cursor call this first.
void line_clamp(CliShellLine* line) {
    const size_t length = vesk_string_size(cli_shell_line_get_selected(line));
    if (line->line_position > length) {
        line->line_position = length;
    }
}

// Where a word move from the cursor ends: over one run of characters of the same class.
size_t cli_shell_line_skip_run(CliShellLine* line, bool left) {
    // The position is used as stored, so callers clamp it first. In "set  foo-bar" with the cursor
    // at 12, moves to the left stop at 9, 8, 5, 3 and 0: the two spaces are a run of their own.
    const VeskString* text = cli_shell_line_get_selected(line);
    const size_t length = vesk_string_size(text);
    size_t position = line->line_position;
    if (length == 0 || (left && position == 0) || (!left && position >= length)) {
        return position;
    }
    if (left) {
        // The cursor sits between characters, so a move to the left is classed by the character
        // before it and a move to the right by the one at it.
        const CliCharClass run = cli_char_class(vesk_string_get_char(text, position - 1));
        position--;
        while (position > 0 && cli_char_class(vesk_string_get_char(text, position - 1)) == run) {
            position--;
        }
    } else {
        const CliCharClass run = cli_char_class(vesk_string_get_char(text, position));
        position++;
        while (position < length && cli_char_class(vesk_string_get_char(text, position)) == run) {
            position++;
        }
    }
    return position;
}

void line_show_entry(CliShellLine* line, size_t position) {
    line->history_position = position;
    VeskString* entry = cli_shell_line_get_selected(line);
    // The line is rewritten from column 1, and the final erase removes what a longer previous
    // entry left behind. The terminal cursor ends up after the text, which is why the stored
    // position becomes the entry's size.
    printf_("\x1b[1G%s%s\x1b[0K", line->shell->prompt_text, vesk_string_get_cstr(entry));
    line->line_position = vesk_string_size(entry);
}

// The fallback of the key set: plain printable ASCII is inserted, and anything else is reported as
// not handled.
bool line_insert_printable(CliKeyCombo combo, void* component) {
    if (combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) {
        return false;
    }
    CliShellLine* line = as_line(component);
    cli_shell_line_ensure_not_overwriting_history(line);
    line_clamp(line);
    VeskString* text = line->history[0];
    if (vesk_string_size(text) >= CLI_SHELL_LINE_MAX) {
        putchar_(CliKeyBell);
        // A full line still counts as handled; the key is answered by the bell and dropped.
        return true;
    }
    const char c = static_cast<char>(combo.key);
    if (line->line_position == vesk_string_size(text)) {
        vesk_string_push_back(text, c);
        putchar_(c);
    } else {
        const char insert[2] = {c, '\0'};
        vesk_string_replace_at(text, line->line_position, 0, insert);
        // Insert mode is switched on for this one character, so the terminal shifts the rest of
        // the line to the right itself, and off again so that later output overwrites as usual.
        printf_("\x1b[4h%c\x1b[4l", c);
    }
    line->line_position++;
    return true;
}

// Drops the line being edited and returns to slot 0, even when an older entry was shown. The
// stored commands stay.
bool line_cancel(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    vesk_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf_("^C");
    cli_shell_print_prompt(line->shell);
    return true;
}

bool line_end_shell(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line->about_to_exit = true;
    printf_("^D");
    // The command runs as if it had been typed, but it does not enter the history and no new
    // prompt follows.
    VeskString* exit_command = vesk_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, exit_command);
    vesk_string_free(exit_command);
    return true;
}

bool line_submit(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    VeskString* selected = cli_shell_line_get_selected(line);
    // Trimming happens in place and before the search for duplicates, so "ls " matches a stored
    // "ls". A blank line is neither stored nor run.
    vesk_string_trim(selected, LINE_TRIM_CHARS);
    if (vesk_string_empty(selected)) {
        line->line_position = 0;
        cli_shell_print_prompt(line->shell);
        return true;
    }
    // The copy is taken now because the selected string may be slot 0, which is freed below when a
    // duplicate is found.
    VeskString* command = vesk_string_alloc_set(selected);

    // A typed command that is already stored is treated as if that entry had been shown, so the
    // history holds no second copy. With slots [ls, a, ls, b] the match is at 2; the steps below
    // give [ls, a, b] and then [new, ls, a, b].
    if (line->history_position == 0) {
        for (size_t i = 1; i < line->history_entries; i++) {
            if (vesk_string_equal(line->history[i], selected)) {
                line->history_position = i;
                break;
            }
        }
    }
    if (line->history_position != 0) {
        // The shown entry moves to the front: out of its place, the later ones move up.
        VeskString* shown = line->history[line->history_position];
        for (size_t i = line->history_position; i + 1 < line->history_entries; i++) {
            line->history[i] = line->history[i + 1];
        }
        line->history_entries--;
        line->history[line->history_entries] = nullptr;
        // Slot 0 gives way to the entry taken out, so an unfinished line typed before browsing is
        // lost here.
        vesk_string_free(line->history[0]);
        line->history[0] = shown;
    }
    // A full history loses its oldest entry to make room for the shift. After a duplicate was
    // taken out there is already a free slot, and nothing is dropped.
    if (line->history_entries == CLI_SHELL_HISTORY_SIZE) {
        vesk_string_free(line->history[CLI_SHELL_HISTORY_SIZE - 1]);
        line->history[CLI_SHELL_HISTORY_SIZE - 1] = nullptr;
        line->history_entries--;
    }
    for (size_t i = line->history_entries; i > 0; i--) {
        line->history[i] = line->history[i - 1];
    }
    // A new empty string is needed in slot 0, since the shift left the same pointer in slots 0 and
    // 1.
    line->history[0] = vesk_string_alloc();
    line->history_entries++;
    line->line_position = 0;
    line->history_position = 0;

    printf_("\r\n");
    cli_shell_execute_command(line->shell, command);
    vesk_string_free(command);
    // Read after the command has run, so a command that sets the flag ends without another prompt.
    if (!line->about_to_exit) {
        cli_shell_print_prompt(line->shell);
    }
    return true;
}

// At either end of the history nothing is redrawn, but the key still counts as handled. Moving
// copies nothing, so coming back to slot 0 shows the unfinished line again.
bool line_history_move(CliShellLine* line, bool older) {
    size_t position = line->history_position;
    if (older && position + 1 < line->history_entries) {
        position++;
    } else if (!older && position > 0) {
        position--;
    }
    if (position != line->history_position) {
        line_show_entry(line, position);
    }
    return true;
}

bool line_history_older(CliKeyCombo, void* component) {
    return line_history_move(as_line(component), true);
}

bool line_history_newer(CliKeyCombo, void* component) {
    return line_history_move(as_line(component), false);
}

bool line_cursor_left(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line_clamp(line);
    if (line->line_position > 0) {
        line->line_position--;
        printf_("\x1b[1D");
    }
    return true;
}

bool line_cursor_right(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line_clamp(line);
    if (line->line_position < vesk_string_size(cli_shell_line_get_selected(line))) {
        line->line_position++;
        printf_("\x1b[1C");
    }
    return true;
}

bool line_cursor_home(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line->line_position = 0;
    // Terminal columns count from 1: with a prompt of 4 characters the text starts at column 5.
    printf_("\x1b[%zuG", prompt_length(line) + 1);
    return true;
}

bool line_cursor_end(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line->line_position = vesk_string_size(cli_shell_line_get_selected(line));
    printf_("\x1b[%zuG", prompt_length(line) + line->line_position + 1);
    return true;
}

bool line_delete_left(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    cli_shell_line_ensure_not_overwriting_history(line);
    line_clamp(line);
    // The cursor is unsigned, so position 0 has to leave before the decrement.
    if (line->line_position == 0) {
        putchar_(CliKeyBell);
        return true;
    }
    VeskString* text = line->history[0];
    line->line_position--;
    vesk_string_replace_at(text, line->line_position, 1, "");
    const char* rest = vesk_string_get_cstr(text) + line->line_position;
    const size_t rest_length = vesk_string_size(text) - line->line_position;
    printf_("\x1b[1D%s\x1b[0K", rest);
    // Printing the rest moved the terminal cursor to the end, so it goes back by that length.
    // Terminals take a count of 0 as 1, hence no move when nothing follows.
    if (rest_length > 0) {
        printf_("\x1b[%zuD", rest_length);
    }
    return true;
}

bool line_clear_screen(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line_clamp(line);
    // Clears the screen and the scrollback, then draws the prompt and entry on the first row with
    // the cursor back at its column.
    printf_("\x1b[2J\x1b[3J\x1b[1;1H%s%s\x1b[%zuG", line->shell->prompt_text,
            vesk_string_get_cstr(cli_shell_line_get_selected(line)),
            prompt_length(line) + line->line_position + 1);
    return true;
}

bool line_word_move(CliShellLine* line, bool left) {
    line_clamp(line);
    const size_t position = cli_shell_line_skip_run(line, left);
    if (position != line->line_position) {
        line->line_position = position;
        printf_("\x1b[%zuG", prompt_length(line) + position + 1);
    }
    return true;
}

bool line_word_left(CliKeyCombo, void* component) {
    return line_word_move(as_line(component), true);
}

bool line_word_right(CliKeyCombo, void* component) {
    return line_word_move(as_line(component), false);
}

bool line_delete_word_left(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    cli_shell_line_ensure_not_overwriting_history(line);
    line_clamp(line);
    // At position 0 the run is empty, and the line is redrawn unchanged without a bell. With a
    // prompt of 4 and the cursor at the end of "foo bar", the word starts at 4 and the redraw at
    // column 9.
    const size_t word = cli_shell_line_skip_run(line, true);
    VeskString* text = line->history[0];
    vesk_string_replace_at(text, word, line->line_position - word, "");
    line->line_position = word;
    const size_t column = prompt_length(line) + word + 1;
    printf_("\x1b[%zuG%s\x1b[0K\x1b[%zuG", column, vesk_string_get_cstr(text) + word, column);
    return true;
}

constexpr CliShellKeyComboRecord LINE_RECORDS[] = {
    {{CliModKeyNo, CliKeyETX}, line_cancel},
    {{CliModKeyNo, CliKeyEOT}, line_end_shell},
    {{CliModKeyNo, CliKeyCR}, line_submit},
    {{CliModKeyNo, CliKeyUp}, line_history_older},
    {{CliModKeyNo, CliKeyDown}, line_history_newer},
    {{CliModKeyNo, CliKeyLeft}, line_cursor_left},
    {{CliModKeyNo, CliKeyRight}, line_cursor_right},
    {{CliModKeyNo, CliKeyHome}, line_cursor_home},
    {{CliModKeyNo, CliKeyEnd}, line_cursor_end},
    {{CliModKeyNo, CliKeyBackspace}, line_delete_left},
    {{CliModKeyNo, CliKeyDEL}, line_delete_left},
    {{CliModKeyNo, CliKeyFF}, line_clear_screen},
    {{CliModKeyCtrl, CliKeyLeft}, line_word_left},
    {{CliModKeyCtrl, CliKeyRight}, line_word_right},
    {{CliModKeyNo, CliKeyETB}, line_delete_word_left},
};
constexpr size_t LINE_RECORDS_COUNT = sizeof(LINE_RECORDS) / sizeof(LINE_RECORDS[0]);
// Adding or removing a binding needs this number changed too, or the build stops.
static_assert(LINE_RECORDS_COUNT == 15);

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this source.
const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    line_insert_printable,
    LINE_RECORDS_COUNT,
    LINE_RECORDS,
};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    vesk_check(shell);
    // Value initialisation zeroes the positions, the exit flag and the unused slots. Slot 0 must
    // exist from the start, because the selected entry is read without a null check.
    auto* line = new CliShellLine{};
    line->shell = shell;
    line->history[0] = vesk_string_alloc();
    line->history_entries = 1;
    return line;
}

// Frees the strings in use and the line itself; the shell is not owned and stays.
void cli_shell_line_free(CliShellLine* line) {
    vesk_check(line);
    for (size_t i = 0; i < line->history_entries; i++) {
        vesk_string_free(line->history[i]);
    }
    delete line;
}

// The line keeps ownership, and a later submit can free the string, so the pointer should not be
// held across keys. Writing through it while an older entry is shown changes the history itself.
VeskString* cli_shell_line_get_selected(CliShellLine* line) {
    vesk_check(line);
    return line->history[line->history_position];
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    vesk_check(line);
    line_clamp(line);
    return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    vesk_check(line);
    // Stored unchecked; a position past the end is cut back at the next clamp.
    line->line_position = position;
}

void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    vesk_check(line);
    if (line->history_position != 0) {
        // The cursor needs no change, since the copy has the same text. Whatever slot 0 held is
        // overwritten.
        vesk_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
}

void cli_shell_line_fix_cursor_position(CliShellLine* line) {
    vesk_check(line);
    line_clamp(line);
    printf_("\x1b[1G%s%s\x1b[0K\x1b[%zuG", line->shell->prompt_text,
            vesk_string_get_cstr(cli_shell_line_get_selected(line)),
            prompt_length(line) + line->line_position + 1);
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    vesk_check(line);
    line->about_to_exit = true;
}

bool cli_shell_line_is_about_to_exit(CliShellLine* line) {
    vesk_check(line);
    return line->about_to_exit;
}
