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

void copy_cut(char* out, const char* text) {
    const size_t length = strnlen(text, SL_INFO_TEXT_SIZE - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

void sl_info_send_property(const char* key, const char* value, bool last, void* context) {
    auto* channel = static_cast<IntercomChannel*>(context);
    SlInfoIntercomFrame frame;
    sl_info_make_frame(key, value, last, &frame);
    vesk_check(intercom_tx(channel, &frame, sizeof frame, VeskWaitForever) == sizeof frame);
}

}  // namespace

void sl_info_make_frame(const char* key, const char* value, bool last, SlInfoIntercomFrame* frame) {
    vesk_check(key != nullptr && value != nullptr && frame != nullptr);
    memset(frame, 0, sizeof *frame);
    copy_cut(frame->key, key);
    copy_cut(frame->value, value);
    frame->is_last = last ? 1 : 0;
}

void sl_info_on_system_start(void) {
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    IntercomChannel* channel =
        intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Sending info ...");
    vesk_hal_info_get(sl_info_send_property, '_', channel);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Info sent");
    vesk_record_close(RECORD_INTERCOM);
}
