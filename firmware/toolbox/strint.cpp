/*
 * Parses integers through one shared routine that works on a 64-bit magnitude and a separate sign.
 * The typed wrappers differ in the limits they pass in and narrow the result only after success,
 * when it is known to fit. Parsing runs in a fixed order: whitespace, sign, prefix, digits, then
 * the outputs.
 */
#include "toolbox/strint.h"

#include <cstring>

#include "core/check.h"

namespace {

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    return -1;
}

// text[1] is read only after text[0] matched '0', so an empty string is not read past its
// terminator. letter must be lower case; subtracting 32 gives the upper-case form.
bool starts_with_prefix(const char* text, char letter) {
    return text[0] == '0' && (text[1] == letter || text[1] == letter - ('a' - 'A'));
}

// max_negative is the largest magnitude a negative value may have; 0 forbids a sign of '-'.
StrintParseError parse(const char* text, char** end, int64_t* out, uint64_t max_positive,
                       uint64_t max_negative, uint8_t base) {
    vesk_check(text != nullptr);
    while (is_space(*text)) {
        text++;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
        if (*text == '+' || *text == '-') {
            return StrintParseSignError;
        }
    }
    // The unsigned parsers pass 0 here, so even "-0" is a sign error for them.
    if (negative && max_negative == 0) {
        return StrintParseSignError;
    }

    unsigned inferred = 10;
    if (starts_with_prefix(text, 'x')) {
        inferred = 16;
        text += 2;
    } else if (starts_with_prefix(text, 'b')) {
        inferred = 2;
        text += 2;
    } else if (*text == '0') {
        inferred = 8;
        text++;
    }
    // An explicit base overrides the inferred one although the prefix is already skipped: "010"
    // gives 8 with base 0 and 10 with base 10.
    const uint64_t radix = base == 0 ? inferred : base;

    const uint64_t limit = negative ? max_negative : max_positive;
    uint64_t value = 0;
    size_t digits = 0;
    for (;; text++, digits++) {
        const int digit = digit_value(*text);
        if (digit < 0 || static_cast<uint64_t>(digit) >= radix) {
            break;
        }
        // The division test comes first so that value * radix cannot wrap. For a limit of 65535 in
        // base 10, "6553" passes; a following 5 gives 65530 > 65530, false, and is taken, while a
        // 6 gives 65530 > 65529 and overflows.
        if (value > limit / radix || value * radix > limit - static_cast<uint64_t>(digit)) {
            return StrintParseOverflowError;
        }
        value = value * radix + static_cast<uint64_t>(digit);
    }
    // A lone '0' (the octal prefix with nothing after it) is the number zero.
    if (digits == 0 && inferred != 8) {
        return StrintParseAbsentError;
    }

    *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    if (end != nullptr) {
        *end = const_cast<char*>(text);
    }
    return StrintParseNoError;
}

}  // namespace

StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base) {
    vesk_check(out != nullptr);
    int64_t value;
    const StrintParseError error = parse(text, end, &value, UINT32_MAX, 0, base);
    if (error == StrintParseNoError) {
        *out = static_cast<uint32_t>(value);
    }
    return error;
}

StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base) {
    vesk_check(out != nullptr);
    int64_t value;
    // The negative limit is one larger, 2147483648, so that INT32_MIN parses.
    const StrintParseError error =
        parse(text, end, &value, INT32_MAX, static_cast<uint64_t>(INT32_MAX) + 1, base);
    if (error == StrintParseNoError) {
        *out = static_cast<int32_t>(value);
    }
    return error;
}

StrintParseError strint_to_uint16(const char* text, char** end, uint16_t* out, uint8_t base) {
    vesk_check(out != nullptr);
    int64_t value;
    const StrintParseError error = parse(text, end, &value, UINT16_MAX, 0, base);
    if (error == StrintParseNoError) {
        *out = static_cast<uint16_t>(value);
    }
    return error;
}
