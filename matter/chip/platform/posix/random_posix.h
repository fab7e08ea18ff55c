// Host random source for the crypto PAL (the chip uses its hardware generator instead).
#pragma once

#include <cstddef>
#include <cstdint>

namespace chip::DeviceLayer::Posix {

// Fills buf from the kernel's generator; 0 on success. Thread-safe.
int RandomFill(uint8_t* buf, size_t len);

}  // namespace chip::DeviceLayer::Posix
