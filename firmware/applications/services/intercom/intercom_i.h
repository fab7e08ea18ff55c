#pragma once

// The link object and the link's internal operations, shared by the files of the link service.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "applications/services/intercom/intercom.h"
#include "applications/services/intercom/intercom_channel.h"
#include "applications/services/intercom/intercom_frame.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/semaphore.h"
#include "core/state.h"
#include "core/status.h"
#include "core/thread.h"

struct VeskHalSerialHandle;

// Custom events of the link's event loop, handled in this order when delivered together.
enum : uint32_t {
    IntercomCustomEventStatusChanged = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,  // a frame waits in tx_frame
};

// Thread flags of the receive thread.
enum : uint32_t {
    IntercomRxThreadFlagFrameReceived = 1,
    IntercomRxThreadFlagErrorOccurred = 2,
};

// Warnings that the other side can make the receive thread write for every frame: the first is
// written, the ones within the next second only counted, and the next one written says how many
// were left out. A log write on the receive thread would otherwise pace the link.
struct IntercomWarnLimit {
    bool written;         // a warning of this kind has been written
    uint32_t last_tick;   // when the last one was written
    uint32_t suppressed;  // left out since then
};

// Whether to write a warning of this kind now; if so, *suppressed is how many were left out
// before it. Receive thread only.
bool intercom_warn_limit_pass(IntercomWarnLimit* limit, uint32_t* suppressed);

struct Intercom {
    VeskEventLoop* event_loop;     // the link service's loop
    VeskSemaphore* tx_semaphore;   // max 1, initially 0: owning it is owning tx_frame
    VeskEventLoopTimer* tx_timer;  // one-shot transmit stall timer
    VeskHalSerialHandle* serial;   // USART0
    VeskState* state;              // one IntercomStatus byte
    IntercomChannel channels[IntercomChannelIdMax];  // index = channel id
    IntercomFrame tx_frame;                 // the one outgoing frame, built in place by the sender
    IntercomFrame rx_frame;                 // the one incoming frame, written by the receive DMA
    VeskThread* rx_thread;                  // "IntercomRxSrv", once operational
    VeskThread* heartbeat_thread;           // "IntercomHeartbeatSrv", once operational
    std::atomic<bool> failed;               // an error status has been set; it is terminal
    IntercomWarnLimit warn_no_callback;     // frames for a channel without a callback
    IntercomWarnLimit warn_malformed_meta;  // meta frames that break the rules
};

// Takes tx_semaphore within timeout ticks, builds one frame of at most 1019 bytes into tx_frame
// and asks the event loop to send it. Returns the bytes taken, 0 if the semaphore stayed busy.
// Thread only; returns before the frame is on the wire.
size_t intercom_tx_internal(Intercom* intercom, uint8_t channel_id, const void* data, size_t size,
                            VeskWait timeout);

// Once the link has failed (failed set): every sender waiting for a channel or for tx_semaphore
// returns at once, and none builds a frame again. Thread only.
void intercom_release_senders(Intercom* intercom);

// A received frame: false if it is invalid (nothing else done), otherwise handed to its channel's
// callback or to meta processing. Receive thread only.
bool intercom_rx_handle_frame(Intercom* intercom, const IntercomFrame* frame);

// Meta frames (channel id 11 and above).
enum : uint8_t {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
    IntercomMetaFrameTypeMax = 2,
};

// The payload of a meta frame (data_size 2).
struct __attribute__((packed)) IntercomMetaFrame {
    uint8_t type;
    struct __attribute__((packed)) {
        uint8_t channel_id;  // the channel the sender has opened, 0..10; 0 in a heartbeat
    } channel_ready;
};
static_assert(sizeof(IntercomMetaFrame) == 2);

// Sends one meta frame, waiting without limit for the transmit semaphore. Thread only.
void intercom_meta_send_frame(Intercom* intercom, const IntercomMetaFrame* meta);
// Declares channel_id ready to the other side. Thread only.
void intercom_meta_activate_channel(Intercom* intercom, IntercomChannelId channel_id);
void intercom_meta_send_heartbeat(Intercom* intercom);
// A valid frame with channel id 11 or above. Frames that break the meta rules are dropped with a
// warning and change no channel. Receive thread only.
void intercom_meta_process_frame(Intercom* intercom, const IntercomFrame* frame);
void intercom_meta_handle_channel_ready(Intercom* intercom, IntercomChannelId channel_id);
// Starts "IntercomHeartbeatSrv": a heartbeat at once, then every 5000 ms. Thread only.
void intercom_start_heartbeat_thread(Intercom* intercom);
