#pragma once
// Readers of a command's argument string; they work on it in place. Any thread.

#include <cstddef>
#include <cstdint>

#include "core/string.h"

// Index of the first space, or the whole length if there is none.
size_t args_get_first_word_length(const VeskString* args);

// Parses a signed 32-bit integer at the start (base from its prefix; parsing stops at the first
// non-digit). On success stores it, removes the first word and trims the rest; on failure args
// stay as they were.
bool args_read_int_and_trim(VeskString* args, int* value);

// Copies the first word into word, removes it and trims the rest. False if the first word is
// empty.
bool args_read_string_and_trim(VeskString* args, VeskString* word);

// True only if the first word is exactly 2 * count hex characters, decoded into bytes. Args stay
// as they were.
bool args_read_hex_bytes(const VeskString* args, uint8_t* bytes, size_t count);
