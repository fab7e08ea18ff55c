// The formatting engine on its own: buffer, counting and callback forms. The test threads are not
// firmware context, so plain snprintf here is the host C library, which serves as the reference
// where both must agree.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "print/printf.h"

namespace {

// Formats with the engine into a buffer of exactly the needed size, the format string itself in
// an exact-size heap copy, so that AddressSanitizer sees any read or write past either end.
template <typename... Args>
std::string engine(const char* format, Args... args) {
    const size_t format_size = strlen(format) + 1;
    auto format_copy = std::make_unique<char[]>(format_size);
    memcpy(format_copy.get(), format, format_size);
    const int length = snprintf_(nullptr, 0, format_copy.get(), args...);
    EXPECT_GE(length, 0);
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
    const int again =
        snprintf_(buffer.get(), static_cast<size_t>(length) + 1, format_copy.get(), args...);
    EXPECT_EQ(again, length) << format;
    EXPECT_EQ(strlen(buffer.get()), static_cast<size_t>(length)) << format;
    return std::string(buffer.get());
}

template <typename... Args>
std::string host_libc(const char* format, Args... args) {
    char buffer[512];
    const int length = snprintf(buffer, sizeof buffer, format, args...);
    EXPECT_GE(length, 0);
    EXPECT_LT(length, static_cast<int>(sizeof buffer));
    return std::string(buffer);
}

std::string to_text(const char* value) {
    return std::string("\"") + value + "\"";
}
template <typename T>
std::string to_text(T value) {
    return std::to_string(value);
}

// Collects mismatches so that a systematic fault reports a handful of examples, not thousands.
struct Mismatches {
    std::vector<std::string> found;
    size_t compared = 0;

    template <typename T>
    void compare(const std::string& format, T value) {
        compared++;
        const std::string expected = host_libc(format.c_str(), value);
        const std::string actual = engine(format.c_str(), value);
        if (expected != actual && found.size() < 20) {
            found.push_back("format \"" + format + "\" value " + to_text(value) + ": libc \"" +
                            expected + "\" engine \"" + actual + "\"");
        }
    }
    std::string report() const {
        std::string text;
        for (const auto& line : found) {
            text += line + "\n";
        }
        return text;
    }
};

TEST(PrintfEngine, DocumentedExamples) {
    char word[4];
    EXPECT_EQ(snprintf_(word, sizeof word, "%s", "hello"), 5);
    EXPECT_STREQ(word, "hel");

    EXPECT_EQ(engine("%p", reinterpret_cast<void*>(255)), "000000FF");

    EXPECT_EQ(engine("%g", 100.0), "100");
    EXPECT_EQ(engine("%g", 0.5), "0.500000");
    EXPECT_EQ(engine("%g", 1234.5), "1234.50");
    EXPECT_EQ(engine("%g", 1e10), "10000000000");

    EXPECT_EQ(engine("%.1f", 0.25), "0.2");
    EXPECT_EQ(engine("%.1f", 0.05), "0.1");
    EXPECT_EQ(engine("%f", 2e9), "2.000000e+09");
}

// d, i, u, x, X, o and b against the host C library: every flag combination with widths,
// precisions and length modifiers. Fields stay within the 32-character work area.
TEST(PrintfEngine, IntegerConversionsAgreeWithHostLibc) {
    const char* const widths[] = {"", "1", "5", "12", "20"};
    const char* const precisions[] = {"", ".", ".0", ".1", ".5", ".12", ".20"};
    const char* const conversions[] = {"d", "i", "u", "x", "X", "o", "b"};
    const int int_values[] = {0,   1,   -1,   7,     42,    127,     128,
                              255, 300, -129, 65535, 65536, INT_MAX, INT_MIN};
    const long long wide_values[] = {0, 1, -1, 0x123456789LL, -0x123456789LL, LLONG_MAX, LLONG_MIN};
    Mismatches mismatches;
    for (unsigned flag_set = 0; flag_set < 32; flag_set++) {
        std::string flags;
        for (unsigned bit = 0; bit < 5; bit++) {
            if (flag_set & (1u << bit)) {
                flags += "-+ #0"[bit];
            }
        }
        for (const char* width : widths) {
            for (const char* precision : precisions) {
                for (const char* conversion : conversions) {
                    const std::string field = "%" + flags + width + precision;
                    // Binary wider than 32 digits does not fit the work area: int-sized only.
                    const bool binary = conversion[0] == 'b';
                    for (int value : int_values) {
                        if (binary && (value < 0 || value > 65536)) {
                            continue;
                        }
                        mismatches.compare(field + conversion, value);
                        mismatches.compare(field + "hh" + conversion, value);
                        mismatches.compare(field + "h" + conversion, value);
                    }
                    if (binary) {
                        continue;
                    }
                    for (long long value : wide_values) {
                        mismatches.compare(field + "l" + conversion, static_cast<long>(value));
                        mismatches.compare(field + "ll" + conversion, value);
                        mismatches.compare(field + "j" + conversion, static_cast<intmax_t>(value));
                        mismatches.compare(field + "z" + conversion, static_cast<ptrdiff_t>(value));
                        mismatches.compare(field + "t" + conversion, static_cast<ptrdiff_t>(value));
                    }
                }
            }
        }
    }
    EXPECT_GT(mismatches.compared, 100000u);
    EXPECT_TRUE(mismatches.found.empty()) << mismatches.report();
}

TEST(PrintfEngine, CharStringAndPercentAgreeWithHostLibc) {
    const char* const flags[] = {"", "-"};
    const char* const widths[] = {"", "1", "3", "8"};
    const char* const precisions[] = {"", ".", ".0", ".2", ".10"};
    const char* const texts[] = {"", "a", "hello world"};
    Mismatches mismatches;
    for (const char* flag : flags) {
        for (const char* width : widths) {
            const std::string field = std::string("%") + flag + width;
            for (int c : {'a', ' ', '%'}) {
                mismatches.compare(field + "c", c);
            }
            for (const char* precision : precisions) {
                for (const char* text : texts) {
                    mismatches.compare(field + precision + "s", text);
                }
            }
        }
    }
    mismatches.compare(std::string("100%% of %d"), 7);
    mismatches.compare(std::string("%%%d%%"), -3);
    EXPECT_TRUE(mismatches.found.empty()) << mismatches.report();
}

TEST(PrintfEngine, StarWidthAndPrecisionComeFromArguments) {
    EXPECT_EQ(engine("[%*d]", 5, 42), host_libc("[%*d]", 5, 42));
    EXPECT_EQ(engine("[%*d]", -5, 42), "[42   ]");  // a negative width left-justifies
    EXPECT_EQ(engine("[%.*d]", 4, 42), "[0042]");
    EXPECT_EQ(engine("[%*.*x]", 6, 3, 0xA), "[   00a]");
    // Arguments after the starred ones still line up.
    EXPECT_EQ(engine("%*d %s %.*s", 3, 1, "mid", 2, "end"), "  1 mid en");
}

TEST(PrintfEngine, StringPrecisionNeverReadsPastIt) {
    // Not terminated, in an exact-size heap block: reading one byte further is an ASan report.
    auto unterminated = std::make_unique<char[]>(3);
    memcpy(unterminated.get(), "abc", 3);
    EXPECT_EQ(engine("%.3s|", unterminated.get()), "abc|");
    EXPECT_EQ(engine("%.*s|", 2, unterminated.get()), "ab|");
}

struct DoubleCase {
    const char* format;
    double value;
    const char* expected;
    bool same_as_host_libc;  // false where this engine differs on purpose
};

TEST(PrintfEngine, FloatingPointConversions) {
    const double third = 1.0 / 3.0;
    const DoubleCase cases[] = {
        {"%f", 3.14159265, "3.141593", true},
        {"%.3f", 3.14159265, "3.142", true},
        {"%.0f", 2.5, "2", true},  // exact halves go to even at precision 0
        {"%.0f", 3.5, "4", true},
        {"%.0f", 0.5, "0", true},
        {"%.0f", 2.7, "3", true},
        {"%.0f", -2.7, "-3", true},
        {"%#.0f", 2.0, "2.", true},
        {"%.1f", 0.25, "0.2", true},
        {"%.1f", 0.05, "0.1", true},
        {"%.1f", 0.96, "1.0", true},  // the fraction's rounding carries into the whole part
        {"%.2f", 9.999, "10.00", true},
        {"%.2f", 1.005, "1.00", true},
        {"%8.2f", -2.5, "   -2.50", true},
        {"%-8.2f|", 2.5, "2.50    |", true},
        {"%08.3f", -3.14159, "-003.142", true},
        {"%+.1f", 1.0, "+1.0", true},
        {"% .1f", 1.0, " 1.0", true},
        {"%.2f", 1e9, "1000000000.00", true},
        {"%F", 1.5, "1.500000", true},
        {"%.12f", third, "0.333333333000", false},  // exact digits stop at the ninth
        // The work area keeps the 32 least significant characters.
        {"%.40f", 0.5, "00000000000000000000000000000000", false},
        {"%f", 2e9, "2.000000e+09", false},
        {"%.2f", -1.5e10, "-1.50e+10", false},
        {"%f", NAN, "nan", true},
        {"%F", NAN, "NAN", true},
        {"%f", INFINITY, "inf", true},
        {"%+f", INFINITY, "+inf", true},
        {"%f", -INFINITY, "-inf", true},
        {"%F", -INFINITY, "-INF", true},
        {"%6f", INFINITY, "   inf", true},
        {"%-6f|", -INFINITY, "-inf  |", true},
        {"% f", INFINITY, "inf", false},
        {"%e", 12345.678, "1.234568e+04", true},
        {"%E", 0.000123, "1.230000E-04", true},
        {"%.2e", 9.999, "1.00e+01", true},  // the mantissa's rounding carries into the exponent
        {"%e", 0.0, "0.000000e+00", true},
        {"%e", 1e100, "1.000000e+100", true},
        {"%e", 1e-300, "1.000000e-300", true},
        {"%e", 5e-324, "4.940656e-324", true},
        {"%e", DBL_MAX, "1.797693e+308", true},
        {"%.0e", 25.0, "2e+01", true},
        {"%12.3e", -1.5, "  -1.500e+00", true},
        {"%-12.3e|", 1.5, "1.500e+00   |", true},
        {"%012.3e", -1.5, "-001.500e+00", true},
        {"%+e", 1.0, "+1.000000e+00", true},
        {"%g", 100.0, "100", true},
        {"%g", 0.0, "0", true},
        {"%g", -42.0, "-42", true},
        {"%5g|", 7.0, "    7|", true},
        {"%g", 0.5, "0.500000", false},
        {"%g", 1234.5, "1234.50", false},
        {"%g", 1e10, "10000000000", false},
        {"%g", 1e20, "1.000000e+20", false},  // whole, but not below 2^64
        {"%g", 1.5e-5, "1.500000e-05", false},
        {"%.3g", 1.5e-5, "1.50e-05", false},
        {"%G", 1.5e-5, "1.500000E-05", false},
        {"%g", 123456.7, "123457", true},
        {"%.3g", 3.14159, "3.14", true},
    };
    for (const DoubleCase& c : cases) {
        EXPECT_EQ(engine(c.format, c.value), c.expected) << c.format << " of " << c.value;
        if (c.same_as_host_libc) {
            EXPECT_EQ(host_libc(c.format, c.value), c.expected) << "reference " << c.format;
        } else {
            EXPECT_NE(host_libc(c.format, c.value), c.expected) << "reference " << c.format;
        }
    }
}

TEST(PrintfEngine, DeliberateDifferencesFromHostLibc) {
    // %p: 8 upper-case digits, no prefix, width ignored.
    EXPECT_EQ(engine("%p", nullptr), "00000000");
    EXPECT_EQ(engine("[%12p]", reinterpret_cast<void*>(0xABCDEF)), "[00ABCDEF]");
    EXPECT_EQ(engine("%-p|", reinterpret_cast<void*>(0x1234)), "00001234|");
    // Binary with a 64-bit value: only the low 32 digits fit the work area.
    EXPECT_EQ(engine("%llb", 0xF00000001ULL), "00000000000000000000000000000001");
    EXPECT_EQ(engine("%#b", 5u), "0b101");
    EXPECT_EQ(engine("%#010b", 5u), "0b00000101");
    // Padding zeros and signs beyond the work area are dropped; spaces are not limited.
    EXPECT_EQ(engine("%040d", 1), std::string(31, '0') + "1");
    EXPECT_EQ(engine("%+040d", 5), std::string(31, '0') + "5");
    EXPECT_EQ(engine("%.40u", 7u), std::string(31, '0') + "7");
    EXPECT_EQ(engine("%40d", -1), std::string(38, ' ') + "-1");
    EXPECT_EQ(engine("%-40d|", -1), "-1" + std::string(38, ' ') + "|");
    // A negative '*' precision counts as 0.
    EXPECT_EQ(engine("[%.*s]", -1, "abc"), "[]");
    // Unknown conversions print as themselves and consume nothing.
    EXPECT_EQ(engine("%y%d", 3), "y3");
    EXPECT_EQ(engine("%5%"), "%");
}

TEST(PrintfEngine, MalformedFormatsStayInsideTheirText) {
    EXPECT_EQ(engine("abc%"), "abc");
    EXPECT_EQ(engine("abc%-08"), "abc");
    EXPECT_EQ(engine("%ll"), "");
    EXPECT_EQ(engine("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(PrintfEngine, TruncatesAndReportsTheFullLength) {
    struct Case {
        size_t count;
        const char* expected;
    };
    const Case cases[] = {{1, ""},        {2, "-"},        {5, "-123"},      {6, "-1234"},
                          {8, "-12345 "}, {9, "-12345 a"}, {10, "-12345 ab"}};
    for (const Case& c : cases) {
        auto buffer = std::make_unique<char[]>(c.count);
        EXPECT_EQ(snprintf_(buffer.get(), c.count, "%d %s", -12345, "ab"), 9) << c.count;
        EXPECT_STREQ(buffer.get(), c.expected) << c.count;
    }
    char untouched = 'x';
    EXPECT_EQ(snprintf_(&untouched, 0, "%s", "hello"), 5);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(snprintf_(nullptr, 0, "%d-%s", 123, "four"), 8);
    EXPECT_EQ(snprintf_(nullptr, 100, "%d-%s", 123, "four"), 8);
}

TEST(PrintfEngine, CallbackFormReceivesEveryCharacter) {
    std::string collected;
    auto append = [](char c, void* context) { static_cast<std::string*>(context)->push_back(c); };
    EXPECT_EQ(fctprintf_(append, &collected, "%s=%04x%c", "key", 0xBEEFu, '\0'), 9);
    EXPECT_EQ(collected, std::string("key=beef\0", 9));
}

}  // namespace
