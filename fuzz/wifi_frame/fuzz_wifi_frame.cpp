// Arbitrary processor receive buffers (descriptor, then a frame) through the Ethernet split. The
// buffer is allocated to exactly the input's size, so any read past it is a sanitizer report;
// what is passed on must lie inside the buffer or the padding copy, be 60..1514 bytes, end in
// zeros where padded, and go where its EtherType says.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/wifi/wifi_i.h"

#define EXPECT(condition)     \
    do {                      \
        if (!(condition)) {   \
            __builtin_trap(); \
        }                     \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* buffer = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    if (size > 0) {
        memcpy(buffer, data, size);
    }
    uint8_t padded[WIFI_FRAME_MIN_LENGTH];
    const uint8_t* frame = nullptr;
    size_t length = 0;
    const WifiFrameRoute route =
        wifi_net_route_frame(size == 0 ? nullptr : buffer, size, padded, &frame, &length);
    if (route != WifiFrameRouteDrop) {
        EXPECT(size >= SL_SI91X_RX_DESCRIPTOR_LENGTH + 14);
        const size_t described = buffer[0] | static_cast<size_t>(buffer[1]) << 8;
        EXPECT(described >= 14 && described <= 1514);
        EXPECT(described <= size - SL_SI91X_RX_DESCRIPTOR_LENGTH);
        EXPECT(length == (described < WIFI_FRAME_MIN_LENGTH ? WIFI_FRAME_MIN_LENGTH : described));
        const bool in_padding = frame == padded;
        const bool in_buffer = frame == buffer + SL_SI91X_RX_DESCRIPTOR_LENGTH;
        EXPECT(in_padding != in_buffer);
        EXPECT(in_buffer || described < WIFI_FRAME_MIN_LENGTH);
        EXPECT(memcmp(frame, buffer + SL_SI91X_RX_DESCRIPTOR_LENGTH,
                      described < length ? described : length) == 0);
        for (size_t i = described; i < length; i++) {
            EXPECT(frame[i] == 0);
        }
        const bool ipv6 = frame[12] == 0x86 && frame[13] == 0xDD;
        EXPECT(ipv6 == (route == WifiFrameRouteLocal));
    }
    free(buffer);
    return 0;
}
