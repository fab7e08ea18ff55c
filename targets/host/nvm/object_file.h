// One stored object as its file holds it, all integers little-endian:
//   0  u32 magic "NVM3"        8  u32 key
//   4  u8  format version (1)  12 u32 length of the data in bytes
//   5  u8  type (NVM3_OBJECTTYPE_*)
//   6  u16 zero                16 data, then u32 CRC-32 of everything before it
// A counter is an object of type counter with 4 data bytes. Private to the store and its fuzz
// target.
#ifndef VESK_NVM_OBJECT_FILE_H
#define VESK_NVM_OBJECT_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <vector>

namespace vesk_nvm {

/// Bytes a file holds besides the data.
constexpr size_t OBJECT_FILE_OVERHEAD = 20;

struct Object {
    uint32_t type;              // NVM3_OBJECTTYPE_*
    std::vector<uint8_t> data;  // the data, or the counter's 4 bytes
};

/// The file for an object of type with data under key. Host heap.
std::vector<uint8_t> object_file_encode(uint32_t key, uint32_t type, std::span<const uint8_t> data);

/// Reads file as the object under key into out: null when it is one, whole, else what is wrong
/// with it (a constant text). Host heap.
const char* object_file_decode(std::span<const uint8_t> file, uint32_t key, Object& out);

}  // namespace vesk_nvm

#endif
