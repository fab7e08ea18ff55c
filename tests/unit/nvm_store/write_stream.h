// The stream of store operations that nvm_store_writer runs and the kill test replays: operation
// i of a stream is fixed by i and the stream's first version, and every object it writes says
// which key and version it is, so a check can tell a whole object of some version from anything
// else.
#pragma once

#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include "nvm3.h"

namespace write_stream {

enum class Kind { Data, Counter, Delete };

struct Slot {
    uint32_t key;
    bool counter;       // written with nvm3_writeCounter
    size_t fixed_size;  // data size, 0: a size that changes with each version
    bool with_deletes;  // every third version deletes the object instead
};

constexpr std::array<Slot, 7> SLOTS = {{
    {0x10001, false, 118, false},                   // the BLE bond
    {0x10002, true, 0, false},                      // the key store's access mode
    {0x87400, true, 0, false},                      // a Matter counter
    {0x87500, false, 510, false},                   // the Matter key map
    {0x87501, false, 0, false},                     // key-value records of any size
    {0x87502, false, NVM3_MAX_OBJECT_SIZE, false},  // the largest object
    {0x87503, false, 0, true},
}};

struct Op {
    Kind kind;
    uint32_t key;
    uint32_t version;
};

inline Op op_at(uint64_t index, uint32_t first_version) {
    const Slot& slot = SLOTS[index % SLOTS.size()];
    const uint32_t version = first_version + static_cast<uint32_t>(index / SLOTS.size());
    if (slot.counter) {
        return {Kind::Counter, slot.key, version};
    }
    if (slot.with_deletes && version % 3 == 0) {
        return {Kind::Delete, slot.key, version};
    }
    return {Kind::Data, slot.key, version};
}

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

// Key and version in the first 8 bytes, then bytes that follow from both.
inline std::vector<uint8_t> content(uint32_t key, uint32_t version) {
    size_t size = 0;
    for (const Slot& slot : SLOTS) {
        if (slot.key == key) {
            size = slot.fixed_size;
        }
    }
    const uint64_t seed = mix(uint64_t{key} << 32 | version);
    if (size == 0) {
        size = 8 + seed % (NVM3_MAX_OBJECT_SIZE - 8 + 1);
    }
    std::vector<uint8_t> bytes(size);
    memcpy(&bytes[0], &key, 4);
    memcpy(&bytes[4], &version, 4);
    for (size_t i = 8; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(mix(seed + i));
    }
    return bytes;
}

}  // namespace write_stream
