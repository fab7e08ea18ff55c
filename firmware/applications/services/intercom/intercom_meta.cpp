#include "applications/services/intercom/intercom_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"

namespace {

constexpr char TAG[] = "IntercomMeta";
constexpr uint32_t HEARTBEAT_PERIOD_MS = 5000;
constexpr uint32_t HEARTBEAT_STACK_SIZE = 768;

int32_t intercom_heartbeat_thread(void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    for (;;) {
        intercom_meta_send_heartbeat(intercom);
        vesk_delay_ms(HEARTBEAT_PERIOD_MS);
    }
}

}  // namespace

void intercom_meta_send_frame(Intercom* intercom, const IntercomMetaFrame* meta) {
    vesk_check(intercom);
    vesk_check(meta);
    vesk_check(intercom_tx_internal(intercom, IntercomChannelIdMax, meta, sizeof(*meta),
                                    VeskWaitForever) == sizeof(*meta));
}

void intercom_meta_activate_channel(Intercom* intercom, IntercomChannelId channel_id) {
    vesk_check(channel_id < IntercomChannelIdMax);
    const IntercomMetaFrame meta{IntercomMetaFrameTypeChannelReady, {channel_id}};
    intercom_meta_send_frame(intercom, &meta);
}

void intercom_meta_send_heartbeat(Intercom* intercom) {
    const IntercomMetaFrame meta{IntercomMetaFrameTypeHeartbeat, {0}};
    intercom_meta_send_frame(intercom, &meta);
}

void intercom_meta_process_frame(Intercom* intercom, const IntercomFrame* frame) {
    vesk_check(intercom);
    vesk_check(frame);
    const IntercomMetaFrame* meta = reinterpret_cast<const IntercomMetaFrame*>(frame->data);
    const bool well_formed = frame->channel_id == IntercomChannelIdMax &&
                             frame->data_size == sizeof(*meta) &&
                             (meta->type == IntercomMetaFrameTypeHeartbeat ||
                              (meta->type == IntercomMetaFrameTypeChannelReady &&
                               meta->channel_ready.channel_id < IntercomChannelIdMax));
    if (!well_formed) {
        // The other side broke the meta rules but the frame itself arrived intact: drop it and
        // keep the link, changing no channel.
        vesk_log_print_format(
            VeskLogLevelWarn, TAG, "Malformed meta frame dropped: chan %u size %u type %u arg %u",
            static_cast<unsigned>(frame->channel_id), static_cast<unsigned>(frame->data_size),
            static_cast<unsigned>(frame->data[0]), static_cast<unsigned>(frame->data[1]));
        return;
    }
    if (meta->type == IntercomMetaFrameTypeChannelReady) {
        intercom_meta_handle_channel_ready(
            intercom, static_cast<IntercomChannelId>(meta->channel_ready.channel_id));
    }
    // A heartbeat needs nothing: this side does not watch the other side's heartbeat.
}

void intercom_meta_handle_channel_ready(Intercom* intercom, IntercomChannelId channel_id) {
    vesk_check(intercom);
    vesk_check(channel_id < IntercomChannelIdMax);
    intercom_channel_mark_as_ready(&intercom->channels[channel_id]);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "OTHER side ready: %s",
                          intercom_channel_get_name(channel_id));
}

void intercom_start_heartbeat_thread(Intercom* intercom) {
    vesk_check(intercom);
    vesk_check(intercom->heartbeat_thread == nullptr);
    intercom->heartbeat_thread = vesk_thread_alloc_service(
        "IntercomHeartbeatSrv", HEARTBEAT_STACK_SIZE, intercom_heartbeat_thread, intercom);
    vesk_thread_start(intercom->heartbeat_thread);
}
