/*
 * Turns an error code into its constant name for logs by a linear search of a fixed table. Only
 * part of the declared codes have an entry; the rest share one fallback string.
 */
#include "chip/core/error.h"

#include <cstddef>

namespace chip {

namespace {

struct ErrorName {
    uint32_t value;
    const char* name;
};

// The values repeat those of the header by hand, so a renumbered code must be changed in both
// places. The first match wins.
constexpr ErrorName ERROR_NAMES[] = {
    {0x00, "CHIP_NO_ERROR"},
    {0x03, "CHIP_ERROR_INCORRECT_STATE"},
    {0x04, "CHIP_ERROR_MESSAGE_TOO_LONG"},
    {0x0B, "CHIP_ERROR_NO_MEMORY"},
    {0x13, "CHIP_ERROR_INTEGRITY_CHECK_FAILED"},
    {0x14, "CHIP_ERROR_INVALID_SIGNATURE"},
    {0x19, "CHIP_ERROR_BUFFER_TOO_SMALL"},
    {0x21, "CHIP_ERROR_END_OF_TLV"},
    {0x22, "CHIP_ERROR_TLV_UNDERRUN"},
    {0x23, "CHIP_ERROR_INVALID_TLV_ELEMENT"},
    {0x24, "CHIP_ERROR_INVALID_TLV_TAG"},
    {0x26, "CHIP_ERROR_WRONG_TLV_TYPE"},
    {0x2D, "CHIP_ERROR_NOT_IMPLEMENTED"},
    {0x2F, "CHIP_ERROR_INVALID_ARGUMENT"},
    {0x32, "CHIP_ERROR_TIMEOUT"},
    {0x36, "CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED"},
    {0x6C, "CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE"},
    {0x9F, "CHIP_ERROR_PERSISTED_STORAGE_FAILED"},
    {0xA0, "CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND"},
    {0xAC, "CHIP_ERROR_INTERNAL"},
};
constexpr size_t ERROR_NAMES_COUNT = sizeof(ERROR_NAMES) / sizeof(ERROR_NAMES[0]);

}  // namespace

const char* ChipError::AsString() const {
    for (size_t i = 0; i < ERROR_NAMES_COUNT; ++i) {
        if (ERROR_NAMES[i].value == mValue) {
            return ERROR_NAMES[i].name;
        }
    }
    // Reached, for example, by CHIP_ERROR_SENDING_BLOCKED (0x01) and by every ChipErrorPlatform
    // value.
    return "CHIP_ERROR";
}

}  // namespace chip
