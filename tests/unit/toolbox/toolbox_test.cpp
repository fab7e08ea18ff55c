/*
 * Checks integer parsing, hex decoding, HSV conversion, CRC-32 and property output, mostly by
 * running tables of inputs through them. Outputs are often preloaded with marker values, so a
 * write on a failure path, or a missing write, shows up in the comparison. The CRC results are
 * compared with a slow bit-by-bit calculation, and property output is collected through a callback
 * into vectors. The last suite covers misuse, timers included: each row runs in a child process
 * that must halt with the expected status and crash text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/string.h"
#include "log_capture.h"
#include "toolbox/color.h"
#include "toolbox/crc32_calc.h"
#include "toolbox/hex.h"
#include "toolbox/property.h"
#include "toolbox/strint.h"
#include "toolbox/timers.h"
#include "vesk_cpu.h"

namespace {

// Copies the text and its NUL into a heap block of exactly that size, so a parser reading past the
// terminator leaves the allocation, where a memory checker can report it. A string literal might
// have other readable data behind it.
std::unique_ptr<char[]> exact(const char* text) {
    const size_t size = strlen(text) + 1;
    auto copy = std::make_unique<char[]>(size);
    memcpy(copy.get(), text, size);
    return copy;
}

enum class Target { U32, I32, U16 };

// Base 0 lets the prefix choose the base. Rows that expect an error hold 0 in the last two fields,
// which the test then does not read.
struct StrintCase {
    const char* name;
    const char* text;
    Target target;
    uint8_t base;
    StrintParseError error;
    // 64 bits wide so that one column holds both 4294967295 and -2147483648.
    int64_t value;       // on success
    ptrdiff_t consumed;  // on success: where end points
};

TEST(Strint, ParsesOrReportsTheError) {
    // Consumed counts everything before end: in "  -12abc" that is two spaces, the sign and two
    // digits, so 5. With base 0, "08" is a success: the leading 0 is itself a digit, the 8 is not
    // octal, and end stays on the 8. "0b2" is an error instead, because nothing valid follows a
    // complete prefix. A prefix is skipped even when it disagrees with the base, so "0b1" in base
    // 16 gives 1 and not 0xB1.
    const StrintCase cases[] = {
        {"leading spaces, sign, stop at letters", "  -12abc", Target::I32, 10, StrintParseNoError,
         -12, 5},
        {"every whitespace kind", "\t\n\v\f\r 7", Target::U32, 10, StrintParseNoError, 7, 7},
        {"lone zero", "0", Target::U32, 10, StrintParseNoError, 0, 1},
        {"zero then non-digits", "0z", Target::U32, 0, StrintParseNoError, 0, 1},
        {"octal prefix stops at 8", "08", Target::U32, 0, StrintParseNoError, 0, 1},
        {"inferred hex", "0x1F", Target::U32, 0, StrintParseNoError, 31, 4},
        {"inferred hex upper prefix", "0X1f", Target::U32, 0, StrintParseNoError, 31, 4},
        {"inferred binary", "0b101", Target::U32, 0, StrintParseNoError, 5, 5},
        {"inferred octal", "017", Target::U32, 0, StrintParseNoError, 15, 3},
        {"inferred decimal", "1234", Target::U32, 0, StrintParseNoError, 1234, 4},
        {"prefix skipped whatever the base", "0b1", Target::U16, 16, StrintParseNoError, 1, 3},
        {"hex prefix skipped in base 10", "0x1A", Target::U32, 10, StrintParseNoError, 1, 3},
        {"base 36", "zZ", Target::U32, 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"plus sign", "+5", Target::I32, 10, StrintParseNoError, 5, 2},
        {"uint32 max", "4294967295", Target::U32, 10, StrintParseNoError, 4294967295, 10},
        {"uint32 max in hex", "0xFFFFFFFF", Target::U32, 0, StrintParseNoError, 4294967295, 10},
        {"int32 max", "2147483647", Target::I32, 10, StrintParseNoError, 2147483647, 10},
        {"int32 min", "-2147483648", Target::I32, 10, StrintParseNoError, -2147483648LL, 11},
        {"uint16 max", "65535", Target::U16, 10, StrintParseNoError, 65535, 5},
        {"minus zero in int32", "-0", Target::I32, 10, StrintParseNoError, 0, 2},

        {"uint32 overflow", "4294967296", Target::U32, 10, StrintParseOverflowError, 0, 0},
        {"uint32 overflow long", "99999999999999999999", Target::U32, 10, StrintParseOverflowError,
         0, 0},
        {"int32 overflow", "2147483648", Target::I32, 10, StrintParseOverflowError, 0, 0},
        {"int32 negative overflow", "-2147483649", Target::I32, 10, StrintParseOverflowError, 0, 0},
        {"uint16 overflow", "65536", Target::U16, 10, StrintParseOverflowError, 0, 0},
        {"uint16 overflow in hex", "0x10000", Target::U16, 0, StrintParseOverflowError, 0, 0},

        {"negative into uint32", "-1", Target::U32, 10, StrintParseSignError, 0, 0},
        {"negative into uint16", "-0", Target::U16, 10, StrintParseSignError, 0, 0},
        {"double sign", "+-5", Target::I32, 10, StrintParseSignError, 0, 0},
        {"double minus", "--5", Target::I32, 10, StrintParseSignError, 0, 0},

        {"empty", "", Target::U32, 10, StrintParseAbsentError, 0, 0},
        {"only spaces", "   ", Target::U32, 10, StrintParseAbsentError, 0, 0},
        {"only a sign", "-", Target::I32, 10, StrintParseAbsentError, 0, 0},
        {"letters", "abc", Target::U32, 10, StrintParseAbsentError, 0, 0},
        {"digit not in base", "FF", Target::U32, 10, StrintParseAbsentError, 0, 0},
        {"hex prefix without digits", "0x", Target::U32, 0, StrintParseAbsentError, 0, 0},
        {"binary prefix without digits", "0b2", Target::U32, 0, StrintParseAbsentError, 0, 0},
    };
    for (const StrintCase& c : cases) {
        auto text = exact(c.text);
        // The address of the local pointer serves as a marker: it is not null and lies outside the
        // text, so end can equal it only if the parser left end alone.
        char* const untouched_end = reinterpret_cast<char*>(&text);
        char* end = untouched_end;
        StrintParseError error;
        int64_t value;
        // Each target needs an out variable of its own width. The branches reduce the outcome to
        // one 64-bit value, so the checks below are shared.
        switch (c.target) {
            case Target::U32: {
                // The pattern reveals a write on error: value becomes -7 if out is intact and -8
                // if it changed.
                uint32_t out = 0xA5A5A5A5u;
                error = strint_to_uint32(text.get(), &end, &out, c.base);
                value = error == StrintParseNoError ? static_cast<int64_t>(out)
                                                    : (out == 0xA5A5A5A5u ? -7 : -8);
                break;
            }
            case Target::I32: {
                // The inverted pattern is used here because 0x5A5A5A5A fits a signed 32-bit
                // integer, while 0xA5A5A5A5 does not.
                int32_t out = 0x5A5A5A5A;
                error = strint_to_int32(text.get(), &end, &out, c.base);
                value = error == StrintParseNoError ? static_cast<int64_t>(out)
                                                    : (out == 0x5A5A5A5A ? -7 : -8);
                break;
            }
            // U16 is handled as the default so that error and value are assigned on every path
            // through the switch.
            default: {
                uint16_t out = 0xA5A5;
                error = strint_to_uint16(text.get(), &end, &out, c.base);
                value = error == StrintParseNoError ? static_cast<int64_t>(out)
                                                    : (out == 0xA5A5 ? -7 : -8);
                break;
            }
        }
        EXPECT_EQ(error, c.error) << c.name;
        // A failed parse must leave both outputs alone, so the error branch looks for the markers
        // and not for the table's value and consumed.
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.name;
            EXPECT_EQ(end - text.get(), c.consumed) << c.name;
        } else {
            EXPECT_EQ(value, -7) << c.name << ": out was written on error";
            EXPECT_EQ(end, untouched_end) << c.name << ": end was written on error";
        }
    }
}

TEST(Strint, EndIsOptional) {
    uint32_t out = 0;
    EXPECT_EQ(strint_to_uint32("42", nullptr, &out, 10), StrintParseNoError);
    EXPECT_EQ(out, 42u);
}

TEST(Hex, NibblesMatchTheCharacterClass) {
    // Covers all byte values. Where char is signed, 128 to 255 reach the function as negative
    // numbers, while isxdigit gets the int c, which stays in the range it requires.
    for (int c = 0; c < 256; c++) {
        uint8_t nibble = 0xEE;
        const bool ok = hex_char_to_hex_nibble(static_cast<char>(c), &nibble);
        ASSERT_EQ(ok, isxdigit(c) != 0) << c;
        if (ok) {
            // For 'F' this is 'f' - 'a' + 10 = 15; both letter cases must give the same nibble.
            const int expected = isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
            EXPECT_EQ(nibble, expected) << c;
        } else {
            EXPECT_EQ(nibble, 0xEE) << c;
        }
    }
    uint8_t byte = 0;
    EXPECT_TRUE(hex_char_to_uint8('a', 'F', &byte));
    EXPECT_EQ(byte, 0xAF);
    EXPECT_FALSE(hex_char_to_uint8('g', '0', &byte));
    // Here the first digit is valid and only the second is not. The byte must still hold 0xAF from
    // the earlier success, so a half-decoded result may not be stored.
    EXPECT_FALSE(hex_char_to_uint8('0', ' ', &byte));
    EXPECT_EQ(byte, 0xAF);
}

TEST(Hex, StringToBytes) {
    struct Case {
        const char* text;
        size_t capacity;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    // A lone "a" fails for lack of a full pair, yet "abc" succeeds with one byte. Running out of
    // room ends decoding successfully, even with capacity 0, whereas a bad pair fails but keeps
    // the bytes before it.
    const Case cases[] = {
        {"0aFf", 2, true, {0x0A, 0xFF}},
        {"0g", 1, false, {}},
        {"", 4, false, {}},
        {"a", 4, false, {}},
        {"abc", 4, true, {0xAB}},                    // the odd trailing character is ignored
        {"0011aazz", 8, false, {0x00, 0x11, 0xAA}},  // what was decoded stays
        {"00112233", 2, true, {0x00, 0x11}},         // more pairs than room is not an error
        {"00", 0, true, {}},
    };
    for (const Case& c : cases) {
        VeskString* text = vesk_string_alloc_set_str(c.text);
        // The spare byte gives the capacity 0 row a non-empty buffer too; the function is told
        // only the real capacity.
        auto bytes = std::make_unique<uint8_t[]>(c.capacity + 1);
        // The count must be stored on failure as well: "0g" needs 0 and "0011aazz" needs 3. If it
        // stayed at 99, the comparison below would read past the buffer.
        size_t written = 99;
        EXPECT_EQ(hex_string_to_bytes(text, bytes.get(), c.capacity, &written), c.ok) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(bytes.get(), bytes.get() + written), c.bytes) << c.text;
        // The count is optional, and leaving it out must not change the result.
        EXPECT_EQ(hex_string_to_bytes(text, bytes.get(), c.capacity, nullptr), c.ok) << c.text;
        vesk_string_free(text);
    }
}

TEST(Color, HsvCorners) {
    struct Case {
        ColorHsv hsv;
        Color rgb;
    };
    // The expected numbers fit six sectors of 43 hue steps. Hue 85 lies 42 steps into the second
    // sector, where red falls by 42 * 6 = 252, leaving 3. Hue 255 lies 40 steps into the last one,
    // so blue is 255 - 240 = 15.
    const Case cases[] = {
        {{0, 255, 255, 0}, {.b = 0, .g = 0, .r = 255, .a = 0}},     // red
        {{85, 255, 255, 9}, {.b = 0, .g = 255, .r = 3, .a = 9}},    // just short of green
        {{171, 255, 255, 0}, {.b = 255, .g = 3, .r = 0, .a = 0}},   // just short of blue
        {{255, 255, 255, 0}, {.b = 15, .g = 0, .r = 255, .a = 0}},  // back towards red
        {{42, 0, 128, 0}, {.b = 128, .g = 128, .r = 128, .a = 0}},  // no saturation: grey
        {{200, 0, 0, 77}, {.b = 0, .g = 0, .r = 0, .a = 77}},       // black keeps its alpha
        {{120, 255, 0, 0}, {.b = 0, .g = 0, .r = 0, .a = 0}},       // no value: black
    };
    for (const Case& c : cases) {
        const Color rgb = color_hsv_to_rgb(c.hsv);
        // The casts to int make the stream print numbers; uint8_t would come out as characters.
        EXPECT_EQ(rgb.r, c.rgb.r) << int(c.hsv.h) << "," << int(c.hsv.s) << "," << int(c.hsv.v);
        EXPECT_EQ(rgb.g, c.rgb.g) << int(c.hsv.h);
        EXPECT_EQ(rgb.b, c.rgb.b) << int(c.hsv.h);
        EXPECT_EQ(rgb.a, c.rgb.a) << int(c.hsv.h);
    }
    // Memory order b, g, r, a: drivers copy the 32-bit word as it is.
    EXPECT_EQ(offsetof(Color, b), 0u);
    EXPECT_EQ(offsetof(Color, g), 1u);
    EXPECT_EQ(offsetof(Color, r), 2u);
    EXPECT_EQ(offsetof(Color, a), 3u);
}

TEST(Color, EveryHueAtFullSaturationHasOneChannelAtValue) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int h = 0; h < 256; h++) {
        // A value of 200 shows that the brightest channel follows v; with 255 a result stuck at
        // full scale would pass as well.
        const Color rgb = color_hsv_to_rgb({static_cast<uint8_t>(h), 255, 200, 0});
        const int top = std::max({rgb.r, rgb.g, rgb.b});
        const int bottom = std::min({rgb.r, rgb.g, rgb.b});
        EXPECT_EQ(top, 200) << h;
        EXPECT_EQ(bottom, 0) << h;
    }
}

// Reference for the tested function: CRC-32 in its reflected form, least significant bit first,
// starting from all ones and inverted at the end.
uint32_t crc32_bitwise(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial
            // is applied only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

TEST(Crc32, CheckValuesAndChaining) {
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, "abc", 3), 0x352441C2u);
    // A null buffer is accepted only together with size 0; the death test below passes null with
    // size 1.
    EXPECT_EQ(crc32_calc_buffer(0, nullptr, 0), 0u);
    // The first argument is the CRC of the data so far, with 0 to begin, so two chunks give the
    // same result as the whole.
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "1234", 4), "56789", 5), 0xCBF43926u);

    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (size_t size : {1u, 2u, 3u, 31u, 1024u, 4099u}) {
        auto data = std::make_unique<uint8_t[]>(size);
        for (size_t i = 0; i < size; i++) {
            data[i] = static_cast<uint8_t>(random());
        }
        EXPECT_EQ(crc32_calc_buffer(0, data.get(), size), crc32_bitwise(data.get(), size)) << size;
        // For size 1 the split is 0, which makes the first chunk empty. For 4099 it is 1366, so
        // the second chunk starts at an offset that is not a multiple of four.
        const size_t split = size / 3;
        EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, data.get(), split), data.get() + split,
                                    size - split),
                  crc32_bitwise(data.get(), size))
            << size;
    }
}

// One entry per callback in each vector, at the same index. Storing std::string copies the text,
// so the entries do not depend on the caller's buffers afterwards.
struct Captured {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<bool> last;
};

void capture(const char* key, const char* value, bool last, void* context) {
    auto* captured = static_cast<Captured*>(context);
    captured->keys.push_back(key);
    captured->values.push_back(value);
    captured->last.push_back(last);
}

TEST(Property, JoinsKeyPartsAndFormatsOrCopiesTheValue) {
    Captured captured;
    // The test owns both strings and frees them at the end; one context serves all four calls. The
    // last field comes back to capture as its context argument.
    PropertyValueContext ctx{
        vesk_string_alloc(), vesk_string_alloc(), capture, '_', false, &captured};
    // The number counts the key parts, which come first among the variable arguments. With a null
    // format the argument after them is copied as the value; otherwise the format consumes what
    // follows.
    property_value_out(&ctx, nullptr, 3, "sl", "firmware", "commit", "1a2b3c4d");
    property_value_out(&ctx, "%d", 2, "sl", "target", 7);
    // The separator only goes between parts, so the single part "mac" shows no dot. The last flag
    // stays set in the context, which is why the call without key parts reports true too.
    ctx.sep = '.';
    ctx.last = true;
    property_value_out(&ctx, "%02x:%02x", 1, "mac", 0xAB, 0x01);
    property_value_out(&ctx, nullptr, 0, "no key");

    EXPECT_EQ(captured.keys,
              (std::vector<std::string>{"sl_firmware_commit", "sl_target", "mac", ""}));
    EXPECT_EQ(captured.values, (std::vector<std::string>{"1a2b3c4d", "7", "ab:01", "no key"}));
    EXPECT_EQ(captured.last, (std::vector<bool>{false, false, true, true}));
    vesk_string_free(ctx.key);
    vesk_string_free(ctx.value);
}

}  // namespace

namespace {

TEST(ToolboxDeathTest, MisuseIsAFailedCheck) {
    struct Case {
        const char* name;
        void (*run)();
    };
    // Lambdas without captures convert to the plain function pointer in the table. The timer row
    // is one microsecond past the limit: at 180 cycles each, 23860930 needs 4294967400 cycles,
    // above the 32-bit maximum of 4294967295, while 23860929 still fits.
    const Case cases[] = {
        {"strint without out", [] { strint_to_uint32("1", nullptr, nullptr, 10); }},
        {"strint without text",
         [] {
             int32_t out;
             strint_to_int32(nullptr, nullptr, &out, 10);
         }},
        {"nibble without output", [] { hex_char_to_hex_nibble('a', nullptr); }},
        {"byte without output", [] { hex_char_to_uint8('a', 'b', nullptr); }},
        {"hex string absent",
         [] {
             uint8_t bytes[1];
             hex_string_to_bytes(nullptr, bytes, 1, nullptr);
         }},
        {"hex buffer absent",
         [] { hex_string_to_bytes(vesk_string_alloc_set_str("00"), nullptr, 1, nullptr); }},
        {"crc without buffer", [] { crc32_calc_buffer(0, nullptr, 1); }},
        {"property without context", [] { property_value_out(nullptr, nullptr, 1, "k", "v"); }},
        {"timer beyond 32 bits of cycles", [] { precise_timer_create(23860930); }},
        {"wait without condition",
         [] { precise_timer_wait_for(precise_timer_create(1), nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so a halt ends only that child and the loop goes
        // on. Crash output must be sent to stderr before the misuse, because the pattern is
        // matched against the child's stderr.
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                c.run();
            },
            testing::ExitedWithCode(VESK_CPU_HALT_EXIT_STATUS),
            crash_head_pattern("main", "vesk_check failed"));
    }
}

}  // namespace
