// Arbitrary Matter channel payloads through the frame check, as the link's receive thread hands
// them over. The input is copied to a buffer of exactly its size, so a read past it is a sanitizer
// report. An accepted frame must be one the other side sends, 538 bytes, with its enumerations,
// certification-declaration length and hardware version text inside their fields; a refused one
// leaves the frame cleared.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/matter/matter_frame.h"
#include "fuzz_expect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* buffer = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    if (size > 0) {
        memcpy(buffer, data, size);
    }
    MatterIntercomFrame frame;
    memset(&frame, 0xA5, sizeof(frame));
    if (matter_frame_parse(buffer, size, &frame)) {
        EXPECT(size == MATTER_FRAME_SIZE);
        EXPECT(memcmp(&frame, buffer, sizeof(frame)) == 0);
        switch (frame.type) {
            case MatterIntercomFrameTypeInitialization:
                EXPECT(frame.payload.initialization.cd.length <= MATTER_CD_MAX_SIZE);
                EXPECT(strnlen(frame.payload.initialization.hardware_version_str,
                               MATTER_HARDWARE_VERSION_STR_SIZE) <
                       MATTER_HARDWARE_VERSION_STR_SIZE);
                break;
            case MatterIntercomFrameTypeSwitchState:
                EXPECT(frame.payload.switch_state.state < MatterSwitchStateMax);
                break;
            case MatterIntercomFrameTypeSwitchStartupMode:
                EXPECT(frame.payload.startup_mode.mode < MatterSwitchStartupModeMAX);
                break;
            case MatterIntercomFrameTypeReset:
            case MatterIntercomFrameTypeCommission:
                break;
            default:
                EXPECT(false);
        }
    } else {
        const MatterIntercomFrame cleared{};
        EXPECT(memcmp(&frame, &cleared, sizeof(frame)) == 0);
    }
    free(buffer);
    return 0;
}
