/*
 * Turns one stored object into the bytes of its file and back. Encoding lays out header, data and
 * a trailing CRC; decoding checks size, format, length, CRC, key and type in that order, and fills
 * the caller's object only once every check has passed.
 */
#include "object_file.h"

#include <string.h>

#include "nvm3.h"
#include "toolbox/crc32_calc.h"

namespace vesk_nvm {
namespace {

constexpr uint32_t MAGIC = 0x334D564E;  // "NVM3"
constexpr uint8_t FORMAT_VERSION = 1;
constexpr size_t HEADER_SIZE = 16;
constexpr size_t COUNTER_SIZE = 4;

void put_u32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::vector<uint8_t> object_file_encode(uint32_t key, uint32_t type,
                                        std::span<const uint8_t> data) {
    // The vector starts zeroed, which leaves bytes 6 and 7 as the zeros that decoding demands.
    std::vector<uint8_t> file(OBJECT_FILE_OVERHEAD + data.size());
    put_u32(&file[0], MAGIC);
    file[4] = FORMAT_VERSION;
    file[5] = static_cast<uint8_t>(type);
    put_u32(&file[8], key);
    put_u32(&file[12], static_cast<uint32_t>(data.size()));
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (!data.empty()) {
        memcpy(&file[HEADER_SIZE], data.data(), data.size());
    }
    const size_t body = HEADER_SIZE + data.size();
    put_u32(&file[body], crc32_calc_buffer(0, file.data(), body));
    return file;
}

const char* object_file_decode(std::span<const uint8_t> file, uint32_t key, Object& out) {
    if (file.size() < OBJECT_FILE_OVERHEAD) {
        return "shorter than a header";
    }
    const uint8_t* p = file.data();
    if (get_u32(p) != MAGIC || p[4] != FORMAT_VERSION || p[6] != 0 || p[7] != 0) {
        return "not an object file";
    }
    const uint32_t length = get_u32(p + 12);
    // The size check above keeps this subtraction from wrapping. A 24-byte file must state length
    // 4, and the CRC read below then stays inside the file.
    if (file.size() - OBJECT_FILE_OVERHEAD != length) {
        return "length does not match the file size";
    }
    const size_t body = HEADER_SIZE + length;
    if (crc32_calc_buffer(0, p, body) != get_u32(p + body)) {
        return "CRC mismatch";
    }
    // A whole file copied under another key's name passes the CRC and is caught here.
    if (get_u32(p + 8) != key) {
        return "key does not match the file name";
    }
    const uint32_t type = p[5];
    const bool counter = type == NVM3_OBJECTTYPE_COUNTER && length == COUNTER_SIZE;
    const bool data = type == NVM3_OBJECTTYPE_DATA && length <= NVM3_MAX_OBJECT_SIZE;
    if (!counter && !data) {
        return "bad type or size";
    }
    out.type = type;
    out.data.assign(p + HEADER_SIZE, p + body);
    return nullptr;
}

}  // namespace vesk_nvm
