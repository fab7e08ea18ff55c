#include "toolbox/crc32_calc.h"

#include <array>

#include "core/check.h"

namespace {

constexpr uint32_t POLYNOMIAL = 0xEDB88320u;

// Four bits at a time: 64 bytes of table instead of 1 KiB, for about a quarter of the speed.
constexpr std::array<uint32_t, 16> make_nibble_table() {
    std::array<uint32_t, 16> table{};
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t crc = i;
        for (int bit = 0; bit < 4; bit++) {
            crc = (crc & 1u) ? (crc >> 1) ^ POLYNOMIAL : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 16> NIBBLE_TABLE = make_nibble_table();

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    vesk_check(buffer != nullptr || size == 0);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    for (size_t i = 0; i < size; i++) {
        crc = NIBBLE_TABLE[(crc ^ bytes[i]) & 0x0Fu] ^ (crc >> 4);
        crc = NIBBLE_TABLE[(crc ^ (bytes[i] >> 4)) & 0x0Fu] ^ (crc >> 4);
    }
    return ~crc;
}
