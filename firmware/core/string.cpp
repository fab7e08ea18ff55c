/*
 * Keeps byte strings with an explicit length, in a small buffer inside the object until they
 * outgrow it and in a heap block afterwards. Operations that may lengthen a string first make
 * room, then write the bytes, and then set size and terminator together. Making room can move the
 * storage, so the append and replace paths take care of a source that lies in the string itself.
 * Comparisons and searches go by the stored size, so a string may contain zero bytes.
 */
#include "core/string.h"

#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "print/printf.h"

namespace {

// Short strings (names, tags, small arguments) fit here without a heap block of their own.
constexpr size_t INLINE_CAPACITY = 16;

}  // namespace

// data may point into the object itself, so a byte-wise copy of the struct would still point at
// the original's buffer; vesk_string_move hands contents over instead. size + 1 never exceeds
// capacity.
struct VeskString {
    char* data;       // inline_buffer or a malloc'd block; always zero-terminated
    size_t size;      // bytes in use, terminator excluded
    size_t capacity;  // bytes data can hold, terminator included
    char inline_buffer[INLINE_CAPACITY];
};

namespace {

// This comparison is the sole record of who owns the storage: when it is true, data must not go to
// free.
bool is_inline(const VeskString* s) {
    return s->data == s->inline_buffer;
}

void init_empty(VeskString* s) {
    s->data = s->inline_buffer;
    s->size = 0;
    s->capacity = INLINE_CAPACITY;
    s->inline_buffer[0] = '\0';
}

// Makes room for needed bytes plus the terminator; keeps the contents.
void reserve(VeskString* s, size_t needed) {
    // The limit keeps needed + 1 and the doubling below from wrapping around.
    vesk_check(needed < SIZE_MAX / 2);
    if (needed + 1 <= s->capacity) {
        return;
    }
    // Doubling keeps repeated appends cheap, and a larger request is met exactly: from capacity
    // 16, needing 16 bytes gives 32, while needing 40 gives 41.
    size_t capacity = s->capacity * 2;
    if (capacity < needed + 1) {
        capacity = needed + 1;
    }
    char* data = static_cast<char*>(malloc(capacity));
    // size must still describe the old contents here, so callers raise it only after reserve
    // returns.
    memcpy(data, s->data, s->size + 1);
    if (!is_inline(s)) {
        free(s->data);
    }
    s->data = data;
    s->capacity = capacity;
}

void set_bytes(VeskString* s, const char* bytes, size_t size) {
    reserve(s, size);
    // bytes may point into s itself (set_n of the same string); memmove copes with the overlap.
    memmove(s->data, bytes, size);
    s->size = size;
    s->data[size] = '\0';
}

void cat_bytes(VeskString* s, const char* bytes, size_t size) {
    if (bytes >= s->data && bytes < s->data + s->size) {
        // Appending a part of itself: the reserve below may move the storage.
        size_t offset = static_cast<size_t>(bytes - s->data);
        reserve(s, s->size + size);
        bytes = s->data + offset;
    } else {
        reserve(s, s->size + size);
    }
    memmove(s->data + s->size, bytes, size);
    s->size += size;
    s->data[s->size] = '\0';
}

void truncate(VeskString* s, size_t size) {
    if (size < s->size) {
        s->size = size;
        s->data[size] = '\0';
    }
}

// Formats straight into the space after offset and repeats the pass only if the text did not fit.
// With capacity 16 and offset 10 the room is 6; a 6-byte result leaves no place for the
// terminator, so capacity grows to 32 and the text is written again.
int format_at(VeskString* s, size_t offset, const char* format, va_list args) {
    vesk_check(format);
    va_list again;
    // The first pass uses up args, so a second one needs its own copy.
    va_copy(again, args);
    size_t room = s->capacity - offset;
    int length = vsnprintf_(s->data + offset, room, format, args);
    vesk_check(length >= 0);
    if (static_cast<size_t>(length) >= room) {
        reserve(s, offset + static_cast<size_t>(length));
        vsnprintf_(s->data + offset, s->capacity - offset, format, again);
    }
    va_end(again);
    s->size = offset + static_cast<size_t>(length);
    s->data[s->size] = '\0';
    return length;
}

// Length decides only after an equal common part: "ab" against "abc" compares 2 equal bytes and
// gives -1.
int compare_bytes(const char* a, size_t a_size, const char* b, size_t b_size) {
    size_t common = a_size < b_size ? a_size : b_size;
    int result = memcmp(a, b, common);
    if (result != 0) {
        return result;
    }
    if (a_size == b_size) {
        return 0;
    }
    return a_size < b_size ? -1 : 1;
}

}  // namespace

VeskString* vesk_string_alloc(void) {
    VeskString* s = static_cast<VeskString*>(malloc(sizeof(VeskString)));
    init_empty(s);
    return s;
}

VeskString* vesk_string_alloc_set(const VeskString* other) {
    vesk_check(other);
    VeskString* s = vesk_string_alloc();
    set_bytes(s, other->data, other->size);
    return s;
}

VeskString* vesk_string_alloc_set_str(const char* text) {
    vesk_check(text);
    VeskString* s = vesk_string_alloc();
    set_bytes(s, text, strlen(text));
    return s;
}

VeskString* vesk_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VeskString* s = vesk_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

VeskString* vesk_string_alloc_vprintf(const char* format, va_list args) {
    VeskString* s = vesk_string_alloc();
    format_at(s, 0, format, args);
    return s;
}

void vesk_string_free(VeskString* s) {
    vesk_check(s);
    if (!is_inline(s)) {
        free(s->data);
    }
    free(s);
}

void vesk_string_reset(VeskString* s) {
    vesk_check(s);
    truncate(s, 0);
}

// A heap block changes hands without copying; inline text is copied, since it lives inside src and
// goes away with it. The two must differ, because dst's storage is released first and src is freed
// at the end.
void vesk_string_move(VeskString* dst, VeskString* src) {
    vesk_check(dst && src && dst != src);
    if (!is_inline(dst)) {
        free(dst->data);
    }
    if (is_inline(src)) {
        // dst may still carry the pointer and capacity of the block just freed, so it is set back
        // to its own buffer before the copy.
        init_empty(dst);
        memcpy(dst->inline_buffer, src->inline_buffer, src->size + 1);
        dst->size = src->size;
    } else {
        dst->data = src->data;
        dst->size = src->size;
        dst->capacity = src->capacity;
    }
    free(src);
}

void vesk_string_set(VeskString* s, const VeskString* other) {
    vesk_check(s && other);
    set_bytes(s, other->data, other->size);
}

void vesk_string_set_str(VeskString* s, const char* text) {
    vesk_check(s && text);
    set_bytes(s, text, strlen(text));
}

// s and other may be the same string: the clamped part is then no longer than s, so the storage
// stays put and the overlapping move is enough.
void vesk_string_set_n(VeskString* s, const VeskString* other, size_t offset, size_t length) {
    vesk_check(s && other && offset <= other->size);
    size_t available = other->size - offset;
    set_bytes(s, other->data + offset, length < available ? length : available);
}

void vesk_string_cat(VeskString* s, const VeskString* other) {
    vesk_check(s && other);
    cat_bytes(s, other->data, other->size);
}

void vesk_string_cat_str(VeskString* s, const char* text) {
    vesk_check(s && text);
    cat_bytes(s, text, strlen(text));
}

void vesk_string_push_back(VeskString* s, char c) {
    vesk_check(s);
    reserve(s, s->size + 1);
    s->data[s->size++] = c;
    s->data[s->size] = '\0';
}

int vesk_string_printf(VeskString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vesk_string_vprintf(s, format, args);
    va_end(args);
    return length;
}

int vesk_string_vprintf(VeskString* s, const char* format, va_list args) {
    vesk_check(s);
    return format_at(s, 0, format, args);
}

int vesk_string_cat_printf(VeskString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vesk_string_cat_vprintf(s, format, args);
    va_end(args);
    return length;
}

int vesk_string_cat_vprintf(VeskString* s, const char* format, va_list args) {
    vesk_check(s);
    return format_at(s, s->size, format, args);
}

size_t vesk_string_size(const VeskString* s) {
    vesk_check(s);
    return s->size;
}

bool vesk_string_empty(const VeskString* s) {
    vesk_check(s);
    return s->size == 0;
}

char vesk_string_get_char(const VeskString* s, size_t index) {
    vesk_check(s && index < s->size);
    return s->data[index];
}

// A zero byte inside the string ends the text early for C functions, although size counts past it.
const char* vesk_string_get_cstr(const VeskString* s) {
    vesk_check(s);
    return s->data;
}

int vesk_string_cmp(const VeskString* s, const VeskString* other) {
    vesk_check(s && other);
    return compare_bytes(s->data, s->size, other->data, other->size);
}

int vesk_string_cmp_str(const VeskString* s, const char* text) {
    vesk_check(s && text);
    return compare_bytes(s->data, s->size, text, strlen(text));
}

bool vesk_string_equal(const VeskString* s, const VeskString* other) {
    vesk_check(s && other);
    return s->size == other->size && memcmp(s->data, other->data, s->size) == 0;
}

// text ends at its first zero byte, so a string that contains one never equals any text.
bool vesk_string_equal_str(const VeskString* s, const char* text) {
    vesk_check(s && text);
    return vesk_string_cmp_str(s, text) == 0;
}

bool vesk_string_start_with(const VeskString* s, const VeskString* prefix) {
    vesk_check(s && prefix);
    return prefix->size <= s->size && memcmp(s->data, prefix->data, prefix->size) == 0;
}

// The length test comes first to keep memcmp inside s; an empty prefix matches every string.
bool vesk_string_start_with_str(const VeskString* s, const char* prefix) {
    vesk_check(s && prefix);
    size_t length = strlen(prefix);
    return length <= s->size && memcmp(s->data, prefix, length) == 0;
}

size_t vesk_string_search_char(const VeskString* s, char c, size_t start) {
    vesk_check(s);
    if (start >= s->size) {
        return VESK_STRING_FAILURE;
    }
    const void* found = memchr(s->data + start, c, s->size - start);
    return found ? static_cast<size_t>(static_cast<const char*>(found) - s->data)
                 : VESK_STRING_FAILURE;
}

// Tries each position in turn. An empty text is found at start itself, even when start equals the
// size. Testing start first keeps the subtraction from wrapping.
size_t vesk_string_search_str(const VeskString* s, const char* text, size_t start) {
    vesk_check(s && text);
    size_t length = strlen(text);
    if (start > s->size || length > s->size - start) {
        return VESK_STRING_FAILURE;
    }
    for (size_t i = start; i + length <= s->size; i++) {
        if (memcmp(s->data + i, text, length) == 0) {
            return i;
        }
    }
    return VESK_STRING_FAILURE;
}

void vesk_string_left(VeskString* s, size_t index) {
    vesk_check(s);
    truncate(s, index);
}

void vesk_string_right(VeskString* s, size_t index) {
    vesk_check(s);
    if (index >= s->size) {
        truncate(s, 0);
        return;
    }
    // The source lies in s, but the result is no longer than before, so reserve leaves the block
    // alone and memmove shifts the bytes down.
    set_bytes(s, s->data + index, s->size - index);
}

// The front is cut first, so size counts from the new start: index 2 and size 3 turn "abcdef" into
// "cdef", then into "cde".
void vesk_string_mid(VeskString* s, size_t index, size_t size) {
    vesk_check(s);
    vesk_string_right(s, index);
    truncate(s, size);
}

// Shifts the tail to its new place and writes text into the gap. In "hello", pos 1, len 3 and text
// "XY" give a tail of 1 and a new size of 4: "o" moves from index 4 to 3 and the result is "hXYo".
void vesk_string_replace_at(VeskString* s, size_t pos, size_t len, const char* text) {
    vesk_check(s && text && pos <= s->size);
    if (len > s->size - pos) {
        len = s->size - pos;
    }
    size_t text_size = strlen(text);
    size_t tail = s->size - pos - len;
    size_t new_size = s->size - len + text_size;
    // text may point into s itself: keep a copy of it across the storage change and the shift.
    const bool overlaps = text >= s->data && text < s->data + s->capacity;
    char* copy = nullptr;
    if (overlaps) {
        copy = static_cast<char*>(malloc(text_size + 1));
        memcpy(copy, text, text_size);
        text = copy;
    }
    reserve(s, new_size);
    // The tail moves before text is written, or a text longer than len would overwrite it.
    memmove(s->data + pos + text_size, s->data + pos + len, tail);
    memcpy(s->data + pos, text, text_size);
    s->size = new_size;
    s->data[new_size] = '\0';
    free(copy);
}

// Finds both ends before moving anything, so the kept bytes shift once: "  ab " trimmed of spaces
// gives begin 2 and end 4. If every byte is trimmed, begin meets end and the string becomes empty.
void vesk_string_trim(VeskString* s, const char* chars) {
    vesk_check(s && chars);
    size_t begin = 0;
    size_t end = s->size;
    // A zero byte inside the string is never in chars: strchr would match the terminator.
    auto trimmed = [chars](char c) { return c != '\0' && strchr(chars, c) != nullptr; };
    while (begin < end && trimmed(s->data[begin])) {
        begin++;
    }
    while (end > begin && trimmed(s->data[end - 1])) {
        end--;
    }
    if (begin > 0) {
        memmove(s->data, s->data + begin, end - begin);
    }
    s->size = end - begin;
    s->data[s->size] = '\0';
}

size_t vesk_string_hash(const VeskString* s) {
    vesk_check(s);
    // FNV-1a: cheap and spreads short keys well.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < s->size; i++) {
        // The unsigned cast keeps bytes from 0x80 up from being sign-extended into the upper hash
        // bits; the product wraps modulo 2^32.
        hash = (hash ^ static_cast<uint8_t>(s->data[i])) * 16777619u;
    }
    return hash;
}
