// Growable, always zero-terminated byte string used for names, arguments, log lines and reports.
//
// Not locked: a string belongs to one thread at a time. Any call may run on any thread but not in
// an interrupt (they allocate). An absent string is a failed check. Text returned by
// vesk_string_get_cstr stays valid until the next change of the string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef struct VeskString VeskString;

// What searches return when they find nothing.
inline constexpr size_t VESK_STRING_FAILURE = SIZE_MAX;

// New empty string. Never returns null; caller owns it (vesk_string_free).
VeskString* vesk_string_alloc(void);
// New copy of s.
VeskString* vesk_string_alloc_set(const VeskString* s);
// New string holding text.
VeskString* vesk_string_alloc_set_str(const char* text);
// New string formatted with the firmware's printf engine.
VeskString* vesk_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
VeskString* vesk_string_alloc_vprintf(const char* format, va_list args);
// Releases s and its storage.
void vesk_string_free(VeskString* s);

// Empties s (keeps its storage).
void vesk_string_reset(VeskString* s);
// dst takes over src's contents; src is released.
void vesk_string_move(VeskString* dst, VeskString* src);

void vesk_string_set(VeskString* s, const VeskString* other);
void vesk_string_set_str(VeskString* s, const char* text);
// s becomes other's bytes [offset, offset + length); length is clamped to what other holds.
// Failed check if offset lies beyond other's end.
void vesk_string_set_n(VeskString* s, const VeskString* other, size_t offset, size_t length);

void vesk_string_cat(VeskString* s, const VeskString* other);
void vesk_string_cat_str(VeskString* s, const char* text);
void vesk_string_push_back(VeskString* s, char c);

// Replace (printf) or append (cat_printf) formatted text; return the number of bytes formatted.
int vesk_string_printf(VeskString* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int vesk_string_vprintf(VeskString* s, const char* format, va_list args);
int vesk_string_cat_printf(VeskString* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int vesk_string_cat_vprintf(VeskString* s, const char* format, va_list args);

size_t vesk_string_size(const VeskString* s);
bool vesk_string_empty(const VeskString* s);
// One byte; failed check if index is not below the size.
char vesk_string_get_char(const VeskString* s, size_t index);
const char* vesk_string_get_cstr(const VeskString* s);

// Byte-wise comparisons; cmp is negative, 0 or positive like memcmp over the common length, the
// shorter string ordering first.
int vesk_string_cmp(const VeskString* s, const VeskString* other);
int vesk_string_cmp_str(const VeskString* s, const char* text);
bool vesk_string_equal(const VeskString* s, const VeskString* other);
bool vesk_string_equal_str(const VeskString* s, const char* text);
bool vesk_string_start_with(const VeskString* s, const VeskString* prefix);
bool vesk_string_start_with_str(const VeskString* s, const char* prefix);

// Index of the first occurrence at or after start, or VESK_STRING_FAILURE.
size_t vesk_string_search_char(const VeskString* s, char c, size_t start);
size_t vesk_string_search_str(const VeskString* s, const char* text, size_t start);

// Keep the first index bytes.
void vesk_string_left(VeskString* s, size_t index);
// Drop the first index bytes.
void vesk_string_right(VeskString* s, size_t index);
// Keep size bytes starting at index (clamped to the end).
void vesk_string_mid(VeskString* s, size_t index, size_t size);
// Replace len bytes at pos (clamped to the end) with text; failed check if pos is beyond the end.
void vesk_string_replace_at(VeskString* s, size_t pos, size_t len, const char* text);
// Remove any of chars from both ends.
void vesk_string_trim(VeskString* s, const char* chars);

// Hash of the bytes, for in-memory dictionaries only (not stable across builds).
size_t vesk_string_hash(const VeskString* s);
