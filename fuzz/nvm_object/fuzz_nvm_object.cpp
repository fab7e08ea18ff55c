// Arbitrary bytes as a stored object file of the flash store, as the store reads them when it
// opens. Each input is tried as it came and, so that the fuzzer reaches past the check value,
// once more with the CRC made right. A file that reads as an object must be exactly what the
// store would write for it, and only under the key in its header.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "object_file.h"
#include "toolbox/crc32_calc.h"

namespace {

uint32_t header_key(const std::vector<uint8_t>& file) {
    return file.size() >= 12 ? uint32_t{file[8]} | uint32_t{file[9]} << 8 |
                                   uint32_t{file[10]} << 16 | uint32_t{file[11]} << 24
                             : 0;
}

void check_file(const std::vector<uint8_t>& file) {
    const uint32_t key = header_key(file);
    vesk_nvm::Object object{};
    if (vesk_nvm::object_file_decode(file, key, object) != nullptr) {
        return;
    }
    if (vesk_nvm::object_file_encode(key, object.type, object.data) != file) {
        abort();
    }
    vesk_nvm::Object other{};
    if (vesk_nvm::object_file_decode(file, key + 1, other) == nullptr) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    check_file(file);
    if (size >= 4) {
        const uint32_t crc = crc32_calc_buffer(0, file.data(), size - 4);
        for (int i = 0; i < 4; i++) {
            file[size - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
        }
        check_file(file);
    }
    return 0;
}
