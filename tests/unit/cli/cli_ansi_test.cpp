/*
 * Feeds byte strings to the CLI's ANSI parser and compares the key combinations that come out.
 * Each case gets a new parser, is fed one byte at a time and may end with a timeout, which stands
 * for a pause in the typing. Whatever the input, the parser must be back in its initial state at
 * the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell/cli_ansi.h"
#include "firmware_env.h"

namespace {

struct AnsiCase {
    const char* name;
    std::string bytes;
    bool timeout_after;  // the input then pauses
    std::vector<CliKeyCombo> keys;
};

std::vector<CliKeyCombo> feed(const AnsiCase& c) {
    CliAnsiParser parser;
    cli_ansi_parser_init(&parser);
    std::vector<CliKeyCombo> keys;
    for (char byte : c.bytes) {
        const CliAnsiParserResult result = cli_ansi_parser_feed(&parser, byte);
        // A byte inside an unfinished sequence gives no key, so there can be fewer keys than
        // bytes: the three bytes of "\x1b[A" give one.
        if (result.is_done) {
            keys.push_back(result.result);
        }
    }
    // Only a pause tells a lone Esc from the start of a sequence. It gives a key after a single
    // escape byte, but none after a sequence cut short.
    if (c.timeout_after) {
        const CliAnsiParserResult result = cli_ansi_parser_feed_timeout(&parser);
        if (result.is_done) {
            keys.push_back(result.result);
        }
    }
    // A parser left in mid-sequence would take the next plain character for a part of it.
    EXPECT_EQ(parser.state, CliAnsiParserStateInitial);
    return keys;
}

class AnsiParserTest : public testing::TestWithParam<AnsiCase> {};

TEST_P(AnsiParserTest, TurnsBytesIntoKeys) {
    const std::vector<CliKeyCombo> keys = feed(GetParam());
    // Stops the test on a different count, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(keys.size(), GetParam().keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i].modifiers, GetParam().keys[i].modifiers) << "key " << i;
        EXPECT_EQ(keys[i].key, GetParam().keys[i].key) << "key " << i;
    }
}

// In "\x1b[1;5C" the digit is 1 plus the modifier bits: 5 is 1 + 4 for Ctrl, 3 is 1 + 2 for Alt, 9
// is 1 + 8 for Meta. An unknown sequence gives a single Unrecognized key, and its bytes must not
// leak out as typed characters.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiParserTest,
    testing::Values(
        AnsiCase{"plain_bytes",
                 "a\r\x7f",
                 false,
                 {{CliModKeyNo, 'a'}, {CliModKeyNo, CliKeyCR}, {CliModKeyNo, CliKeyDEL}}},
        AnsiCase{"arrows_home_end",
                 "\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F",
                 false,
                 {{CliModKeyNo, CliKeyUp},
                  {CliModKeyNo, CliKeyDown},
                  {CliModKeyNo, CliKeyRight},
                  {CliModKeyNo, CliKeyLeft},
                  {CliModKeyNo, CliKeyHome},
                  {CliModKeyNo, CliKeyEnd}}},
        AnsiCase{"ctrl_right", "\x1b[1;5C", false, {{CliModKeyCtrl, CliKeyRight}}},
        AnsiCase{"alt_left", "\x1b[1;3D", false, {{CliModKeyAlt, CliKeyLeft}}},
        AnsiCase{"meta_up", "\x1b[1;9A", false, {{CliModKeyMeta, CliKeyUp}}},
        AnsiCase{"alt_letter", "\x1bx", false, {{CliModKeyAlt, 'x'}}},
        AnsiCase{"double_escape", "\x1b\x1b", false, {{CliModKeyNo, CliKeyEsc}}},
        AnsiCase{"lone_escape_after_a_pause", "\x1b", true, {{CliModKeyNo, CliKeyEsc}}},
        AnsiCase{"interrupted_sequence_is_dropped", "\x1b[1;", true, {}},
        AnsiCase{"unknown_final_letter", "\x1b[Z", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        AnsiCase{"vt220_home", "\x1b[1~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        AnsiCase{
            "no_digit_after_semicolon", "\x1b[1;x", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        AnsiCase{"high_bytes_never_alias_special_keys",
                 "\x81\x1b\x82",
                 false,
                 {{CliModKeyNo, CliKeyUnrecognized}, {CliModKeyAlt, CliKeyUnrecognized}}},
        AnsiCase{"pause_in_plain_text_changes_nothing",
                 "ab",
                 true,
                 {{CliModKeyNo, 'a'}, {CliModKeyNo, 'b'}}}),
    firmware_env::CaseName());

}  // namespace
