// The formatting engine. Numbers are built backwards (least significant character first) in a
// fixed work area and then emitted with their padding; nothing here allocates or keeps state, so
// it runs on small stacks, in interrupts and before the heap exists.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/check.h"
#include "print/printf.h"

namespace {

// Every converted number fits here; what does not fit (padding zeros, prefix, sign last) is
// dropped rather than overflowing a stack buffer.
constexpr size_t WORK_AREA_SIZE = 32;

// Fraction digits computed exactly; further precision digits are printed as zeros.
constexpr unsigned MAX_FRACTION_DIGITS = 9;
// Indexed by the digit count, so callers keep precision at 9 or less. The last entry, 10^9, is the
// largest power of ten a uint32_t holds, which lets a scaled fraction fit 32 bits.
constexpr uint32_t POW10[MAX_FRACTION_DIGITS + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Above this magnitude f prints in e-form: the whole part must fit 32 bits after rounding.
constexpr double FIXED_LIMIT = 1e9;
// Replaces the precision of a floating conversion when FLAG_PRECISION is clear; integers and text
// never use it.
constexpr unsigned DEFAULT_FLOAT_PRECISION = 6;

// The first five come straight from the flag characters of a conversion. FLAG_PRECISION records
// that a '.' was seen, because a precision of 0 alone cannot tell "%.0f" (no fraction) from "%f"
// (six digits).
enum : unsigned {
    FLAG_ZEROPAD = 1u << 0,
    FLAG_LEFT = 1u << 1,
    FLAG_PLUS = 1u << 2,
    FLAG_SPACE = 1u << 3,
    FLAG_HASH = 1u << 4,
    FLAG_UPPERCASE = 1u << 5,
    FLAG_PRECISION = 1u << 6,
};

// Selects the va_arg type of the integer conversions, with Default meaning int or unsigned. The
// other conversions accept a length modifier but ignore it.
enum class Length { Default, Char, Short, Long, LongLong, IntMax, Size, PtrDiff };

// Where the characters go: a buffer (holding at most limit of them; none when it is null, which
// leaves only the count) or a callback.
struct Sink {
    char* buffer;
    size_t limit;
    PrintfOutputCallback out;
    void* context;
    // Counts all characters produced so far, stored or not, so it serves as write position, return
    // value and base for left-aligned padding.
    size_t index;

    // The callback takes precedence over the buffer. The index advances even when a character is
    // dropped, which is how a truncated or null-buffer call still learns the full length.
    void put(char character) {
        if (out != nullptr) {
            out(character, context);
        } else if (index < limit) {
            buffer[index] = character;
        }
        index++;
    }
    void put_repeated(char character, size_t count) {
        for (size_t i = 0; i < count; i++) {
            put(character);
        }
    }
};

// Holds one number in reverse: chars[0] is the last character printed, and only the first length
// entries are set. Whatever is pushed later appears further left, so the callers push digits, then
// zeros, then prefix, then sign.
struct WorkArea {
    char chars[WORK_AREA_SIZE];
    size_t length = 0;

    void push(char character) {
        if (length < WORK_AREA_SIZE) {
            chars[length++] = character;
        }
    }
    // The target is a total length, not a number of zeros to add; if the digits already reach it,
    // nothing happens. With "42" inside, a target of 5 adds three zeros.
    void push_zeros_to(size_t target) {
        while (length < target && length < WORK_AREA_SIZE) {
            chars[length++] = '0';
        }
    }
    void push_sign(bool negative, unsigned flags) {
        if (negative) {
            push('-');
        } else if (flags & FLAG_PLUS) {
            push('+');
        } else if (flags & FLAG_SPACE) {
            push(' ');
        }
    }
};

// Tells the zero-padding code whether push_sign will add a character later. The two conditions
// must stay in step, or zero-padded numbers come out one column too wide or too narrow.
bool has_sign(bool negative, unsigned flags) {
    return negative || (flags & (FLAG_PLUS | FLAG_SPACE)) != 0;
}

// Emits the work area (backwards) followed by suffix, padded with spaces to width. Zero padding,
// when asked for, is already inside the work area.
void emit(Sink& sink, const WorkArea& work, const char* suffix, size_t suffix_length,
          unsigned width, unsigned flags) {
    // The index covers the whole output, so the field's own width is measured from here. In
    // "ab%-5d" with 42, start is 2, the digits bring the index to 4, and spaces follow until it
    // reaches 7.
    const size_t start = sink.index;
    const size_t length = work.length + suffix_length;
    // The check on length comes before the subtraction, which is unsigned and would wrap for a
    // number wider than its field.
    if (!(flags & (FLAG_LEFT | FLAG_ZEROPAD)) && length < width) {
        sink.put_repeated(' ', width - length);
    }
    for (size_t i = work.length; i > 0; i--) {
        sink.put(work.chars[i - 1]);
    }
    for (size_t i = 0; i < suffix_length; i++) {
        sink.put(suffix[i]);
    }
    if (flags & FLAG_LEFT) {
        while (sink.index - start < width) {
            sink.put(' ');
        }
    }
}

// Emits text in forward order, directly from the caller's memory and without the work area, so its
// length is not bound by WORK_AREA_SIZE. FLAG_ZEROPAD is not looked at: text, inf and nan are
// padded with spaces only.
void emit_text(Sink& sink, const char* text, size_t length, unsigned width, unsigned flags) {
    if (!(flags & FLAG_LEFT) && length < width) {
        sink.put_repeated(' ', width - length);
    }
    for (size_t i = 0; i < length; i++) {
        sink.put(text[i]);
    }
    if ((flags & FLAG_LEFT) && length < width) {
        sink.put_repeated(' ', width - length);
    }
}

// Constant divisors become shifts or multiplications, and values that fit 32 bits avoid 64-bit
// division, a library call on the Cortex-M4.
template <unsigned BASE>
void push_digits(WorkArea& work, uint64_t value, char letter) {
    // The letter supplies the case for digits above 9: digit 13 with 'a' gives 'a' + 3, which is
    // 'd'.
    auto push_digit = [&](unsigned digit) {
        work.push(static_cast<char>(digit < 10 ? '0' + digit : letter + digit - 10));
    };
    // Peels off low digits with 64-bit arithmetic only until the rest fits 32 bits. In decimal,
    // 5000000000 takes a single pass here, and the remaining 500000000 goes to the loop below.
    while (value > UINT32_MAX && work.length < WORK_AREA_SIZE) {
        push_digit(static_cast<unsigned>(value % BASE));
        value /= BASE;
    }
    if (value > UINT32_MAX) {
        return;  // the work area is full
    }
    auto small = static_cast<uint32_t>(value);
    // The body runs at least once so that a value of 0 still yields the digit '0'.
    do {
        push_digit(small % BASE);
        small /= BASE;
    } while (small != 0 && work.length < WORK_AREA_SIZE);
}

// Takes the magnitude and its sign apart, so the full uint64_t range works for signed and unsigned
// conversions. The steps follow the reversed order of the work area: digits, precision zeros,
// width zeros, prefix, sign.
void format_integer(Sink& sink, uint64_t value, bool negative, unsigned base, unsigned precision,
                    unsigned width, unsigned flags) {
    WorkArea work;
    if (value == 0 && (base == 16 || base == 2)) {
        flags &= ~FLAG_HASH;  // no 0x/0b in front of a zero
    }
    // An explicit precision of 0 prints no digit for 0 (the octal alternate form adds one below).
    if (!(value == 0 && (flags & FLAG_PRECISION) && precision == 0)) {
        const char letter = (flags & FLAG_UPPERCASE) ? 'A' : 'a';
        switch (base) {
            case 2:
                push_digits<2>(work, value, letter);
                break;
            case 8:
                push_digits<8>(work, value, letter);
                break;
            case 16:
                push_digits<16>(work, value, letter);
                break;
            default:
                push_digits<10>(work, value, letter);
                break;
        }
    }
    // Precision is a minimum digit count, so 5 at precision 3 becomes 005. This comes before the
    // octal check below, which then sees a leading zero that precision has already supplied.
    work.push_zeros_to(precision);

    const bool radix_prefix = (flags & FLAG_HASH) && (base == 16 || base == 2);
    if (flags & FLAG_ZEROPAD) {
        // The sign and a 0x/0b prefix take the place of leading zeros within the width.
        const size_t taken = (has_sign(negative, flags) ? 1 : 0) + (radix_prefix ? 2 : 0);
        // For "%+06d" with 42, one column is taken by the sign, zeros fill up to 5 characters and
        // the result is +00042. The comparison keeps a width smaller than the taken columns from
        // wrapping.
        work.push_zeros_to(width > taken ? width - taken : 0);
    }
    // The letter goes in before the '0' because the area is read backwards, giving "0x" in the
    // output.
    if (radix_prefix) {
        work.push(base == 2 ? 'b' : ((flags & FLAG_UPPERCASE) ? 'X' : 'x'));
        work.push('0');
    } else if ((flags & FLAG_HASH) && base == 8 &&
               (work.length == 0 || work.chars[work.length - 1] != '0')) {
        work.push('0');  // octal alternate form: the first digit is a zero
    }
    work.push_sign(negative, flags);
    emit(sink, work, nullptr, 0, width, flags);
}

// Handles the values that have no digits. NaN is tested first since its comparisons are false and
// it would otherwise end up as inf; it gets no sign, even with FLAG_PLUS.
void format_special(Sink& sink, double value, unsigned width, unsigned flags) {
    const bool upper = (flags & FLAG_UPPERCASE) != 0;
    const char* text;
    if (std::isnan(value)) {
        text = upper ? "NAN" : "nan";
    } else if (value < 0) {
        text = upper ? "-INF" : "-inf";
    } else if (flags & FLAG_PLUS) {
        text = upper ? "+INF" : "+inf";
    } else {
        text = upper ? "INF" : "inf";
    }
    emit_text(sink, text, strlen(text), width, flags);
}

// A non-negative value below FIXED_LIMIT, rounded to precision (at most MAX_FRACTION_DIGITS).
struct Fixed {
    uint32_t whole;
    uint32_t fraction;
};

// The value must be non-negative and small enough for the uint32_t conversion, and precision must
// be a valid POW10 index. The whole part is cut off first and only the rest is scaled: 3.14159 at
// precision 2 gives whole 3, scaled 14.159 and fraction 14.
Fixed round_fixed(double value, unsigned precision) {
    Fixed fixed{static_cast<uint32_t>(value), 0};
    if (precision == 0) {
        const double rest = value - fixed.whole;
        // A half goes up only from an odd whole part: 2.5 becomes 2 and 3.5 becomes 4.
        if (rest > 0.5 || (rest == 0.5 && (fixed.whole & 1u))) {
            fixed.whole++;  // to nearest, exact halves to even
        }
        return fixed;
    }
    const double scaled = (value - fixed.whole) * POW10[precision];
    fixed.fraction = static_cast<uint32_t>(scaled);
    const double rest = scaled - fixed.fraction;
    if (rest > 0.5 || (rest == 0.5 && (fixed.fraction == 0 || (fixed.fraction & 1u)))) {
        fixed.fraction++;
    }
    // Without this carry the fraction would have one digit more than precision, and push_fixed
    // would print only its low digits, all zeros, beside a whole part that is one too small.
    if (fixed.fraction >= POW10[precision]) {
        // The rounding carried into the whole part (0.96 at precision 1 is 1.0).
        fixed.fraction = 0;
        fixed.whole++;
    }
    return fixed;
}

// Pushes the digits of a fixed-point number (backwards): zeros beyond the exact digits, the
// fraction, the point, the whole part.
void push_fixed(WorkArea& work, const Fixed& fixed, unsigned precision, unsigned flags) {
    // These zeros are the rightmost characters, so they go in first. Precision 12 pushes three of
    // them ahead of the nine computed digits.
    for (unsigned i = MAX_FRACTION_DIGITS; i < precision; i++) {
        work.push('0');
    }
    const unsigned exact = precision < MAX_FRACTION_DIGITS ? precision : MAX_FRACTION_DIGITS;
    uint32_t fraction = fixed.fraction;
    // Runs for a fixed number of digits rather than until the fraction is 0, which keeps its
    // leading zeros: fraction 5 at precision 3 prints as 005.
    for (unsigned i = 0; i < exact; i++) {
        work.push(static_cast<char>('0' + fraction % 10));
        fraction /= 10;
    }
    // Without fraction digits the point is left out unless '#' asks for it, so 3 at precision 0
    // prints "3", or "3." with the flag.
    if (precision > 0 || (flags & FLAG_HASH)) {
        work.push('.');
    }
    uint32_t whole = fixed.whole;
    do {
        work.push(static_cast<char>('0' + whole % 10));
        whole /= 10;
    } while (whole != 0);
}

// Shared end of the fixed and exponential forms, called once the digits are in the work area. The
// suffix is in reading order and printed after them, so it cannot be pushed into the reversed area
// itself.
void finish_float(Sink& sink, WorkArea& work, bool negative, const char* suffix,
                  size_t suffix_length, unsigned width, unsigned flags) {
    if (flags & FLAG_ZEROPAD) {
        // The exponent suffix uses up width too. For "%012.3e" with 1250, the suffix e+03 takes 4
        // columns, zeros fill the number to 8 characters and the result is 0001.250e+03.
        const size_t taken = suffix_length + (has_sign(negative, flags) ? 1 : 0);
        work.push_zeros_to(width > taken ? width - taken : 0);
    }
    work.push_sign(negative, flags);
    emit(sink, work, suffix, suffix_length, width, flags);
}

// value * 10^exponent, applying the largest factors first so that neither a huge nor a tiny
// value leaves the range of a double on the way.
double scale_pow10(double value, int exponent) {
    static constexpr double FACTORS[] = {1e1, 1e2, 1e4, 1e8, 1e16, 1e32, 1e64, 1e128, 1e256};
    constexpr int COUNT = sizeof(FACTORS) / sizeof(FACTORS[0]);
    const bool divide = exponent < 0;
    // Negating in unsigned arithmetic is defined for every int, and the bits of the result then
    // select the factors: 308 is 256 + 32 + 16 + 4, four operations in all.
    const unsigned magnitude = divide ? 0u - static_cast<unsigned>(exponent) : exponent;
    for (int i = COUNT - 1; i >= 0; i--) {
        if (magnitude & (1u << i)) {
            value = divide ? value / FACTORS[i] : value * FACTORS[i];
        }
    }
    return value;
}

// Splits a positive finite value into mantissa [1, 10) and decimal exponent.
double decompose(double value, int* exponent10) {
    int exponent2;
    std::frexp(value, &exponent2);
    // floor((exponent2 - 1) * log10(2)), exact over the whole double range
    int estimate = ((exponent2 - 1) * 78913) >> 18;
    double mantissa = scale_pow10(value, -estimate);
    // The estimate uses only the binary exponent, so it can be one too low. For 1000 it is 2, the
    // mantissa starts at 10, and one pass makes it 1 with exponent 3. The second loop catches a
    // mantissa that falls just below 1.
    while (mantissa >= 10.0) {
        mantissa /= 10.0;
        estimate++;
    }
    while (mantissa < 1.0) {
        mantissa *= 10.0;
        estimate--;
    }
    *exponent10 = estimate;
    return mantissa;
}

// Position of the leading digit, as 3 for 1234.5 and -2 for 0.05. It is taken before any rounding
// and has the same need for a positive finite value as decompose.
int decimal_exponent(double magnitude) {
    int exponent10 = 0;
    decompose(magnitude, &exponent10);
    return exponent10;
}

// Caps the precision handed to round_fixed so that it stays inside POW10. push_fixed still
// receives the uncapped value and makes up the difference with zeros.
unsigned fraction_precision(unsigned precision) {
    return precision < MAX_FRACTION_DIGITS ? precision : MAX_FRACTION_DIGITS;
}

// Reached from %e, from %f for values beyond FIXED_LIMIT and from %g, so it checks for non-finite
// values and applies the default precision itself.
void format_exponential(Sink& sink, double value, unsigned precision, unsigned width,
                        unsigned flags) {
    if (!std::isfinite(value)) {
        format_special(sink, value, width, flags);
        return;
    }
    const bool negative = value < 0;
    const double magnitude = negative ? -value : value;
    if (!(flags & FLAG_PRECISION)) {
        precision = DEFAULT_FLOAT_PRECISION;
    }
    int exponent10 = 0;
    // Zero bypasses decompose and keeps exponent 0, printing as 0.000000e+00 by default.
    double mantissa = magnitude == 0.0 ? 0.0 : decompose(magnitude, &exponent10);
    Fixed fixed = round_fixed(mantissa, fraction_precision(precision));
    if (fixed.whole >= 10) {
        // 9.9999995 at precision 6 rounds to 10.000000: print 1.000000 with the next exponent.
        mantissa /= 10.0;
        exponent10++;
        fixed = round_fixed(mantissa, fraction_precision(precision));
    }

    // At most five characters are used: the letter, the sign and three digits, since decimal
    // exponents of a double stay between -324 and 308.
    char suffix[8];
    size_t suffix_length = 0;
    suffix[suffix_length++] = (flags & FLAG_UPPERCASE) ? 'E' : 'e';
    suffix[suffix_length++] = exponent10 < 0 ? '-' : '+';
    unsigned exponent = exponent10 < 0 ? 0u - static_cast<unsigned>(exponent10) : exponent10;
    // The exponent has at least two digits and a third only when needed: 5 prints as 05, while 123
    // prints 1 here and 23 below.
    if (exponent >= 100) {
        suffix[suffix_length++] = static_cast<char>('0' + exponent / 100);
        exponent %= 100;
    }
    suffix[suffix_length++] = static_cast<char>('0' + exponent / 10);
    suffix[suffix_length++] = static_cast<char>('0' + exponent % 10);

    WorkArea work;
    push_fixed(work, fixed, precision, flags);
    finish_float(sink, work, negative, suffix, suffix_length, width, flags);
}

void format_fixed(Sink& sink, double value, unsigned precision, unsigned width, unsigned flags) {
    // This has to come before the range test: NaN passes both comparisons as false and would then
    // be converted to uint32_t, which is undefined.
    if (!std::isfinite(value)) {
        format_special(sink, value, width, flags);
        return;
    }
    // Exactly 1e9 still prints in fixed form. Precision and flags go on unchanged, so
    // format_exponential can tell whether a precision was given.
    if (value > FIXED_LIMIT || value < -FIXED_LIMIT) {
        format_exponential(sink, value, precision, width, flags);
        return;
    }
    const bool negative = value < 0;
    const double magnitude = negative ? -value : value;
    if (!(flags & FLAG_PRECISION)) {
        precision = DEFAULT_FLOAT_PRECISION;
    }
    WorkArea work;
    push_fixed(work, round_fixed(magnitude, fraction_precision(precision)), precision, flags);
    finish_float(sink, work, negative, nullptr, 0, width, flags);
}

void format_general(Sink& sink, double value, unsigned precision, unsigned width, unsigned flags) {
    if (!std::isfinite(value)) {
        format_special(sink, value, width, flags);
        return;
    }
    const bool negative = value < 0;
    const double magnitude = negative ? -value : value;
    // 2^64: whole numbers below it print exactly as integers.
    constexpr double INTEGER_LIMIT = 18446744073709551616.0;
    // Whole values skip the floating path and print all their digits, so 1234567 does not turn
    // into an e-form. Zero is caught here as well, which keeps it from reaching decimal_exponent.
    if (magnitude < INTEGER_LIMIT && magnitude == std::floor(magnitude)) {
        // FLAG_PRECISION is cleared because, together with the precision of 0 passed here, it
        // would make format_integer print no digit for zero.
        format_integer(sink, static_cast<uint64_t>(magnitude), negative, 10, 0, width,
                       flags & ~(FLAG_PRECISION | FLAG_HASH));
        return;
    }
    if (!(flags & FLAG_PRECISION)) {
        precision = DEFAULT_FLOAT_PRECISION;
    } else if (magnitude < 1e-4 || magnitude >= 1e6) {
        // An explicit precision counts significant digits, one of which stands before the point in
        // e-form: 1234567.5 at precision 3 prints as 1.23e+06. The test keeps 0 from wrapping.
        if (precision > 0) {
            precision--;
        }
    }
    if (magnitude >= 1e-4 && magnitude < 1e6) {
        // Turns significant digits into digits after the point. With precision 6, 123.456 has
        // exponent 2 and gets 6 - 3 = 3 of them; 0.001234 has exponent -3 and gets 6 + 2 = 8.
        const int digits = static_cast<int>(precision) - (decimal_exponent(magnitude) + 1);
        // FLAG_PRECISION is set so that a computed digit count of 0 is honoured; otherwise
        // format_fixed would replace it with the default.
        format_fixed(sink, value, digits > 0 ? static_cast<unsigned>(digits) : 0, width,
                     flags | FLAG_PRECISION);
        return;
    }
    format_exponential(sink, value, precision, width, flags | FLAG_PRECISION);
}

// Reads a run of decimal digits, saturating instead of overflowing.
unsigned parse_unsigned(const char*& format) {
    unsigned value = 0;
    while (*format >= '0' && *format <= '9') {
        const unsigned digit = static_cast<unsigned>(*format - '0');
        // The limit is tested before multiplying. After 214748364, a 7 gives exactly INT_MAX,
        // while an 8 lowers the bound to 214748363 and saturates; further digits then leave it at
        // INT_MAX.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
        format++;
    }
    return value;
}

// All va_arg reads stay in this one function: a va_list handed to a helper does not advance the
// caller's copy on every ABI (it does on x86-64, it does not on Arm).
int format_all(Sink& sink, const char* format, va_list args) {
    // Each pass emits one literal character or handles one conversion, read strictly in the order
    // flags, width, precision, length, conversion letter. Arguments are taken in that same order,
    // so a '*' width comes before a '*' precision and both before the value.
    while (*format != '\0') {
        if (*format != '%') {
            sink.put(*format++);
            continue;
        }
        format++;

        unsigned flags = 0;
        // Flags may come in any order and repeat. A '0' counts as a flag only before the first
        // width digit: "%010d" has the flag and width 10, "%10d" just the width.
        for (bool more = true; more;) {
            switch (*format) {
                case '0':
                    flags |= FLAG_ZEROPAD;
                    format++;
                    break;
                case '-':
                    flags |= FLAG_LEFT;
                    format++;
                    break;
                case '+':
                    flags |= FLAG_PLUS;
                    format++;
                    break;
                case ' ':
                    flags |= FLAG_SPACE;
                    format++;
                    break;
                case '#':
                    flags |= FLAG_HASH;
                    format++;
                    break;
                default:
                    more = false;
                    break;
            }
        }

        unsigned width = 0;
        if (*format == '*') {
            const int given = va_arg(args, int);
            // A negative '*' width means left alignment in a field of its absolute value; the
            // unsigned negation also works for INT_MIN.
            if (given < 0) {
                flags |= FLAG_LEFT;
                width = 0u - static_cast<unsigned>(given);
            } else {
                width = static_cast<unsigned>(given);
            }
            format++;
        } else {
            width = parse_unsigned(format);
        }

        unsigned precision = 0;
        if (*format == '.') {
            flags |= FLAG_PRECISION;
            format++;
            if (*format == '*') {
                const int given = va_arg(args, int);
                precision = given > 0 ? static_cast<unsigned>(given) : 0;
                format++;
            } else {
                precision = parse_unsigned(format);
            }
        }
        // Left alignment beats zero padding. This waits until the width is known because a
        // negative '*' width can still set FLAG_LEFT.
        if (flags & FLAG_LEFT) {
            flags &= ~FLAG_ZEROPAD;
        }

        Length length = Length::Default;
        switch (*format) {
            case 'h':
                format++;
                length = Length::Short;
                if (*format == 'h') {
                    format++;
                    length = Length::Char;
                }
                break;
            case 'l':
                format++;
                length = Length::Long;
                if (*format == 'l') {
                    format++;
                    length = Length::LongLong;
                }
                break;
            case 'j':
                format++;
                length = Length::IntMax;
                break;
            case 'z':
                format++;
                length = Length::Size;
                break;
            case 't':
                format++;
                length = Length::PtrDiff;
                break;
            default:
                break;
        }

        const char conversion = *format;
        if (conversion == '\0') {
            break;  // a lone '%' at the end prints nothing and must not step past the end
        }
        format++;
        switch (conversion) {
            case 'd':
            case 'i': {
                // With a precision, the zeros come from it alone and the width is filled with
                // spaces: "%08.3d" with 5 gives five spaces and 005. The floating conversions keep
                // the flag.
                if (flags & FLAG_PRECISION) {
                    flags &= ~FLAG_ZEROPAD;
                }
                int64_t value;
                switch (length) {
                    case Length::Char:
                        // Types narrower than int arrive promoted, so an int is read and then cut
                        // down: 300 with "%hhd" prints 44.
                        value = static_cast<signed char>(va_arg(args, int));
                        break;
                    case Length::Short:
                        value = static_cast<short>(va_arg(args, int));
                        break;
                    case Length::Long:
                        value = va_arg(args, long);
                        break;
                    case Length::LongLong:
                        value = va_arg(args, long long);
                        break;
                    case Length::IntMax:
                        value = va_arg(args, intmax_t);
                        break;
                    case Length::Size:
                        value = va_arg(args, std::make_signed_t<size_t>);
                        break;
                    case Length::PtrDiff:
                        value = va_arg(args, ptrdiff_t);
                        break;
                    default:
                        value = va_arg(args, int);
                        break;
                }
                const bool negative = value < 0;
                // Negating after the conversion to unsigned avoids overflow for the most negative
                // value, whose magnitude of 2^63 does not fit int64_t.
                const uint64_t magnitude =
                    negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                format_integer(sink, magnitude, negative, 10, precision, width, flags);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'b': {
                unsigned base = 10;
                if (conversion == 'x' || conversion == 'X') {
                    base = 16;
                } else if (conversion == 'o') {
                    base = 8;
                } else if (conversion == 'b') {
                    base = 2;
                } else {
                    flags &= ~FLAG_HASH;
                }
                if (conversion == 'X') {
                    flags |= FLAG_UPPERCASE;
                }
                flags &= ~(FLAG_PLUS | FLAG_SPACE);  // no sign on unsigned conversions
                if (flags & FLAG_PRECISION) {
                    flags &= ~FLAG_ZEROPAD;
                }
                uint64_t value;
                switch (length) {
                    case Length::Char:
                        value = static_cast<unsigned char>(va_arg(args, unsigned));
                        break;
                    case Length::Short:
                        value = static_cast<unsigned short>(va_arg(args, unsigned));
                        break;
                    case Length::Long:
                        value = va_arg(args, unsigned long);
                        break;
                    case Length::LongLong:
                        value = va_arg(args, unsigned long long);
                        break;
                    case Length::IntMax:
                        value = va_arg(args, uintmax_t);
                        break;
                    case Length::Size:
                        value = va_arg(args, size_t);
                        break;
                    case Length::PtrDiff:
                        value =
                            static_cast<std::make_unsigned_t<ptrdiff_t>>(va_arg(args, ptrdiff_t));
                        break;
                    default:
                        value = va_arg(args, unsigned);
                        break;
                }
                format_integer(sink, value, false, base, precision, width, flags);
                break;
            }
            case 'p': {
                // A 32-bit address is exactly 8 digits; a wider host address keeps all its digits.
                const auto address = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                // Fixed arguments replace the parsed width, precision and flags, so 0x1F prints as
                // 0000001F without a prefix and a null pointer as eight zeros.
                format_integer(sink, address, false, 16, 8, 0, FLAG_UPPERCASE | FLAG_PRECISION);
                break;
            }
            case 'c': {
                const char character = static_cast<char>(va_arg(args, int));
                // Passed with an explicit length, so a zero character is output and counted like
                // any other.
                emit_text(sink, &character, 1, width, flags);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) {
                    text = "(null)";
                }
                // With a precision the text need not be terminated: never read past it.
                const size_t limit = (flags & FLAG_PRECISION) ? precision : SIZE_MAX;
                emit_text(sink, text, strnlen(text, limit), width, flags);
                break;
            }
            case 'f':
            case 'F':
                if (conversion == 'F') {
                    // Changes only letters: INF and NAN, and the E when the value is too large for
                    // the fixed form.
                    flags |= FLAG_UPPERCASE;
                }
                format_fixed(sink, va_arg(args, double), precision, width, flags);
                break;
            case 'e':
            case 'E':
                if (conversion == 'E') {
                    flags |= FLAG_UPPERCASE;
                }
                format_exponential(sink, va_arg(args, double), precision, width, flags);
                break;
            case 'g':
            case 'G':
                if (conversion == 'G') {
                    flags |= FLAG_UPPERCASE;
                }
                format_general(sink, va_arg(args, double), precision, width, flags);
                break;
            default:
                sink.put(conversion);  // '%' and anything unknown print as themselves
                break;
        }
    }
    return static_cast<int>(sink.index);
}

}  // namespace

extern "C" int vsnprintf_(char* buffer, size_t count, const char* fmt, va_list args) {
    // A null buffer gets limit 0, so nothing is stored whatever count says.
    Sink sink{buffer, buffer ? count : 0, nullptr, nullptr, 0};
    const int length = format_all(sink, fmt, args);
    if (buffer != nullptr && count > 0) {
        // The sink may fill all count bytes, and the terminator then replaces the last one. With
        // count 8 and 10 characters of output, it overwrites index 7 and the call returns 10.
        buffer[sink.index < count ? sink.index : count - 1] = '\0';
    }
    return length;
}

extern "C" int snprintf_(char* buffer, size_t count, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int length = vsnprintf_(buffer, count, fmt, args);
    va_end(args);
    return length;
}

extern "C" int vfctprintf_(PrintfOutputCallback out, void* context, const char* fmt, va_list args) {
    // Without a callback, the sink would fall back to its buffer branch with limit 0 and silently
    // count instead of output.
    vesk_check(out != nullptr);
    Sink sink{nullptr, 0, out, context, 0};
    return format_all(sink, fmt, args);
}

extern "C" int fctprintf_(PrintfOutputCallback out, void* context, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int length = vfctprintf_(out, context, fmt, args);
    va_end(args);
    return length;
}
