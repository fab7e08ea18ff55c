// Integer parsing with error codes. Pure functions: any thread, any context.
#pragma once

#include <cstdint>

enum StrintParseError : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
};

// Parses text after leading whitespace: an optional sign, a 0x/0b/0 prefix (always skipped; it
// picks the base only when base is 0) and digits in base. out and end (optional; the first
// character not consumed) are written only on success. Failed check if text or out is absent.
StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* text, char** end, uint16_t* out, uint8_t base);
