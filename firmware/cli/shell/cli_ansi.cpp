/*
 * Turns a terminal's byte stream into key presses with a state machine fed one byte per call.
 * Plain bytes complete at once; an ESC leads through the prefixes of `ESC [ letter` and `ESC [ 1 ;
 * digit letter`, with a pending result for each byte until the last. Completing or rejecting a
 * sequence puts the state back to Initial. A lone ESC looks like the start of a sequence, so the
 * caller must report a pause through cli_ansi_parser_feed_timeout.
 */
#include "cli/shell/cli_ansi.h"

#include "core/check.h"

namespace {

constexpr char ANSI_ESC = 0x1B;

CliAnsiParserResult ansi_pending() {
    return CliAnsiParserResult{false, {CliModKeyNo, CliKeyUnrecognized}};
}

CliAnsiParserResult ansi_done(uint8_t modifiers, uint8_t key) {
    return CliAnsiParserResult{true, {modifiers, key}};
}

// Bytes above 127 would otherwise alias the special keys (129 is Left).
uint8_t ansi_plain_key(char c) {
    // Where char is signed, byte 129 would be negative and pass the test below, so it is made
    // unsigned first.
    const auto byte = static_cast<uint8_t>(c);
    return byte < CliKeySpecial ? byte : static_cast<uint8_t>(CliKeyUnrecognized);
}

uint8_t ansi_key_from_letter(char c) {
    switch (c) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}

}  // namespace

void cli_ansi_parser_init(CliAnsiParser* parser) {
    vesk_check(parser);
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    vesk_check(parser);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            if (c == ANSI_ESC) {
                parser->state = CliAnsiParserStateEscape;
                return ansi_pending();
            }
            return ansi_done(CliModKeyNo, ansi_plain_key(c));
        case CliAnsiParserStateEscape:
            if (c == '[') {
                parser->state = CliAnsiParserStateEscapeBrace;
                return ansi_pending();
            }
            parser->state = CliAnsiParserStateInitial;
            if (c == ANSI_ESC) {
                return ansi_done(CliModKeyNo, CliKeyEsc);
            }
            // ESC before a plain byte is how terminals send Alt: ESC then 'b' gives Alt+'b'.
            return ansi_done(CliModKeyAlt, ansi_plain_key(c));
        case CliAnsiParserStateEscapeBrace:
            if (c == '1') {
                parser->state = CliAnsiParserStateEscapeBraceOne;
                return ansi_pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return ansi_done(CliModKeyNo, ansi_key_from_letter(c));
        case CliAnsiParserStateEscapeBraceOne:
            if (c == ';') {
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
                return ansi_pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return ansi_done(CliModKeyNo, CliKeyUnrecognized);
        case CliAnsiParserStateEscapeBraceOneSemicolon:
            // ESC [ 1 ; 5 C is Ctrl+Right: '5' gives 5, and clearing bit 0 leaves 4, which is
            // CliModKeyCtrl.
            if (c >= '0' && c <= '9') {
                // The terminal sends 1 + the modifier bits; bit 0 would be Shift.
                parser->modifiers = static_cast<uint8_t>((c - '0') & ~1);
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
                return ansi_pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return ansi_done(CliModKeyNo, CliKeyUnrecognized);
        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
            parser->state = CliAnsiParserStateInitial;
            return ansi_done(parser->modifiers, ansi_key_from_letter(c));
    }
    // Each case returns, so this is reached only if state holds a value outside the enum.
    vesk_crash(nullptr);
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    vesk_check(parser);
    // Read before the reset below. In the Initial state the result is pending, so a time-out after
    // a finished key yields nothing.
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    return lone_escape ? ansi_done(CliModKeyNo, CliKeyEsc) : ansi_pending();
}
