#include "applications/services/intercom/intercom_frame.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/check.h"
#include "core/log.h"

namespace {

constexpr size_t DUMP_BYTES_PER_LINE = 32;
constexpr char DUMP_HEX_DIGITS[] = "0123456789ABCDEF";
// Header and footer lines with their largest numbers, every byte as "XX ", a line break per row.
constexpr size_t DUMP_TEXT_SIZE =
    64 + INTERCOM_FRAME_DATA_SIZE * 3 + (INTERCOM_FRAME_DATA_SIZE / DUMP_BYTES_PER_LINE) * 2 + 32;

}  // namespace

// Carry-less products by the constants the polynomial needs; the bits that leave the 16-bit
// register fold back in as x^16 = x^2 + x + 1 (0x07) and x^32 = x^4 + x^2 + 1 (0x15).
constexpr uint32_t clmul_07(uint32_t a) {
    return a ^ (a << 1) ^ (a << 2);
}

constexpr uint32_t clmul_15(uint32_t a) {
    return a ^ (a << 2) ^ (a << 4);
}

uint16_t intercom_crc16(const uint8_t* data, size_t size) {
    uint32_t crc = 0;
    size_t i = 0;
    // Four bytes per step: the check runs over every frame in both directions.
    for (; i + 4 <= size; i += 4) {
        uint32_t word;
        memcpy(&word, data + i, sizeof(word));
        // The first byte on the wire is the most significant: big-endian order.
        word = __builtin_bswap32(word);
        const uint32_t w = (crc << 16) ^ word;
        uint32_t v = clmul_15(w >> 16) ^ clmul_07(w & 0xFFFFU);
        v = (v & 0xFFFFU) ^ clmul_07(v >> 16);
        crc = v;
    }
    for (; i < size; i++) {
        const uint32_t t = (data[i] ^ (crc >> 8)) & 0xFFU;
        crc = ((crc << 8) & 0xFFFFU) ^ clmul_07(t);
    }
    return static_cast<uint16_t>(crc);
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    vesk_check(frame);
    const size_t size = std::min<size_t>(frame->data_size, INTERCOM_FRAME_DATA_SIZE);
    return intercom_crc16(reinterpret_cast<const uint8_t*>(frame),
                          INTERCOM_FRAME_HEADER_SIZE + size);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    vesk_check(frame);
    return frame->data_size <= INTERCOM_FRAME_DATA_SIZE &&
           intercom_frame_get_checksum(frame) == frame->check;
}

size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data,
                            size_t size) {
    vesk_check(frame);
    vesk_check(data || size == 0);
    const size_t taken = std::min(size, INTERCOM_FRAME_DATA_SIZE);
    frame->channel_id = channel_id;
    frame->data_size = static_cast<uint16_t>(taken);
    if (taken > 0) {
        memcpy(frame->data, data, taken);
    }
    frame->check = intercom_frame_get_checksum(frame);
    return taken;
}

void intercom_dump_frame(const IntercomFrame* frame) {
    vesk_check(frame);
    char* text = static_cast<char*>(malloc(DUMP_TEXT_SIZE));
    const unsigned char channel_id = frame->channel_id;
    const unsigned short data_size = frame->data_size;
    size_t length = static_cast<size_t>(snprintf(
        text, DUMP_TEXT_SIZE, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", channel_id, data_size));
    for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        if (i > 0 && i % DUMP_BYTES_PER_LINE == 0) {
            text[length++] = '\r';
            text[length++] = '\n';
        }
        text[length++] = DUMP_HEX_DIGITS[frame->data[i] >> 4];
        text[length++] = DUMP_HEX_DIGITS[frame->data[i] & 0x0F];
        text[length++] = ' ';
    }
    const unsigned int check = frame->check;
    length += static_cast<size_t>(
        snprintf(text + length, DUMP_TEXT_SIZE - length, "\r\ncheck: 0x%04X\r\n", check));
    vesk_assert(length < DUMP_TEXT_SIZE);
    vesk_log_tx(reinterpret_cast<const uint8_t*>(text), length);
    free(text);
}
