/*
 * Handles the link's control traffic: two-byte meta frames that declare a channel ready or act as
 * a heartbeat. Outgoing ones take the same transmit path as channel data, under the first id past
 * the real channels. Incoming ones are checked as a whole before they have any effect, and a
 * ChannelReady then sets the flag that senders on that channel wait for. A thread of its own sends
 * the heartbeats.
 */
#include "applications/services/intercom/intercom_i.h"

#include <stdio.h>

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
        // The delay starts after the send returns, so time spent waiting for the transmit
        // semaphore adds to the period. Once the link has failed, the send does not return and the
        // thread stays parked there.
        intercom_meta_send_heartbeat(intercom);
        vesk_delay_ms(HEARTBEAT_PERIOD_MS);
    }
}

// Names only the bytes the frame carries: those beyond data_size are filler.
void intercom_meta_warn_malformed(Intercom* intercom, const IntercomFrame* frame) {
    uint32_t suppressed = 0;
    if (!intercom_warn_limit_pass(&intercom->warn_malformed_meta, &suppressed)) {
        return;
    }
    // Stays empty for a frame without data. The longest text, " type 255 arg 255", takes 18 bytes
    // with its terminator.
    char fields[24] = "";
    if (frame->data_size == 1) {
        snprintf(fields, sizeof fields, " type %u", static_cast<unsigned>(frame->data[0]));
    } else if (frame->data_size >= 2) {
        snprintf(fields, sizeof fields, " type %u arg %u", static_cast<unsigned>(frame->data[0]),
                 static_cast<unsigned>(frame->data[1]));
    }
    char more[48] = "";
    if (suppressed != 0) {
        snprintf(more, sizeof more, " (%lu more since the last report)",
                 static_cast<unsigned long>(suppressed));
    }
    vesk_log_print_format(VeskLogLevelWarn, TAG,
                          "Malformed meta frame dropped: chan %u size %u%s%s",
                          static_cast<unsigned>(frame->channel_id),
                          static_cast<unsigned>(frame->data_size), fields, more);
}

}  // namespace

void intercom_meta_send_frame(Intercom* intercom, const IntercomMetaFrame* meta) {
    vesk_check(intercom);
    vesk_check(meta);
    // Two bytes fit in one frame, so a single call takes them all and no loop is needed. With an
    // unlimited wait a failed link suspends the caller for good instead of returning 0 and
    // tripping the check.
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
    // The struct is packed, so it can be read at any address. Its fields count only once data_size
    // is known to be 2, which the condition below tests first; otherwise they could be filler.
    // Type 0 with argument 8 marks channel 8 ready, while type 0 with 11 or type 1 with 3 is
    // dropped.
    const IntercomMetaFrame* meta = reinterpret_cast<const IntercomMetaFrame*>(frame->data);
    // A heartbeat's second byte is 0: the other side reads any other value as a broken frame too.
    const bool well_formed =
        frame->channel_id == IntercomChannelIdMax && frame->data_size == sizeof(*meta) &&
        ((meta->type == IntercomMetaFrameTypeHeartbeat && meta->channel_ready.channel_id == 0) ||
         (meta->type == IntercomMetaFrameTypeChannelReady &&
          meta->channel_ready.channel_id < IntercomChannelIdMax));
    if (!well_formed) {
        // The other side broke the meta rules but the frame itself arrived intact: drop it and
        // keep the link, changing no channel.
        intercom_meta_warn_malformed(intercom, frame);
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
    // Wakes the senders waiting for this channel. A repeated declaration is harmless, as the bit
    // is already set and stays set.
    intercom_channel_mark_as_ready(&intercom->channels[channel_id]);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "OTHER side ready: %s",
                          intercom_channel_get_name(channel_id));
}

void intercom_start_heartbeat_thread(Intercom* intercom) {
    vesk_check(intercom);
    // Allows one start per link: a second would overwrite the pointer to the running thread.
    vesk_check(intercom->heartbeat_thread == nullptr);
    intercom->heartbeat_thread = vesk_thread_alloc_service(
        "IntercomHeartbeatSrv", HEARTBEAT_STACK_SIZE, intercom_heartbeat_thread, intercom);
    vesk_thread_start(intercom->heartbeat_thread);
}
