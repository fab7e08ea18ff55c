#pragma once

// Channel records of the link (internal to the link service).

#include <stddef.h>
#include <stdint.h>

#include "applications/services/intercom/intercom.h"
#include "core/event_flag.h"
#include "core/status.h"

enum : uint32_t {
    IntercomChannelFlagReady = 1,       // the other side has declared the channel; never cleared
    IntercomChannelFlagLinkFailed = 2,  // the link has stopped for good; never cleared
};

struct IntercomChannel {
    Intercom* owner;                 // the link
    VeskEventFlag* flags;            // IntercomChannelFlagReady
    IntercomRxCallback rx_callback;  // or null: frames for the channel are dropped with a warning
    void* rx_callback_context;
};

// Empty channel of owner, not ready, no callback. Thread only.
void intercom_channel_init(IntercomChannel* channel, Intercom* owner);

// Replaces callback and context as one pair; the receive thread may be reading them. Thread only.
void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback,
                                   void* context);

// Hands a received payload to the callback, or logs that none is set. Receive thread only.
void intercom_channel_call_callback(IntercomChannel* channel, const uint8_t* data, size_t size);

// Waits up to timeout ticks for the Ready bit without clearing it; false on time-out and, at once,
// once the link has failed. Thread only.
bool intercom_channel_wait_until_ready(IntercomChannel* channel, VeskWait timeout);

// Sets the Ready bit for good. Thread only.
void intercom_channel_mark_as_ready(IntercomChannel* channel);

// Sets the LinkFailed bit for good, waking the senders waiting for the channel. Thread only.
void intercom_channel_mark_link_failed(IntercomChannel* channel);

// Whether the Ready bit is set, without waiting. Thread only.
bool intercom_channel_is_ready(IntercomChannel* channel);
