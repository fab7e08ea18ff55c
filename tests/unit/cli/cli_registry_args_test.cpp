/*
 * Checks the registry that maps command names to records, and the helpers that take typed
 * arguments apart. The fixture starts the firmware environment before each test, and the bodies
 * run through run_in_thread. The registry tests follow a record as it is added, replaced, looked
 * up and listed, and expect a misused add to end the process. The argument tests pair an input
 * with its result and the text that remains, so a failed read can be seen to change nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_args.h"
#include "cli/cli_registry.h"
#include "firmware_env.h"

using firmware_env::run_in_thread;

namespace {

// Exit status the misuse cases expect from the process; it is checked together with the message
// the failed check prints.
constexpr int CRASH_EXIT = 70;

void command_a(PipeSide*, VeskString*, void*) {}
void command_b(PipeSide*, VeskString*, void*) {}

class RegistryTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }
};

TEST_F(RegistryTest, AddingAnExistingNameReplacesItsRecordInPlace) {
    run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "one", CliCommandFlagDefault, command_a, nullptr);
        cli_registry_add_command(registry, "two", CliCommandFlagDefault, command_a, nullptr);
        // This second add under "one" changes the flags, callback, context and stack size
        // together, so a partly updated record would show. The record must also keep its place
        // ahead of "two", which the listing at the end checks.
        cli_registry_add_command_ex(registry, "one", CliCommandFlagExclusive, command_b, &context,
                                    2048);

        VeskString* name = vesk_string_alloc_set_str("one");
        CliRegistryCommand command = {};
        ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
        EXPECT_EQ(command.execute_callback, command_b);
        EXPECT_EQ(command.context, &context);
        EXPECT_EQ(command.flags, CliCommandFlagExclusive);
        EXPECT_EQ(command.stack_depth, 2048u);
        ASSERT_NE(command.run_semaphore, nullptr);
        // The count of 1 leaves one run free to start; a second one has to wait until the first
        // gives the semaphore back.
        EXPECT_EQ(vesk_semaphore_get_count(command.run_semaphore), 1u);

        // The same command variable is reused, so this lookup must overwrite what "one" left in
        // it: the stack size goes from 2048 to the default and the semaphore pointer back to null.
        vesk_string_set_str(name, "two");
        ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
        EXPECT_EQ(command.stack_depth, CLI_REGISTRY_DEFAULT_STACK_SIZE);
        EXPECT_EQ(command.run_semaphore, nullptr);
        // "on" is a prefix of "one": a lookup has to match the whole name.
        vesk_string_set_str(name, "on");
        EXPECT_FALSE(cli_registry_get_command(registry, name, &command));
        vesk_string_free(name);

        cli_registry_lock(registry);
        // Recursive: a command may look commands up while its thread holds the lock.
        cli_registry_lock(registry);
        // The list is read while the lock is held. Three adds must give two records, since one of
        // them was a replacement.
        const auto commands = cli_registry_get_commands(registry);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_STREQ(vesk_string_get_cstr(commands[0].name), "one");
        EXPECT_STREQ(vesk_string_get_cstr(commands[1].name), "two");
        cli_registry_unlock(registry);
        cli_registry_unlock(registry);
        cli_registry_free(registry);
    });
}

struct MisuseCase {
    const char* name;
    const char* command;
    uint8_t flags;
};

class RegistryMisuseTest : public RegistryTest, public testing::WithParamInterface<MisuseCase> {};

TEST_P(RegistryMisuseTest, IsAFailedCheck) {
    // gtest runs this statement in a child process, so the failed check ends the child and not the
    // test run. The lambda can call GetParam without a capture because it is static.
    EXPECT_EXIT(run_in_thread([] {
                    CliRegistry* registry = cli_registry_alloc();
                    cli_registry_add_command(registry, GetParam().command, GetParam().flags,
                                             command_a, nullptr);
                }),
                testing::ExitedWithCode(CRASH_EXIT), "vesk_check failed");
}

// The shell ends a command name at the first space, so "my cmd" could not be typed as a name. The
// second case joins two flags that the registry refuses in combination.
INSTANTIATE_TEST_SUITE_P(
    Misuse, RegistryMisuseTest,
    testing::Values(MisuseCase{"name_with_a_space", "my cmd", CliCommandFlagDefault},
                    MisuseCase{"shell_thread_without_stdio", "cmd",
                               CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio}),
    firmware_env::CaseName());

struct IntCase {
    const char* name;
    const char* args;
    bool ok;
    // Compared only when ok is true; the failing rows hold 0 as a filler.
    int value;
    const char* rest;
};

class ArgsIntTest : public RegistryTest, public testing::WithParamInterface<IntCase> {};

TEST_P(ArgsIntTest, ReadsAndTrims) {
    run_in_thread([] {
        VeskString* args = vesk_string_alloc_set_str(GetParam().args);
        // No row expects -7, so finding it afterwards proves that a failed read did not write to
        // value.
        int value = -7;
        EXPECT_EQ(args_read_int_and_trim(args, &value), GetParam().ok);
        EXPECT_EQ(value, GetParam().ok ? GetParam().value : -7);
        EXPECT_STREQ(vesk_string_get_cstr(args), GetParam().rest);
        vesk_string_free(args);
    });
}

// A number ends at the first character that does not fit it: "12ab x" gives 12, and the rest of
// that word, "ab", is dropped with it, leaving "x". In "-3  a b \r\n" the remainder is trimmed at
// both ends. 2147483648 is one more than a 32-bit int can hold, so it fails and the text stays
// whole.
INSTANTIATE_TEST_SUITE_P(Ints, ArgsIntTest,
                         testing::Values(IntCase{"decimal", "500", true, 500, ""},
                                         IntCase{"hex_then_word", "0x10 rest", true, 16, "rest"},
                                         IntCase{"negative_with_spaces_after", "-3  a b \r\n", true,
                                                 -3, "a b"},
                                         IntCase{"digits_then_letters", "12ab x", true, 12, "x"},
                                         IntCase{"leading_space", " 5", false, 0, " 5"},
                                         IntCase{"empty", "", false, 0, ""},
                                         IntCase{"not_a_number", "abc 1", false, 0, "abc 1"},
                                         IntCase{"overflow", "2147483648", false, 0, "2147483648"}),
                         firmware_env::CaseName());

TEST_F(RegistryTest, ArgsReadStringTakesTheFirstWord) {
    run_in_thread([] {
        VeskString* args = vesk_string_alloc_set_str("warn   more words ");
        VeskString* word = vesk_string_alloc();
        EXPECT_EQ(args_get_first_word_length(args), 4u);
        ASSERT_TRUE(args_read_string_and_trim(args, word));
        EXPECT_STREQ(vesk_string_get_cstr(word), "warn");
        EXPECT_STREQ(vesk_string_get_cstr(args), "more words");
        // With a leading space the first word is empty, so the read fails; both word and args must
        // keep their earlier content.
        vesk_string_set_str(args, " lead");
        EXPECT_FALSE(args_read_string_and_trim(args, word));
        EXPECT_STREQ(vesk_string_get_cstr(word), "warn");
        EXPECT_STREQ(vesk_string_get_cstr(args), " lead");
        vesk_string_free(word);
        vesk_string_free(args);
    });
}

struct HexCase {
    const char* name;
    const char* args;
    size_t count;
    bool ok;
};

class ArgsHexTest : public RegistryTest, public testing::WithParamInterface<HexCase> {};

TEST_P(ArgsHexTest, AcceptsOnlyExactlyCountBytes) {
    run_in_thread([] {
        VeskString* args = vesk_string_alloc_set_str(GetParam().args);
        uint8_t bytes[2] = {0, 0};
        EXPECT_EQ(args_read_hex_bytes(args, bytes, GetParam().count), GetParam().ok);
        // Both passing two-byte rows spell the same bytes, in mixed and lower case, so one pair of
        // expected values serves them.
        if (GetParam().ok && GetParam().count == 2) {
            EXPECT_EQ(bytes[0], 0xA1);
            EXPECT_EQ(bytes[1], 0xB2);
        }
        // Unlike the int and string readers, this one leaves the text as it was, even on success.
        EXPECT_STREQ(vesk_string_get_cstr(args), GetParam().args);
        vesk_string_free(args);
    });
}

// The first word must have exactly two digits per byte: for count 2, "a1b" has three and "a1b2c3"
// six, so both fail, while " ff" after a space is not counted. A count of 0 therefore accepts only
// an empty word.
INSTANTIATE_TEST_SUITE_P(Hex, ArgsHexTest,
                         testing::Values(HexCase{"exact", "a1B2", 2, true},
                                         HexCase{"exact_then_more_words", "a1b2 ff", 2, true},
                                         HexCase{"short", "a1b", 2, false},
                                         HexCase{"long", "a1b2c3", 2, false},
                                         HexCase{"not_hex", "a1g2", 2, false},
                                         HexCase{"zero_count_empty_word", "", 0, true},
                                         HexCase{"zero_count_with_word", "ab", 0, false}),
                         firmware_env::CaseName());

}  // namespace
