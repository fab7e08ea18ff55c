// Hexadecimal text decoding. Pure functions: any thread, any context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/string.h"

// '0'-'9', 'A'-'F', 'a'-'f' to 0-15; false for anything else. Failed check if nibble is absent.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
// Two hex characters to a byte; false if either is not hex. Failed check if byte is absent.
bool hex_char_to_uint8(char high, char low, uint8_t* byte);
// Decodes character pairs from the start of string into bytes, at most bytes_count of them; an odd
// trailing character is ignored. False at the first pair that is not hex (the bytes decoded so far
// stay) and for a string shorter than two characters. written, if given, counts the bytes stored.
// Failed check if string or bytes is absent.
bool hex_string_to_bytes(const VeskString* string, uint8_t* bytes, size_t bytes_count,
                         size_t* written);
