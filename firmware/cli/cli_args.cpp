/*
 * Takes a command's argument string apart from the front, one word per call. The integer and
 * string readers consume the word they accept, so calls can be chained; the hex reader only looks.
 */
#include "cli/cli_args.h"

#include "core/check.h"
#include "toolbox/hex.h"
#include "toolbox/strint.h"

namespace {

constexpr const char* ARGS_TRIM_CHARS = " \t\r\n";

// With "12  on" the first word is 2 long, which leaves "  on" and, after the trim, "on".
void args_drop_first_word_and_trim(VeskString* args) {
    vesk_string_right(args, args_get_first_word_length(args));
    vesk_string_trim(args, ARGS_TRIM_CHARS);
}

}  // namespace

// Only a space ends a word, so a tab stays inside it. A leading space gives 0, which the integer
// and string readers treat as no word.
size_t args_get_first_word_length(const VeskString* args) {
    vesk_check(args);
    const size_t space = vesk_string_search_char(args, ' ', 0);
    return space == VESK_STRING_FAILURE ? vesk_string_size(args) : space;
}

bool args_read_int_and_trim(VeskString* args, int* value) {
    vesk_check(args);
    vesk_check(value);
    if (args_get_first_word_length(args) == 0) {
        return false;
    }
    int32_t parsed = 0;
    if (strint_to_int32(vesk_string_get_cstr(args), nullptr, &parsed, 0) != StrintParseNoError) {
        return false;
    }
    *value = parsed;
    // The whole word goes, even if parsing stopped inside it: "12ms on" stores 12 and leaves "on".
    args_drop_first_word_and_trim(args);
    return true;
}

bool args_read_string_and_trim(VeskString* args, VeskString* word) {
    vesk_check(args);
    vesk_check(word);
    const size_t length = args_get_first_word_length(args);
    if (length == 0) {
        return false;
    }
    vesk_string_set_n(word, args, 0, length);
    args_drop_first_word_and_trim(args);
    return true;
}

bool args_read_hex_bytes(const VeskString* args, uint8_t* bytes, size_t count) {
    vesk_check(args);
    const size_t length = args_get_first_word_length(args);
    if (length != count * 2) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    vesk_check(bytes);
    size_t written = 0;
    return hex_string_to_bytes(args, bytes, count, &written) && written == count;
}
