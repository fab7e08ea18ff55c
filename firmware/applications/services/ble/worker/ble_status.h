#pragma once

#include <stdint.h>

// The processor's status as the log prints it: its 32 bits in hex, negative codes included.
inline unsigned long ble_status_hex(int32_t status) {
    return static_cast<unsigned long>(static_cast<uint32_t>(status));
}
