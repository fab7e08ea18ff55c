#pragma once

// The link's wire frame: always 1024 bytes, one channel id, a payload of up to 1019 bytes and a
// CRC-16 over the meaningful bytes.

#include <stddef.h>
#include <stdint.h>

#include <bit>

constexpr size_t INTERCOM_FRAME_SIZE = 1024;
constexpr size_t INTERCOM_FRAME_DATA_SIZE = 1019;
// Channel id and both size bytes, which the check covers together with the payload.
constexpr size_t INTERCOM_FRAME_HEADER_SIZE = 3;

// The fields are little-endian on the wire; both the chip and the host are.
static_assert(std::endian::native == std::endian::little);

struct __attribute__((packed)) IntercomFrame {
    uint8_t channel_id;                      // 0..10 a channel, 11 a meta frame
    uint16_t data_size;                      // meaningful bytes of data, 0..1019
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];  // bytes from data_size on are filler
    uint16_t check;                          // CRC-16 of the first 3 + data_size bytes
};
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE);

// CRC-16, polynomial 0x0007, initial 0, most significant bit first, no reflection, no final XOR.
uint16_t intercom_crc16(const uint8_t* data, size_t size);

// The check value the frame should carry: the CRC of its first 3 + data_size bytes (data_size
// capped at 1019, so an oversized one never reads past the payload). Any context.
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

// data_size at most 1019 and a matching check. Any context.
bool intercom_frame_is_valid(const IntercomFrame* frame);

// Builds the frame in place from min(size, 1019) bytes of data; the filler behind them keeps what
// the buffer held. Returns the bytes taken. Any context.
size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data,
                            size_t size);

// Writes the whole frame (all 1019 data bytes) to the log as raw text, in one piece. Thread only.
void intercom_dump_frame(const IntercomFrame* frame);
