/*
 * Decodes hexadecimal text in three layers: a character to a nibble, two characters to a byte, a
 * string to a buffer. Bad input comes back as false through each layer, and the element that
 * failed is not written.
 */
#include "toolbox/hex.h"

#include "core/check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    vesk_check(nibble != nullptr);
    if (c >= '0' && c <= '9') {
        *nibble = static_cast<uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char high, char low, uint8_t* byte) {
    vesk_check(byte != nullptr);
    uint8_t high_nibble;
    uint8_t low_nibble;
    if (!hex_char_to_hex_nibble(high, &high_nibble) || !hex_char_to_hex_nibble(low, &low_nibble)) {
        return false;
    }
    *byte = static_cast<uint8_t>((high_nibble << 4) | low_nibble);
    return true;
}

bool hex_string_to_bytes(const VeskString* string, uint8_t* bytes, size_t bytes_count,
                         size_t* written) {
    vesk_check(string != nullptr && bytes != nullptr);
    const size_t size = vesk_string_size(string);
    const char* text = vesk_string_get_cstr(string);
    // Whole pairs only, capped by the buffer: "A1B2C" has size 5, so 5 / 2 gives 2 pairs and the C
    // is not read.
    const size_t pairs = size / 2 < bytes_count ? size / 2 : bytes_count;
    // With bytes_count 0 and at least two characters the loop never runs, so the result is true
    // with nothing stored.
    bool ok = size >= 2;
    size_t stored = 0;
    while (ok && stored < pairs) {
        ok = hex_char_to_uint8(text[2 * stored], text[2 * stored + 1], &bytes[stored]);
        if (ok) {
            stored++;
        }
    }
    if (written != nullptr) {
        *written = stored;
    }
    return ok;
}
