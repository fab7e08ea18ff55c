/*
 * Drives the CLI shell through a Terminal that types bytes into a pipe, and compares what comes
 * back, mostly byte for byte, escape sequences included. ShellTest::run builds a registry of small
 * commands, hands it to the test body and frees it afterwards, so a Terminal has to be gone before
 * the body returns. Tests wait for the expected output before they type more wherever the order
 * matters. Commands that block are held by global semaphores and report through global atomic
 * counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "cli/cli_registry.h"
#include "cli/shell/cli_shell_i.h"
#include "cli_test_support.h"
#include "config/cli_settings.h"
#include "core/semaphore.h"
#include "print/printf.h"

using cli_test::Terminal;
using firmware_env::run_in_thread;

namespace {

// The visible part is six characters wide, so the typed line starts at terminal column 7 and a
// cursor at index i stands in column 7 + i. The expected cursor moves below are worked out from
// this.
const std::string PROMPT = "\r\n917>: ";
const std::string CANCEL = "^C" + PROMPT;

// Pads to the 30-column width of a listing or grid cell. The subtraction is unsigned, so name must
// not be longer than 30 characters.
std::string cell(const std::string& name) {
    return name + std::string(30 - name.size(), ' ');
}

// The highlight covers the padding too, because the reset comes after the whole cell.
std::string inverse(const std::string& name) {
    return "\x1b[7m" + cell(name) + "\x1b[0m";
}

std::string not_found(const std::string& name) {
    return "\x1b[31mcould not find command `" + name + "`, try `help`\x1b[0m";
}

// Prints "ran <its name>".
void ran_command(PipeSide*, VeskString*, void* context) {
    printf_("ran %s", static_cast<const char*>(context));
}

void args_command(PipeSide*, VeskString* args, void*) {
    printf_("[%s]", vesk_string_get_cstr(args));
}

void read_three_command(PipeSide*, VeskString*, void*) {
    // One byte more than is read: the last stays zero and ends the string for printf_.
    char got[4] = {};
    for (int i = 0; i < 3; i++) {
        got[i] = static_cast<char>(getchar_());
    }
    printf_("got %s", got);
}

// Atomic because commands count here while the test reads it from another thread.
std::atomic<int> waits_ended{0};

void wait_etx_command(PipeSide* pipe, VeskString*, void*) {
    // The loop ends for two reasons, Ctrl+C typed or the terminal gone, and the tests use both.
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        vesk_delay_ms(1);
    }
    waits_ended++;
    printf_("stopped");
}

std::atomic<int> marks{0};

void mark_command(PipeSide*, VeskString*, void*) {
    marks++;
}

VeskSemaphore* solo_gate = nullptr;

void solo_command(PipeSide*, VeskString*, void*) {
    printf_("started");
    // Flushes before blocking; otherwise the text the test waits for could stay in a buffer while
    // the command holds the gate.
    fflush_(stdout);
    vesk_semaphore_acquire(solo_gate, VeskWaitForever);
}

// The common prefix "aa" makes all five match one Tab. In three columns they fill one row and two
// cells of a second, so moves can also meet the short last row.
const char* const GRID_NAMES[] = {"aa0", "aa1", "aa2", "aa3", "aa4"};

// A registry of the test commands; freed with the fixture.
class ShellTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }

    void run(const std::function<void(CliRegistry*)>& body) {
        // The body is captured by reference, so this relies on run_in_thread returning only after
        // the lambda has finished.
        run_in_thread([&] {
            CliRegistry* registry = cli_registry_alloc();
            for (const char* name : GRID_NAMES) {
                // The name doubles as the context that ran_command prints, so the output shows
                // which command ran. The literals live for the whole program, so the pointer stays
                // valid.
                cli_registry_add_command(registry, name, CliCommandFlagDefault, ran_command,
                                         const_cast<char*>(name));
            }
            cli_registry_add_command(registry, "args", CliCommandFlagDefault, args_command,
                                     nullptr);
            cli_registry_add_command(registry, "readthree", CliCommandFlagDefault,
                                     read_three_command, nullptr);
            cli_registry_add_command(registry, "waitetx", CliCommandFlagDefault, wait_etx_command,
                                     nullptr);
            // Runs on the shell's own thread, unlike the commands above it.
            cli_registry_add_command(registry, "mark", CliCommandFlagUseShellThread, mark_command,
                                     nullptr);
            body(registry);
            cli_registry_free(registry);
        });
    }
};

struct KeysCase {
    const char* name;
    std::string keys;
    std::string output;  // after the first prompt
};

class ShellKeysTest : public ShellTest, public testing::WithParamInterface<KeysCase> {};

// Every case ends with Ctrl+C, whose output is known: anything extra shows up before it.
TEST_P(ShellKeysTest, EditsTheLineWithExactOutput) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        terminal.type(GetParam().keys + "\x03");
        terminal.expect(GetParam().output + CANCEL);
    });
}

// Examples of the column arithmetic: in "ab  cd" Ctrl+Left goes from index 6 to 4, 2 and 0, which
// are columns 11, 9 and 7, so a run of spaces counts as a stop of its own. Ctrl+W two places from
// the end of "foo bar" removes only "b", reprints "ar" from column 11 and returns there. Typing
// inside the line switches the terminal to insert mode for one character, so it shifts the rest
// itself.
INSTANTIATE_TEST_SUITE_P(
    Keys, ShellKeysTest,
    testing::Values(
        KeysCase{"typing_echoes", "ab", "ab"},
        KeysCase{"insert_inside_the_line", "abc\x1b[D\x1b[DX", "abc\x1b[1D\x1b[1D\x1b[4hX\x1b[4l"},
        KeysCase{"backspace_at_start_rings", "\x08", "\x07"},
        KeysCase{"backspace_at_end", "ab\x08", "ab\x1b[1D\x1b[0K"},
        KeysCase{"del_inside_redraws_the_rest", "abcd\x1b[D\x1b[D\x7f",
                 "abcd\x1b[1D\x1b[1D\x1b[1Dcd\x1b[0K\x1b[2D"},
        KeysCase{"left_at_start_and_right_at_end_do_nothing", "\x1b[Dab\x1b[C", "ab"},
        KeysCase{"home_and_end", "ab\x1b[H\x1b[F", "ab\x1b[7G\x1b[9G"},
        KeysCase{"ctrl_left_inside_first_word_stops_at_column_0", "abc\x1b[D\x1b[1;5D",
                 "abc\x1b[1D\x1b[7G"},
        KeysCase{"ctrl_left_moves_over_runs", "ab  cd\x1b[1;5D\x1b[1;5D\x1b[1;5D",
                 "ab  cd\x1b[11G\x1b[9G\x1b[7G"},
        KeysCase{"ctrl_right_moves_over_runs", "ab cd\x1b[H\x1b[1;5C\x1b[1;5C",
                 "ab cd\x1b[7G\x1b[9G\x1b[10G"},
        KeysCase{"ctrl_w_deletes_the_word_left", "foo bar\x17", "foo bar\x1b[11G\x1b[0K\x1b[11G"},
        KeysCase{"ctrl_w_inside_a_word", "foo bar\x1b[D\x1b[D\x17",
                 "foo bar\x1b[1D\x1b[1D\x1b[11Gar\x1b[0K\x1b[11G"},
        KeysCase{"ctrl_l_clears_and_redraws", "ab\x1b[D\x0c",
                 "ab\x1b[1D\x1b[2J\x1b[3J\x1b[1;1H917>: ab\x1b[8G"},
        KeysCase{"alt_keys_and_unknown_sequences_are_ignored", "\x1bx\x1b[Z\x1b[1~", ""},
        KeysCase{"bytes_above_127_are_ignored", "\xc3\x81", ""},
        KeysCase{"line_of_spaces_gives_a_fresh_prompt_and_no_history", "   \r\x1b[A",
                 "   " + PROMPT}),
    firmware_env::CaseName());

TEST_F(ShellTest, TabWithOneMatchInsertsItAndEnterRunsHelp) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        // "help" is the only match, so the word is rewritten from column 7 at once and no grid is
        // drawn.
        terminal.type("he\t");
        terminal.expect("he\x1b[7Ghelp\x1b[0K");
        terminal.type("\r");
        std::string listing = "\r\nAvailable commands:\r\n\x1b[32m";
        // Registered commands come first in the order they were added, then the shell's own.
        // Twelve names in rows of three make four full rows, so the listing ends with a line break
        // before the colour is reset.
        const std::vector<std::string> names = {"aa0",  "aa1",  "aa2",       "aa3",
                                                "aa4",  "args", "readthree", "waitetx",
                                                "mark", "help", "?",         "exit"};
        for (size_t i = 0; i < names.size(); i++) {
            listing += cell(names[i]);
            if (i % 3 == 2) {
                listing += "\r\n";
            }
        }
        listing += "\x1b[0m\r\nFind out more: " PELORIX_CLI_DOCS_URL + PROMPT;
        terminal.expect(listing);
    });
}

TEST_F(ShellTest, TabWithSeveralMatchesShowsTheGridAndEnterInsertsWithoutRunning) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        // Two rows are drawn below the prompt line, then the cursor goes up 2 and back to column
        // 9, just after "aa" (7 + 2). The first variant starts out selected.
        terminal.type("aa\t");
        terminal.expect("aa\n\r" + inverse("aa0") + cell("aa1") + cell("aa2") + "\r\n" +
                        cell("aa3") + cell("aa4") + "\x1b[0J\x1b[2A\x1b[9G");
        // A move repaints just two cells: the old one plain, the new one inverse. Cells are 30
        // wide, so the second column starts at terminal column 31.
        terminal.type("\x1b[C");
        terminal.expect("\n\r\x1b[1G" + cell("aa0") + "\x1b[1G\x1b[31G" + inverse("aa1") +
                        "\x1b[1A\x1b[9G");
        // ESC [ D arriving together is Left: from the second row back up to the prompt line.
        terminal.type("\x1b[D\x1b[D");
        // The first Left goes from aa1 to aa0, the second wraps to aa4. That one is in the second
        // row, hence one extra step down before the cell and two steps up after it.
        terminal.expect("\n\r\x1b[31G" + cell("aa1") + "\x1b[1G\x1b[1G" + inverse("aa0") +
                        "\x1b[1A\x1b[9G" + "\n\r\x1b[1G" + cell("aa0") + "\x1b[1G\x1b[1B\x1b[31G" +
                        inverse("aa4") + "\x1b[2A\x1b[9G");
        // The first Enter writes the choice over the typed word and erases the grid, leaving the
        // cursor at column 10 (7 + 3); it takes a second Enter to run the command.
        terminal.type("\r");
        terminal.expect("\x1b[7Gaa4\x1b[0K\x1b[10G\x1b[0J\x1b[10G");
        terminal.type("\r");
        terminal.expect("\r\nran aa4" + PROMPT);
    });
}

TEST_F(ShellTest, TabAfterASpaceShowsNoCompletionsAndTheNextKeyHidesThem) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        // The cursor is after five characters, so it returns to column 12. The "x" typed next
        // first erases the message and is then inserted as usual.
        terminal.type("args \t");
        terminal.expect("args \n\r\x1b[31mno completions\x1b[0m\x1b[0J\x1b[1A\x1b[12G");
        terminal.type("x\r");
        terminal.expect("\x1b[12G\x1b[0J\x1b[12Gx\r\n[x]" + PROMPT);
    });
}

TEST_F(ShellTest, LoneEscapeAfterSilenceClosesTheGrid) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        terminal.type("aa\t");
        // The grid must be complete before ESC is sent, and the closing output is awaited before
        // Ctrl+C. Bytes sent straight after ESC could be read as part of one key sequence.
        terminal.read_until("\x1b[0J\x1b[2A\x1b[9G");
        terminal.type("\x1b");
        terminal.expect("\x1b[9G\x1b[0J\x1b[9G");
        terminal.type("\x03");
        terminal.expect(CANCEL);
    });
}

struct GridMoveCase {
    const char* name;
    std::string keys;
    const char* selected;
};

class ShellGridMoveTest : public ShellTest, public testing::WithParamInterface<GridMoveCase> {};

// Five variants: column 0 holds aa0 and aa3, column 1 aa1 and aa4, column 2 aa2.
TEST_P(ShellGridMoveTest, SelectsTheVariantTheMovesLeadTo) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        // The first Enter inserts the selected variant and the second runs it. Only the end of the
        // output is compared, so these cases do not depend on how the grid is painted.
        terminal.type("aa\t" + GetParam().keys + "\r\r");
        const std::string output = terminal.read_until(PROMPT);
        const std::string tail = std::string("\r\nran ") + GetParam().selected + PROMPT;
        ASSERT_GE(output.size(), tail.size());
        EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
    });
}

// Up and Down walk column by column: below aa3 comes aa1, below aa2 the walk starts over at aa0,
// and Up from aa1 lands on aa3, the bottom of the column to its left. Left and Right walk in
// listing order, so Left from aa0 gives aa4.
INSTANTIATE_TEST_SUITE_P(
    Moves, ShellGridMoveTest,
    testing::Values(
        GridMoveCase{"none", "", "aa0"}, GridMoveCase{"right", "\x1b[C", "aa1"},
        GridMoveCase{"tab_moves_right", "\t", "aa1"},
        GridMoveCase{"left_wraps_to_the_last", "\x1b[D", "aa4"},
        GridMoveCase{"down", "\x1b[B", "aa3"},
        GridMoveCase{"down_from_the_last_row_goes_to_the_next_column", "\x1b[B\x1b[B", "aa1"},
        GridMoveCase{"down_from_the_last_column_wraps_to_column_0", "\x1b[C\x1b[C\x1b[B", "aa0"},
        GridMoveCase{"up_from_column_0_wraps_to_the_last_column", "\x1b[A", "aa2"},
        GridMoveCase{"up_from_the_top_goes_to_the_column_left", "\x1b[C\x1b[A", "aa3"},
        GridMoveCase{"right_past_the_end_wraps_to_0", "\x1b[B\x1b[C\x1b[C", "aa0"}),
    firmware_env::CaseName());

TEST_F(ShellTest, HistoryKeepsTheNineMostRecentCommands) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        // Unknown names are enough here, since a command that is not found enters the history as
        // well.
        for (int i = 1; i <= 12; i++) {
            const std::string name = "x" + std::to_string(i);
            terminal.type(name + "\r");
            terminal.expect(name + "\r\n" + not_found(name) + PROMPT);
        }
        std::string keys;
        std::string shown;
        for (int i = 12; i >= 4; i--) {
            keys += "\x1b[A";
            shown += "\x1b[1G917>: x" + std::to_string(i) + "\x1b[0K";
        }
        // Nine Ups show x12 down to x4. The tenth must print nothing and stay on x4, which Enter
        // then proves by running it; x1 to x3 have been pushed out.
        terminal.type(keys + "\x1b[A\r");
        terminal.expect(shown + "\r\n" + not_found("x4") + PROMPT);
    });
}

struct RepeatCase {
    const char* name;
    std::vector<std::string> commands;
    std::vector<std::string> shown;  // oldest reachable last
};

class ShellRepeatTest : public ShellTest, public testing::WithParamInterface<RepeatCase> {};

// One Up more than there are distinct commands: a second copy would show up there.
TEST_P(ShellRepeatTest, ACommandRunAgainIsKeptOnceAtTheFront) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        for (const std::string& command : GetParam().commands) {
            terminal.type(command + "\r");
            terminal.read_until(PROMPT);
        }
        std::string shown;
        for (const std::string& entry : GetParam().shown) {
            terminal.type("\x1b[A");
            shown += "\x1b[1G917>: " + entry + "\x1b[0K";
        }
        // The extra Up adds nothing to shown, so a duplicate entry would break the exact match.
        // Enter then confirms that the line still holds the oldest entry.
        terminal.type("\x1b[A\r");
        const std::string& oldest = GetParam().shown.back();
        terminal.expect(shown + "\r\n" + not_found(oldest) + PROMPT);
    });
}

// In the last row two Ups after "a" and "b" recall "a", and running it moves it to the front
// rather than adding a copy.
INSTANTIATE_TEST_SUITE_P(
    History, ShellRepeatTest,
    testing::Values(RepeatCase{"twice_in_a_row", {"a", "a"}, {"a"}},
                    RepeatCase{"again_after_another", {"a", "b", "a"}, {"a", "b"}},
                    RepeatCase{"recalled_with_up", {"a", "b", "\x1b[A\x1b[A"}, {"a", "b"}}),
    firmware_env::CaseName());

TEST_F(ShellTest, EditingAHistoryEntryLeavesTheHistoryAlone) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        terminal.type("aa1\r");
        terminal.expect("aa1\r\nran aa1" + PROMPT);
        // Down from the newest entry brings back the unfinished "zz", so the line being typed is
        // kept while the history is browsed.
        terminal.type("zz\x1b[A\x1b[B");
        terminal.expect("zz\x1b[1G917>: aa1\x1b[0K\x1b[1G917>: zz\x1b[0K");
        // The literal is split because a hex escape takes every hex digit that follows: "\x082"
        // would be one escape, not Backspace and a 2. The keys recall aa1, delete its last
        // character and type 2, which runs aa2.
        terminal.type(
            "\x03\x1b[A\x08"
            "2\r");
        terminal.expect(CANCEL + "\x1b[1G917>: aa1\x1b[0K\x1b[1D\x1b[0K2\r\nran aa2" + PROMPT);
        // Two Ups must show aa2 and then aa1 unchanged: the edit was made on a copy.
        terminal.type("\x1b[A\x1b[A\r");
        terminal.expect("\x1b[1G917>: aa2\x1b[0K\x1b[1G917>: aa1\x1b[0K\r\nran aa1" + PROMPT);
    });
}

TEST_F(ShellTest, UnknownCommandAndArgumentsAfterTheFirstSpace) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        terminal.type("nope arg\r");
        terminal.expect("nope arg\r\n" + not_found("nope") + PROMPT);
        // Spaces before the name are skipped and one space after it is consumed as the separator.
        // The second of those two spaces stays in the argument, while the trailing ones are
        // trimmed, which gives "[ a b]".
        terminal.type("  args  a b  \r");
        terminal.expect("  args  a b  \r\n[ a b]" + PROMPT);
    });
}

TEST_F(ShellTest, CommandOnItsOwnThreadGetsTheTypedBytes) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        // All the bytes are typed at once; those after Enter must reach the command and not the
        // line editor, so "xyz" is not echoed.
        terminal.type("readthree\rxyz");
        terminal.expect("readthree\r\ngot xyz" + PROMPT);
        // A byte that is not Ctrl+C is consumed by the check; the command stops at Ctrl+C.
        terminal.type("waitetx\r");
        terminal.expect("waitetx\r\n");
        terminal.type("q");
        terminal.type("\x03");
        terminal.expect("stopped" + PROMPT);
        // Shows that the shell reads the keys again and that its line is empty.
        terminal.type("\x03");
        terminal.expect(CANCEL);
    });
}

TEST_F(ShellTest, ExclusiveCommandRunsOnceAcrossShells) {
    run([](CliRegistry* registry) {
        // Starts with no permit, so solo_command blocks until the test releases it.
        solo_gate = vesk_semaphore_alloc(1, 0);
        cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, solo_command, nullptr);
        {
            Terminal first(registry);
            Terminal second(registry);
            first.expect_start();
            second.expect_start();
            first.type("solo\r");
            // Waiting for "started" makes sure the first shell is inside the command before the
            // second one tries it.
            first.expect("solo\r\nstarted");
            second.type("solo\r");
            second.expect(
                "solo\r\n\x1b[31mcommand `solo` can only be run once, try closing other "
                "instances of the CLI shell\x1b[0m" +
                PROMPT);
            vesk_semaphore_release(solo_gate);
            // The prompt shows that the first run is over, so the second shell must now be able to
            // start the command. Its own run needs another release.
            first.expect(PROMPT);
            second.type("solo\r");
            second.expect("solo\r\nstarted");
            vesk_semaphore_release(solo_gate);
            second.expect(PROMPT);
        }
        vesk_semaphore_free(solo_gate);
    });
}

TEST_F(ShellTest, ExitAndCtrlDEndTheShell) {
    run([](CliRegistry* registry) {
        {
            Terminal terminal(registry);
            terminal.expect_start();
            terminal.type("exit\r");
            terminal.expect("exit\r\n");
            // The pipe is checked after the shell has ended, so a late prompt or other stray
            // output would be found there.
            EXPECT_TRUE(terminal.wait_ended());
            EXPECT_EQ(pipe_bytes_available(terminal.pipe()), 0u);
        }
        {
            Terminal terminal(registry);
            terminal.expect_start();
            // Ctrl+D ends the shell even with text on the line.
            terminal.type("ab\x04");
            terminal.expect("ab^D");
            EXPECT_TRUE(terminal.wait_ended());
            EXPECT_EQ(pipe_bytes_available(terminal.pipe()), 0u);
        }
    });
}

// Tally of the bytes that come back. The typed character counts as accepted only until the first
// bell; one echoed after it counts as other, so a line that took more input after refusing some
// would show up.
struct Echo {
    size_t accepted = 0;  // the typed character echoed, before any bell
    size_t bells = 0;
    size_t other = 0;
};

// Types count times c while reading the echo, as a terminal does. The test's own strings share
// the firmware heap, so the run is made and checked in chunks.
Echo type_run(Terminal& terminal, char c, size_t count) {
    constexpr size_t CHUNK = 256;
    const std::string chunk(CHUNK, c);
    Echo echo;
    for (size_t typed = 0; typed < count;) {
        const size_t n = std::min(CHUNK, count - typed);
        terminal.type(std::string_view(chunk).substr(0, n));
        typed += n;
        // Reading exactly n bytes works because each typed character gives one byte back, its echo
        // or a bell. That holds only with the cursor at the end of the line.
        for (const char e : cli_test::pipe_read(terminal.pipe(), n)) {
            if (e == c && echo.bells == 0) {
                echo.accepted++;
            } else if (e == '\x07') {
                echo.bells++;
            } else {
                echo.other++;
            }
        }
    }
    return echo;
}

TEST_F(ShellTest, ALineStopsAtItsBoundWithTheBellAndTheHistoryKeepsIt) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        // 64 KB: without the bound this line alone used up the heap.
        const Echo echo = type_run(terminal, 'x', 64 * 1024);
        EXPECT_EQ(echo.accepted, CLI_SHELL_LINE_MAX);
        EXPECT_EQ(echo.bells, 64 * 1024 - CLI_SHELL_LINE_MAX);
        EXPECT_EQ(echo.other, 0u);
        terminal.type("\r");
        terminal.expect("\r\n" + not_found(std::string(CLI_SHELL_LINE_MAX, 'x')) + PROMPT);
        // Ten such lines fill the history; each entry stays at the bound.
        const std::string tail(CLI_SHELL_LINE_MAX - 1, 'y');
        for (int i = 0; i < 10; i++) {
            terminal.type(std::to_string(i));
            terminal.expect(std::to_string(i));
            const Echo line = type_run(terminal, 'y', CLI_SHELL_LINE_MAX + 1);
            EXPECT_EQ(line.accepted, CLI_SHELL_LINE_MAX - 1);
            EXPECT_EQ(line.bells, 2u);
            terminal.type("\r");
            terminal.expect("\r\n" + not_found(std::to_string(i) + tail) + PROMPT);
        }
        terminal.type("\x1b[A\x03");
        terminal.expect("\x1b[1G917>: 9" + tail + "\x1b[0K" + CANCEL);
    });
}

TEST_F(ShellTest, ACompletionThatWouldPassTheBoundRingsTheBell) {
    run([](CliRegistry* registry) {
        Terminal terminal(registry);
        terminal.expect_start();
        terminal.type("he ");
        terminal.expect("he ");
        EXPECT_EQ(type_run(terminal, 'x', CLI_SHELL_LINE_MAX - 3).accepted, CLI_SHELL_LINE_MAX - 3);
        // "he" becomes "help": two characters past the bound.
        terminal.type("\x1b[H\x1b[C\x1b[C\t\x03");
        terminal.expect("\x1b[7G\x1b[1C\x1b[1C\x07" + CANCEL);
    });
}

VeskSemaphore* shell_gate = nullptr;

void gate_command(PipeSide*, VeskString*, void*) {
    printf_("held");
    fflush_(stdout);
    vesk_semaphore_acquire(shell_gate, VeskWaitForever);
}

// The shell thread is held inside a command while its terminal hangs up with input waiting.
TEST_F(ShellTest, HangingUpDropsThePendingInput) {
    run([](CliRegistry* registry) {
        shell_gate = vesk_semaphore_alloc(1, 0);
        cli_registry_add_command(registry, "gate", CliCommandFlagUseShellThread, gate_command,
                                 nullptr);
        // The counter is global, so it is reset before use.
        marks = 0;
        {
            Terminal terminal(registry);
            terminal.expect_start();
            terminal.type("gate\r");
            terminal.expect("gate\r\nheld");
            std::string pending;
            // The commands are queued while the gate keeps the shell thread from reading them. The
            // release comes only after the hang-up, so the shell finds its terminal gone with the
            // input still unread.
            for (int i = 0; i < 150; i++) {
                pending += "mark\r";
            }
            terminal.type(pending);
            terminal.hang_up();
            vesk_semaphore_release(shell_gate);
        }
        // Read after the terminal's scope has closed; a single mark would mean that queued input
        // was run after the hang-up.
        EXPECT_EQ(marks.load(), 0);
        vesk_semaphore_free(shell_gate);
    });
}

TEST_F(ShellTest, HangingUpStopsARunningCommand) {
    run([](CliRegistry* registry) {
        waits_ended = 0;
        {
            Terminal terminal(registry);
            terminal.expect_start();
            terminal.type("waitetx\r");
            terminal.expect("waitetx\r\n");
            // No Ctrl+C is typed, so the broken pipe is all that can end the command's loop; the
            // count of 1 shows that it did.
            terminal.hang_up();
        }
        EXPECT_EQ(waits_ended.load(), 1);
    });
}

}  // namespace
