#pragma once
// SL info: once the link is up, the device information report goes to the other side on the
// "SlInfo" channel, one frame per property.
#include <stdint.h>

#define SL_INFO_TEXT_SIZE 129u  // 128 characters and the NUL

/// One property: 259 bytes.
typedef struct {
    char key[SL_INFO_TEXT_SIZE];    // NUL-terminated, cut to 128 characters
    char value[SL_INFO_TEXT_SIZE];  // NUL-terminated, cut to 128 characters
    uint8_t is_last;                // 1 on the report's last property
} SlInfoIntercomFrame;

static_assert(sizeof(SlInfoIntercomFrame) == 259, "the frame's wire size");

/// On-start hook: waits for the link, sends the report, ends.
void sl_info_on_system_start(void);
/// The frame of one property (texts cut to 128 characters); for the hook and its tests.
void sl_info_make_frame(const char* key, const char* value, bool last, SlInfoIntercomFrame* frame);
