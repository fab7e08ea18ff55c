#include "applications/services/intercom/intercom_channel.h"

#include "applications/services/intercom/intercom_i.h"
#include "core/check.h"
#include "core/critical.h"
#include "core/kernel.h"
#include "core/log.h"

namespace {

constexpr char TAG[] = "IntercomChannel";
constexpr char TAG_META[] = "IntercomMeta";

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

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
    vesk_check(channel_id < IntercomChannelIdMax);
    return intercom_channel_names[channel_id];
}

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
    const CallbackPair pair = read_callback(channel);
    if (pair.callback == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG,
                              "Receive callback is NOT set, but other side is sending data");
        return;
    }
    pair.callback(data, size, pair.context);
}

bool intercom_channel_wait_until_ready(IntercomChannel* channel, VeskWait timeout) {
    vesk_check(channel);
    const uint32_t result = vesk_event_flag_wait(channel->flags, IntercomChannelFlagReady,
                                                 VeskFlagWaitAny | VeskFlagNoClear, timeout);
    if ((result & VeskFlagError) != 0) {
        vesk_check(result == VeskFlagErrorTimeout || result == VeskFlagErrorResource);
        return false;
    }
    return (result & IntercomChannelFlagReady) != 0;
}

void intercom_channel_mark_as_ready(IntercomChannel* channel) {
    vesk_check(channel);
    vesk_check(vesk_event_flag_set(channel->flags, IntercomChannelFlagReady) ==
               IntercomChannelFlagReady);
}

bool intercom_channel_is_ready(IntercomChannel* channel) {
    return intercom_channel_wait_until_ready(channel, 0);
}

IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context) {
    vesk_check(intercom);
    vesk_check(channel_id < IntercomChannelIdMax);
    IntercomChannel* channel = &intercom->channels[channel_id];
    intercom_channel_set_callback(channel, callback, context);
    intercom_meta_activate_channel(intercom, channel_id);
    vesk_log_print_format(VeskLogLevelDebug, TAG_META, "THIS side ready: %s",
                          intercom_channel_get_name(channel_id));
    return channel;
}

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
    const size_t taken = intercom_build_frame(&intercom->tx_frame, channel_id, data, size);
    vesk_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
    return taken;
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
