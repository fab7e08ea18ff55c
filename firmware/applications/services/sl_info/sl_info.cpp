/*
 * Sends the device information report over an intercom channel, one fixed-size frame for each
 * property. The start hook opens the channel and hands vesk_hal_info_get a callback; the callback
 * turns a key and its value into a frame and transmits it. An SlInfoSender on the hook's stack
 * carries the channel and the failure mark between them.
 */
#include "applications/services/sl_info/sl_info.h"

#include <string.h>

#include "applications/services/intercom/intercom.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/status.h"
#include "vesk_hal/info.h"

#define TAG "SlInfo"

namespace {

// Copies at most 128 characters and always terminates: a text of 200 leaves 128 and a NUL at index
// 128. Out must hold SL_INFO_TEXT_SIZE bytes.
void copy_cut(char* out, const char* text) {
    const size_t length = strnlen(text, SL_INFO_TEXT_SIZE - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

struct SlInfoSender {
    IntercomChannel* channel;
    bool link_failed;  // a frame was not taken: the link is gone, the rest is not sent
};

// The report cannot be stopped from here, so after a failed send the remaining calls return at
// once. Otherwise each would try the dead link again.
void sl_info_send_property(const char* key, const char* value, bool last, void* context) {
    auto* sender = static_cast<SlInfoSender*>(context);
    if (sender->link_failed) {
        return;
    }
    SlInfoIntercomFrame frame;
    sl_info_make_frame(key, value, last, &frame);
    if (intercom_tx(sender->channel, &frame, sizeof frame, VeskWaitForever) != sizeof frame) {
        sender->link_failed = true;
    }
}

}  // namespace

void sl_info_make_frame(const char* key, const char* value, bool last, SlInfoIntercomFrame* frame) {
    vesk_check(key != nullptr && value != nullptr && frame != nullptr);
    // The whole struct goes out, so the bytes behind short texts are set to zero rather than left
    // with old stack contents.
    memset(frame, 0, sizeof *frame);
    copy_cut(frame->key, key);
    copy_cut(frame->value, value);
    frame->is_last = last ? 1 : 0;
}

void sl_info_on_system_start(void) {
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    // No receive callback: this channel is only sent on.
    IntercomChannel* channel =
        intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Sending info ...");
    SlInfoSender sender = {channel, false};
    vesk_hal_info_get(sl_info_send_property, '_', &sender);
    if (sender.link_failed) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Info not sent: the link has failed");
    } else {
        vesk_log_print_format(VeskLogLevelDebug, TAG, "Info sent");
    }
    vesk_record_close(RECORD_INTERCOM);
}
