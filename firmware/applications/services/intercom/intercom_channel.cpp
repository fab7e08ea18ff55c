/*
 * Moves channel traffic both ways through one shared outgoing frame. A send waits for the
 * channel's Ready flag, then cuts its data into frames, each built while holding tx_semaphore and
 * left to the event loop to transmit. A received frame goes, by its channel id, to that channel's
 * callback or to meta processing, which sets the Ready flags senders wait on. After a link
 * failure, LinkFailed flags and a semaphore passed from waiter to waiter release the blocked
 * senders.
 */
#include "applications/services/intercom/intercom_channel.h"

#include "applications/services/intercom/intercom_i.h"
#include "core/check.h"
#include "core/critical.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/thread.h"

namespace {

constexpr char TAG[] = "IntercomChannel";
constexpr char TAG_META[] = "IntercomMeta";
constexpr uint32_t WARN_INTERVAL_MS = 1000;

// Indexed by channel id, so the order must follow IntercomChannelId; the assertion below catches a
// wrong count, not two swapped names.
constexpr const char* intercom_channel_names[] = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug",
};
constexpr size_t intercom_channel_names_count =
    sizeof(intercom_channel_names) / sizeof(intercom_channel_names[0]);
static_assert(intercom_channel_names_count == IntercomChannelIdMax);

struct CallbackPair {
    IntercomRxCallback callback;
    void* context;
};

// A channel may be opened again while frames for it arrive: callback and context change together.
CallbackPair read_callback(const IntercomChannel* channel) {
    const __VeskCriticalInfo info = __vesk_critical_enter();
    const CallbackPair pair{channel->rx_callback, channel->rx_callback_context};
    __vesk_critical_exit(info);
    return pair;
}

}  // namespace

bool intercom_warn_limit_pass(IntercomWarnLimit* limit, uint32_t* suppressed) {
    vesk_check(limit);
    vesk_check(suppressed);
    const uint32_t now = vesk_get_tick();
    // The window runs from the last warning written, not the last one counted, so a steady stream
    // still gets through about once a second. With warnings at 0, 300, 700 and 1200 ms the first
    // is written, two are counted and the fourth is written with *suppressed = 2. The unsigned
    // difference stays right when the tick counter wraps.
    if (limit->written && now - limit->last_tick < vesk_ms_to_ticks(WARN_INTERVAL_MS)) {
        limit->suppressed++;
        return false;
    }
    *suppressed = limit->suppressed;
    limit->written = true;
    limit->last_tick = now;
    limit->suppressed = 0;
    return true;
}

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
    vesk_check(channel_id < IntercomChannelIdMax);
    return intercom_channel_names[channel_id];
}

// Takes no critical section, so it must finish before another thread can reach the channel.
void intercom_channel_init(IntercomChannel* channel, Intercom* owner) {
    vesk_check(channel);
    vesk_check(owner);
    channel->owner = owner;
    channel->flags = vesk_event_flag_alloc();
    channel->rx_callback = nullptr;
    channel->rx_callback_context = nullptr;
}

void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback,
                                   void* context) {
    vesk_check(channel);
    const __VeskCriticalInfo info = __vesk_critical_enter();
    channel->rx_callback = callback;
    channel->rx_callback_context = context;
    __vesk_critical_exit(info);
}

void intercom_channel_call_callback(IntercomChannel* channel, const uint8_t* data, size_t size) {
    vesk_check(channel);
    // Works on a copy, so the callback itself runs outside the critical section. One that is
    // replaced at this moment can still be called with its old context, which must stay valid that
    // long.
    const CallbackPair pair = read_callback(channel);
    if (pair.callback == nullptr) {
        uint32_t suppressed = 0;
        if (!intercom_warn_limit_pass(&channel->owner->warn_no_callback, &suppressed)) {
            return;
        }
        if (suppressed == 0) {
            vesk_log_print_format(VeskLogLevelWarn, TAG,
                                  "Receive callback is NOT set, but other side is sending data");
        } else {
            vesk_log_print_format(VeskLogLevelWarn, TAG,
                                  "Receive callback is NOT set, but other side is sending data "
                                  "(%lu more since the last report)",
                                  static_cast<unsigned long>(suppressed));
        }
        return;
    }
    pair.callback(data, size, pair.context);
}

bool intercom_channel_wait_until_ready(IntercomChannel* channel, VeskWait timeout) {
    vesk_check(channel);
    const uint32_t result = vesk_event_flag_wait(
        channel->flags, IntercomChannelFlagReady | IntercomChannelFlagLinkFailed,
        VeskFlagWaitAny | VeskFlagNoClear, timeout);
    if ((result & VeskFlagError) != 0) {
        vesk_check(result == VeskFlagErrorTimeout || result == VeskFlagErrorResource);
        return false;
    }
    // Equality rather than a bit test: with both bits set the result is 1 | 2 = 3, so a channel
    // that was ready counts as unusable once the link has failed.
    return result == IntercomChannelFlagReady;
}

void intercom_channel_mark_as_ready(IntercomChannel* channel) {
    vesk_check(channel);
    // LinkFailed may be set beside it when the link fails while this frame is handled.
    const uint32_t flags = vesk_event_flag_set(channel->flags, IntercomChannelFlagReady);
    vesk_check((flags & VeskFlagError) == 0 && (flags & IntercomChannelFlagReady) != 0);
}

void intercom_channel_mark_link_failed(IntercomChannel* channel) {
    vesk_check(channel);
    const uint32_t flags = vesk_event_flag_set(channel->flags, IntercomChannelFlagLinkFailed);
    vesk_check((flags & VeskFlagError) == 0);
}

bool intercom_channel_is_ready(IntercomChannel* channel) {
    return intercom_channel_wait_until_ready(channel, 0);
}

IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context) {
    vesk_check(intercom);
    vesk_check(channel_id < IntercomChannelIdMax);
    IntercomChannel* channel = &intercom->channels[channel_id];
    // The callback goes in before the channel is declared, because the other side may send as soon
    // as it sees the declaration.
    intercom_channel_set_callback(channel, callback, context);
    intercom_meta_activate_channel(intercom, channel_id);
    vesk_log_print_format(VeskLogLevelDebug, TAG_META, "THIS side ready: %s",
                          intercom_channel_get_name(channel_id));
    return channel;
}

// Returns the bytes accepted into frames, fewer than size if time runs out or the link fails
// midway. 2500 bytes are taken as 1019, 1019 and 462; the semaphore is acquired anew for each
// piece, so other senders' frames can come between them.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms) {
    vesk_check(channel);
    vesk_check(data);
    vesk_check(size > 0);
    Intercom* intercom = channel->owner;
    const uint8_t channel_id = static_cast<uint8_t>(channel - intercom->channels);
    const bool forever = timeout_ms == VeskWaitForever;
    const uint32_t timeout = forever ? VeskWaitForever : vesk_ms_to_ticks(timeout_ms);
    const uint32_t start = vesk_get_tick();
    if (!intercom_channel_wait_until_ready(channel, timeout)) {
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < size) {
        VeskWait wait = VeskWaitForever;
        if (!forever) {
            // One deadline covers the readiness wait and all pieces: with 100 ticks allowed and 70
            // used, the next piece may wait 30. Past the deadline the wait is 0, as a plain
            // subtraction would wrap to a huge value.
            const uint32_t elapsed = vesk_get_tick() - start;
            wait = elapsed >= timeout ? 0 : timeout - elapsed;
        }
        const size_t taken =
            intercom_tx_internal(intercom, channel_id, bytes + sent, size - sent, wait);
        if (taken == 0) {
            break;
        }
        sent += taken;
    }
    return sent;
}

size_t intercom_tx_internal(Intercom* intercom, uint8_t channel_id, const void* data, size_t size,
                            VeskWait timeout) {
    vesk_check(intercom);
    if (vesk_semaphore_acquire(intercom->tx_semaphore, timeout) != VeskStatusOk) {
        return 0;
    }
    if (intercom->failed.load()) {
        // Handed on, so that every waiter returns at once; one that waits without limit waits
        // for good, as the link never comes back.
        (void)vesk_semaphore_release(intercom->tx_semaphore);
        if (timeout == VeskWaitForever) {
            for (;;) {
                vesk_thread_suspend(vesk_thread_get_current_id());
            }
        }
        return 0;
    }
    // The semaphore stays taken on success, since tx_frame must not be overwritten before it has
    // been sent. The event follows the build so that the loop finds a complete frame.
    const size_t taken = intercom_build_frame(&intercom->tx_frame, channel_id, data, size);
    vesk_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
    return taken;
}

void intercom_release_senders(Intercom* intercom) {
    vesk_check(intercom);
    // A sender woken while failed is still false would go on to build a frame.
    vesk_check(intercom->failed.load());
    for (IntercomChannel& channel : intercom->channels) {
        intercom_channel_mark_link_failed(&channel);
    }
    // Whoever takes it sees the failure and hands it on.
    (void)vesk_semaphore_release(intercom->tx_semaphore);
}

bool intercom_rx_handle_frame(Intercom* intercom, const IntercomFrame* frame) {
    vesk_check(intercom);
    if (!intercom_frame_is_valid(frame)) {
        return false;
    }
    if (frame->channel_id < IntercomChannelIdMax) {
        intercom_channel_call_callback(&intercom->channels[frame->channel_id], frame->data,
                                       frame->data_size);
    } else {
        intercom_meta_process_frame(intercom, frame);
    }
    return true;
}
