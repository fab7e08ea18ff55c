#pragma once
// Keys and the ANSI/VT100 key-sequence parser of the shell. Pure: any thread.

#include <cstdint>

typedef enum : uint8_t {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

// Bytes 1..127 stand for themselves; the named ones are listed.
typedef enum : uint8_t {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;

typedef struct {
    uint8_t modifiers;  // CliModKey bits
    uint8_t key;        // CliKey
} CliKeyCombo;

inline bool cli_key_combo_equal(CliKeyCombo a, CliKeyCombo b) {
    return a.modifiers == b.modifiers && a.key == b.key;
}

typedef enum : uint8_t {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserState;

typedef struct {
    CliAnsiParserState state;
    uint8_t modifiers;
} CliAnsiParser;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

// How long an incomplete sequence may pause before it ends, ms.
constexpr uint32_t CLI_ANSI_PARSER_TIMEOUT_MS = 10;

void cli_ansi_parser_init(CliAnsiParser* parser);

// One byte of input.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);

// The input paused: a lone ESC becomes the Esc key, any other unfinished sequence is dropped.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
