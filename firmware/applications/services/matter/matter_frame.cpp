/*
 * Checks incoming Matter frames, prepares outgoing ones and formats the manual pairing code.
 * Frames are copied byte for byte between buffer and struct, so the struct's layout is the wire
 * format. Parsing accepts just the types the other side sends, and only with payload values in
 * range.
 */
#include "applications/services/matter/matter_frame.h"

#include <stddef.h>
#include <string.h>

#include "core/check.h"

// A changed field or padding that moves one of these offsets stops the build here instead of
// misreading frames at run time.
static_assert(sizeof(MatterIntercomFrame) == MATTER_FRAME_SIZE);
static_assert(offsetof(MatterIntercomFrame, payload) == 2);
static_assert(offsetof(MatterIntercomFrame, payload.initialization.hardware_version_str) == 3);
static_assert(offsetof(MatterIntercomFrame, payload.initialization.cd.data) == 24);
static_assert(offsetof(MatterIntercomFrame, payload.initialization.cd.length) == 536);
static_assert(offsetof(MatterIntercomFrame, payload.pairing_codes.qr_code) == 3);
static_assert(offsetof(MatterIntercomFrame, payload.pairing_codes.manual_code) == 259);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame is little-endian");

namespace {

bool payload_valid(const MatterIntercomFrame& frame) {
    switch (frame.type) {
        case MatterIntercomFrameTypeInitialization: {
            const MatterIntercomInitializationFrame& init = frame.payload.initialization;
            // The version string needs a terminator inside its own array, or reading it as a C
            // string would run on into the fields behind it.
            return init.cd.length <= MATTER_CD_MAX_SIZE &&
                   memchr(init.hardware_version_str, '\0', sizeof(init.hardware_version_str)) !=
                       nullptr;
        }
        case MatterIntercomFrameTypeSwitchState:
            return frame.payload.switch_state.state < MatterSwitchStateMax;
        case MatterIntercomFrameTypeSwitchStartupMode:
            return frame.payload.startup_mode.mode < MatterSwitchStartupModeMAX;
        case MatterIntercomFrameTypeReset:
        case MatterIntercomFrameTypeCommission:
            return true;
        default:
            return false;  // this side's own types, and unknown ones
    }
}

}  // namespace

bool matter_frame_parse(const uint8_t* data, size_t size, MatterIntercomFrame* frame) {
    vesk_check(frame != nullptr);
    // Cleared first and again after a bad payload, so on false the caller holds an all-zero frame
    // and no rejected data.
    memset(frame, 0, sizeof(*frame));
    if (data == nullptr || size != MATTER_FRAME_SIZE) {
        return false;
    }
    memcpy(frame, data, sizeof(*frame));
    if (!payload_valid(*frame)) {
        memset(frame, 0, sizeof(*frame));
        return false;
    }
    return true;
}

void matter_frame_init(MatterIntercomFrame* frame, MatterIntercomFrameType type) {
    vesk_check(frame != nullptr);
    // The whole frame is sent whatever its type, so unused payload bytes must be zero rather than
    // leftover stack contents.
    memset(frame, 0, sizeof(*frame));
    frame->type = type;
}

// Groups digits by four and three in turn, in place: "12345678901" becomes "1234-567-8901". 21
// digits gain five hyphens and need 27 bytes with the terminator. An empty string is left alone; a
// code already hyphenated has 13 or 26 characters and fails the length check.
void matter_hyphenate_manual_code(char* buffer, size_t buf_size) {
    vesk_check(buffer != nullptr && buf_size >= MATTER_MANUAL_CODE_SIZE);
    size_t length = strnlen(buffer, buf_size);
    if (length == 0) {
        return;
    }
    vesk_check(length == 11 || length == 21);
    size_t at = 0;
    size_t group = 4;
    // Strictly less, so no hyphen follows the last group: with 11 digits the loop ends at at = 9,
    // group = 4, length = 13.
    while (at + group < length) {
        at += group;
        // The rest moves one place on, terminator included.
        memmove(buffer + at + 1, buffer + at, length - at + 1);
        buffer[at] = '-';
        ++at;
        ++length;
        group = group == 4 ? 3 : 4;
    }
}
