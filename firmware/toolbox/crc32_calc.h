// CRC-32 as in IEEE 802.3 (reflected polynomial 0xEDB88320, all-ones start, final inversion).
// Pure function: any thread, any context.
#pragma once

#include <cstddef>
#include <cstdint>

// Chainable: pass 0 to start, or the previous result to continue over further bytes. Failed
// check if buffer is absent while size is not 0.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
