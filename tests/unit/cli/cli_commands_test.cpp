/*
 * Runs the firmware's CLI commands in a real shell and checks the text they print. A test body
 * runs on a firmware thread, types into a Terminal and reads up to the next prompt; the registry
 * is created first and freed last, because the shell uses it. The tests cover the command table,
 * echo, uptime, heap figures, top, log streaming and the welcome banner. Some of them depend on
 * process-wide state, namely the tick count and the log level.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "boot/version.h"
#include "cli/cli_registry.h"
#include "cli_test_support.h"
#include "config/cli_settings.h"
#include "core/log.h"
#include "vesk_host_kernel.h"

using cli_test::Terminal;
using firmware_env::run_in_thread;

namespace {

// Begins with its own line break, so a command's output ends cleanly here even if, like uptime's,
// it has no line end.
const std::string PROMPT = "\r\n917>: ";

class CommandsTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }

    // A shell with the firmware's commands; the test gets its terminal after the first prompt.
    void run(const std::function<void(Terminal&)>& body) {
        run_in_thread([&] {
            CliRegistry* registry = cli_registry_alloc();
            cli_commands_init(registry);
            {
                // The inner block destroys the terminal, and with it the user of the registry,
                // before cli_registry_free runs.
                Terminal terminal(registry);
                terminal.expect_start();
                body(terminal);
            }
            cli_registry_free(registry);
        });
    }

    // Runs a command line; returns what it printed between its echo and the next prompt.
    static std::string command(Terminal& terminal, const std::string& line) {
        terminal.type(line + "\r");
        // The shell echoes what is typed. Consuming the echo first keeps the command line out of
        // the returned output.
        terminal.expect(line + "\r\n");
        std::string output = terminal.read_until(PROMPT);
        EXPECT_GE(output.size(), PROMPT.size());
        return output.substr(0, output.size() - PROMPT.size());
    }
};

TEST_F(CommandsTest, TheTableRegistersTheFirmwareCommands) {
    run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_commands_init(registry);
        // Held over the whole loop, as the entries are read in place from the registry.
        cli_registry_lock(registry);
        std::string names;
        for (const CliRegistryEntry& entry : cli_registry_get_commands(registry)) {
            names += std::string(vesk_string_get_cstr(entry.name)) + " ";
            EXPECT_EQ(entry.command.flags, CliCommandFlagDefault);
            EXPECT_EQ(entry.command.context, nullptr);
        }
        cli_registry_unlock(registry);
        // One string pins the order of the entries as well as the set, so a command added to the
        // table has to be added here at its place.
        EXPECT_EQ(names, "free top log device_info crypto free_blocks echo uptime netstat ");
        cli_registry_free(registry);
    });
}

TEST_F(CommandsTest, EchoPrintsItsArgumentsOrAnEmptyLine) {
    run([](Terminal& terminal) {
        // The double space must survive: echo gets the rest of the line as typed, not a list of
        // split words.
        EXPECT_EQ(command(terminal, "echo hello  world"), "hello  world\r\n");
        EXPECT_EQ(command(terminal, "echo"), "\r\n");
    });
}

TEST_F(CommandsTest, UptimeAfterOneDayOneHourOneMinuteOneSecond) {
    // 90061 seconds are 86400 + 3600 + 60 + 1, so each field of the output shows a 1.
    const uint64_t target = 90061ull * 1000;
    vesk_host_tick_set_manual(true);
    // The tick count may already have advanced; were it past the target, the unsigned subtraction
    // below would wrap to a huge step.
    ASSERT_LE(vesk_host_tick_count64(), target);
    vesk_host_tick_advance(static_cast<uint32_t>(target - vesk_host_tick_count64()));
    // The clock has to run again before the shell starts, which is why the output may show one
    // second more.
    vesk_host_tick_set_manual(false);
    run([](Terminal& terminal) {
        const std::string output = command(terminal, "uptime");
        // Only a slow machine makes it the next second.
        EXPECT_TRUE(output == "Uptime: 01d 01h 01m 01s" || output == "Uptime: 01d 01h 01m 02s")
            << output;
    });
}

TEST_F(CommandsTest, FreeAndFreeBlocksPrintTheHeapFigures) {
    run([](Terminal& terminal) {
        const std::string free_output = command(terminal, "free");
        EXPECT_TRUE(std::regex_match(free_output, std::regex("Free heap size: \\d+\r\n"
                                                             "Total heap size: \\d+\r\n"
                                                             "Minimum heap size: \\d+\r\n"
                                                             "Maximum heap block: \\d+\r\n"
                                                             "Pool free: 0\r\n"
                                                             "Maximum pool block: 0\r\n")))
            << free_output;
        // The number of free blocks varies, so the pattern asks for one or more lines of the same
        // form and nothing else.
        const std::string blocks = command(terminal, "free_blocks");
        EXPECT_TRUE(std::regex_match(blocks, std::regex("(A \\S+ S \\d+\r\n)+")))
            << testing::PrintToString(blocks);
    });
}

TEST_F(CommandsTest, TopZeroPrintsOneTableWithoutCursorHome) {
    run([](Terminal& terminal) {
        const std::string output = command(terminal, "top 0");
        // "\x1b[1;1H" moves the cursor home for a redraw; a single table must print at the place
        // where the cursor is.
        EXPECT_EQ(output.find("\x1b[1;1H"), std::string::npos);
        EXPECT_TRUE(std::regex_search(
            output, std::regex("^Threads: \\d+, ISR Time: \\d+\\.\\d\\d%, Uptime: "
                               "\\d+h\\d+m\\d+s\x1b\\[0K\r\nHeap: total \\d+, free \\d+, "
                               "minimum \\d+, max block \\d+\x1b\\[0K\r\n\x1b\\[0K\r\n")))
            << output;
        const std::string header =
            "AppID             Name                 State       Prio  Stack start  Stack "
            " Stack Min    Heap  %CPU\x1b[0K\r\n";
        EXPECT_NE(output.find(header), std::string::npos) << output;
        // The command's own thread is in the table, running.
        EXPECT_TRUE(std::regex_search(output, std::regex("\r\n\\S+ +top +Running +16   0x")))
            << output;
        // The last four bytes, ESC [ 0 J, erase what is left below the table.
        EXPECT_EQ(output.substr(output.size() - 4), "\x1b[0J");
        // The output begins with "Threads:" at position 0. Searching from 1 finds a second table
        // if there is one.
        EXPECT_EQ(output.find("Threads:", 1), std::string::npos);
    });
}

TEST_F(CommandsTest, TopWithAnIntervalRedrawsFromHomeUntilCtrlC) {
    run([](Terminal& terminal) {
        terminal.type("top 20\r");
        terminal.expect("top 20\r\n\x1b[1;1HThreads: ");
        // The end of one table followed directly by cursor home and a new heading proves at least
        // one redraw before Ctrl+C is sent.
        terminal.read_until("\x1b[0J\x1b[1;1HThreads: ");
        terminal.type("\x03");
        const std::string rest = terminal.read_until(PROMPT);
        // Steps back over the prompt and four more bytes: the last table must be finished with its
        // erase sequence before the command gives way to the prompt.
        EXPECT_EQ(rest.substr(rest.size() - 4 - PROMPT.size()), "\x1b[0J" + PROMPT);
    });
}

TEST_F(CommandsTest, LogLevelQuestionMarkListsTheLevels) {
    run([](Terminal& terminal) {
        EXPECT_EQ(command(terminal, "log ?"),
                  "<log> — start logging using the current level from the system settings\r\n"
                  "<log error> — only critical errors and other important messages\r\n"
                  "<log warn> — non-critical errors and warnings including <log error>\r\n"
                  "<log info> — non-critical information including <log warn>\r\n"
                  "<log default> — the default system log level (equivalent to <log info>)\r\n"
                  "<log debug> — debug information including <log info> (may impact system "
                  "performance)\r\n"
                  "<log trace> — system traces including <log debug> (may impact system "
                  "performance)\r\n");
    });
}

// Streams the log until Ctrl+C; returns the level seen while it ran.
VeskLogLevel stream_log(Terminal& terminal, const std::string& line, const std::string& level) {
    terminal.type(line + "\r");
    terminal.expect(line + "\r\nCurrent log level: " + level +
                    "\r\nUse <log ?> to list available log levels\r\nPress CTRL+C to stop...\r\n");
    // Read while the command is still running; after Ctrl+C the earlier level is back and the
    // change could no longer be seen.
    const VeskLogLevel running = vesk_log_get_level();
    // The handler joins right after these lines: log until a line comes through.
    std::string seen;
    // Lines logged before the handler has joined are lost to the terminal, so the pair is
    // repeated, up to 2000 times, until one arrives.
    for (int i = 0; i < 2000 && seen.find("visible") == std::string::npos; i++) {
        vesk_log_print_format(VeskLogLevelInfo, "Test", "hidden");
        vesk_log_print_format(VeskLogLevelWarn, "Test", "visible");
        seen += cli_test::pipe_read(terminal.pipe(), 1, 10);
        seen += cli_test::pipe_read_until(terminal.pipe(), "\r\n", 100);
    }
    EXPECT_NE(seen.find("\x1b[0;33m[W][Test] \x1b[0mvisible\r\n"), std::string::npos) << seen;
    // Each round logs the Info line before the Warn line, so an Info line that passed the filter
    // would normally show up first. At the debug level "hidden" is expected to pass, hence the
    // condition.
    if (level == "warn") {
        EXPECT_EQ(seen.find("hidden"), std::string::npos);
    }
    terminal.type("\x03");
    // The prompt returns once the command has ended, so the caller can then check that the level
    // was restored.
    terminal.read_until(PROMPT);
    return running;
}

TEST_F(CommandsTest, LogWithALevelUsesItWhileRunningAndRestoresItOnCtrlC) {
    run([](Terminal& terminal) {
        const VeskLogLevel before = vesk_log_get_level();
        // The second run below uses plain "log" and expects "debug" in its heading, which holds
        // only if this is the level to begin with.
        ASSERT_EQ(before, VeskLogLevelDebug);
        EXPECT_EQ(stream_log(terminal, "log warn", "warn"), VeskLogLevelWarn);
        EXPECT_EQ(vesk_log_get_level(), before);
        EXPECT_EQ(stream_log(terminal, "log", "debug"), before);
        EXPECT_EQ(vesk_log_get_level(), before);
    });
}

TEST_F(CommandsTest, BannerShowsTheVersionRecord) {
    run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        {
            Terminal terminal(registry, cli_main_motd);
            const Version* version = version_get();
            ASSERT_NE(version, nullptr);
            // Reads from the very first byte, without expect_start, which would consume the
            // banner. The prompt at the end of the expected text shows that nothing is printed
            // between the version line and the prompt.
            terminal.expect(std::string("\x1b[38;2;255;130;0m\r\n\x1b[97mWelcome to ORNEL Pad "
                                        "\x1b[93m917\x1b[97m Command Line Interface!\r\n"
                                        "Read the manual: " PELORIX_CLI_MANUAL_URL
                                        "\r\nRun `help` or `?` to list available commands\r\n"
                                        "\r\n\x1b[0mFirmware version: ") +
                            version->git_branch + " " + version->version + " (" +
                            version->git_hash + (version->build_is_dirty ? "-dirty" : "") +
                            " built on " + version->build_date + ")\r\n" + PROMPT);
        }
        cli_registry_free(registry);
    });
}

}  // namespace
