/*
 * Runs the system side of BLE over an intercom channel to the other side. The channel's receive
 * callback hands service frames straight to their service object, and copies system frames into a
 * single mailbox that the event loop then passes to the command engine. Work reaches the loop as
 * custom event bits or through the service queue. mailbox_lock is held from the moment a frame is
 * stored until the loop has finished with it, while ble_lock covers the handling of the event
 * bits. ble_alloc has to connect all of this before ble_run starts the loop.
 */
#include "applications/services/ble/ble.h"

#include <string.h>

#include "applications/services/ble/ble_i.h"
#include "applications/services/ble/service/ble_service_config.h"
#include "applications/services/ble/worker/ble_worker.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/state.h"
#include "core/string.h"

#define TAG "BLE"

namespace {

constexpr uint32_t SERVICE_QUEUE_SIZE = 6;
// Used for two waits: the receive callback waiting for a free mailbox, and the event handler
// waiting for ble_lock.
constexpr uint32_t LOCK_TIMEOUT_MS = 100;
constexpr uint32_t SEND_TIMEOUT_MS = 1000;

bool ble_frame_header_known(const BleIntercomFrameHeader& header) {
    const bool source_ok = header.source == BleIntercomFrameSourceSystem ||
                           header.source == BleIntercomFrameSourceService;
    const bool type_ok = header.frame_type == BleIntercomFrameTypeRequest ||
                         header.frame_type == BleIntercomFrameTypeResponse;
    return source_ok && type_ok;
}

// The size must be at least the header size, or the unsigned subtraction wraps; the receive
// callback checks that first. A header announcing 10 data bytes with only 8 behind it does not
// match. The upper limit keeps the later copy inside the mailbox.
bool ble_frame_size_matches(const BleIntercomFrameHeader& header, size_t size) {
    return size <= BLE_INTERCOM_FRAME_MAX_SIZE &&
           size - BLE_INTERCOM_FRAME_HEADER_SIZE == header.data_size;
}

// Overwrites source and type in the caller's frame, so a received request can be turned into its
// own response in place. The caller fills in the command and data_size beforehand; a data_size
// above the maximum fails the check. Returns false while the channel is not open, and also when
// fewer bytes than the whole frame were sent.
bool ble_send_frame(Ble* ble, BleIntercomFrameGeneric* frame, uint8_t frame_type) {
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.frame_type = frame_type;
    vesk_check(frame->header.data_size <= BLE_INTERCOM_FRAME_DATA_MAX_SIZE);
    const size_t size = BLE_INTERCOM_FRAME_HEADER_SIZE + frame->header.data_size;
    if (ble->link.channel == nullptr) {
        return false;
    }
    return ble->link.tx(ble->link.channel, frame, size, SEND_TIMEOUT_MS) == size;
}

void ble_open_intercom(Ble* ble) {
    if (ble->link.channel != nullptr) {
        return;  // the link never comes back after an error; a repeated Ok changes nothing
    }
    // Services first: frames for them may arrive as soon as the channel is open.
    for (size_t i = 0; i < BleServiceIndexCount; i++) {
        // The service gets a pointer to the link rather than the channel itself, because the
        // channel does not exist yet at this point.
        ble->services[i] = ble_service_alloc(&service_config[i], ble->service_queue, &ble->link);
    }
    IntercomChannel* channel = ble->channel_open(ble->intercom, IntercomChannelIdBle,
                                                 ble_backend_intercom_rx_callback, ble);
    // Until this assignment ble_send_frame returns false, and a null channel is also what marks
    // the intercom as not yet opened.
    ble->link.channel = channel;
}

// A Request the other side sent with a length its header does not give: answered with result 0
// and no data, so that it never waits for the answer.
void ble_refuse_mailbox(Ble* ble) {
    vesk_log_print_format(VeskLogLevelWarn, TAG, "Frame length does not match, cmd: %u",
                          static_cast<unsigned>(ble->mailbox.header.command));
    // Only a Request has someone waiting for an answer. The mailbox itself serves as the reply and
    // keeps the command it came with.
    if (ble->mailbox.header.frame_type == BleIntercomFrameTypeRequest) {
        ble->mailbox.header.result = 0;
        ble->mailbox.header.data_size = 0;
        ble_command_response_process(ble, &ble->mailbox);
    }
}

// One call may carry several bits, and they are handled in the order written here. If
// FrameReceived and FrameLost arrive together, the stored frame is run first and only then is the
// engine unblocked with a failed result.
void ble_custom_event_callback(uint32_t events, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if (vesk_mutex_acquire(ble->ble_lock, vesk_ms_to_ticks(LOCK_TIMEOUT_MS)) != VeskStatusOk) {
        // Dropping them would leave a received frame holding the mailbox for good: try again on
        // the next turn.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Unable to lock BLE");
        vesk_event_loop_set_custom_event(ble->event_loop, events);
        return;
    }
    if ((events & BleEventTypeIntercomInit) != 0) {
        ble_open_intercom(ble);
    }
    if ((events & BleEventTypeIntercomDeinit) != 0) {
        ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, false);
        ble_command_engine_put_command_no_wait(ble->engine, BleCommandDeinit, nullptr, 0);
    }
    if ((events & BleEventTypeFrameReceived) != 0) {
        if (ble->mailbox_malformed) {
            ble_refuse_mailbox(ble);
        } else {
            ble_command_engine_run(ble->engine, &ble->mailbox);
        }
        // Frees the mailbox for the next frame. One FrameReceived bit stands for exactly one
        // frame, since no other can be stored before this release; a release without a matching
        // acquire would exceed the semaphore's maximum of 1 and fail the check.
        vesk_check(vesk_semaphore_release(ble->mailbox_lock) == VeskStatusOk);
    }
    // The lost frame never took the mailbox, so there is no lock of its own to give back: the
    // one held belongs to the frame that FrameReceived runs.
    if ((events & BleEventTypeFrameLost) != 0) {
        ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, false);
    }
    vesk_mutex_release(ble->ble_lock);
}

// Takes one message per call, and with a timeout of 0 it returns at once if the queue is empty.
// The queue carries pointers to messages, not the messages themselves.
void ble_service_queue_handler(void* object, void* context) {
    (void)object;
    Ble* ble = static_cast<Ble*>(context);
    BleServiceObjectMessage* message = nullptr;
    if (vesk_message_queue_get(ble->service_queue, &message, 0) != VeskStatusOk) {
        return;
    }
    const BleServiceObjectResult result = ble_service_process(message);
    if (ble->service_post_process_callback != nullptr) {
        ble->service_post_process_callback(result.service, result.result, ble);
    }
}

// Only sets an event bit, so that opening the channel and issuing commands happen in the event
// loop and under ble_lock. Every status other than Ok and Unknown counts as a loss of the link.
void ble_intercom_state_changed(const void* item, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    switch (*static_cast<const uint8_t*>(item)) {
        case IntercomStatusOk:
            vesk_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomInit);
            break;
        case IntercomStatusUnknown:
            break;
        default:
            vesk_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomDeinit);
            break;
    }
}

}  // namespace

// The channel opener and the send function come in as parameters, so the caller decides which
// intercom is used. ble_open_intercom relies on link.channel being null in the new object.
Ble* ble_alloc(Intercom* intercom, VeskState* link_state, BleIntercomChannelOpen channel_open,
               BleIntercomTx tx) {
    vesk_check(link_state != nullptr && channel_open != nullptr && tx != nullptr);
    Ble* ble = new Ble{};
    ble->status = BleServiceStatusReset;
    ble->event_loop = vesk_event_loop_alloc();
    // Starts at its maximum of 1, meaning the mailbox is free.
    ble->mailbox_lock = vesk_semaphore_alloc(1, 1);
    ble->ble_lock = vesk_mutex_alloc(VeskMutexTypeNormal);
    ble->engine = ble_command_engine_alloc(ble_commands, BleCommandCount, ble, ble->event_loop);
    vesk_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
    ble->service_queue =
        vesk_message_queue_alloc(SERVICE_QUEUE_SIZE, sizeof(BleServiceObjectMessage*));
    vesk_event_loop_subscribe_message_queue(ble->event_loop, ble->service_queue,
                                            VeskEventLoopEventIn, ble_service_queue_handler, ble);
    ble->intercom = intercom;
    ble->channel_open = channel_open;
    ble->link.tx = tx;
    // Subscribed after the event callback is in place, because a state change sets event bits that
    // the callback has to handle.
    ble->intercom_state_sub = vesk_state_subscribe(link_state, ble_intercom_state_changed, ble);
    ble->error = vesk_string_alloc();
    // Published last, so whoever opens the record finds a fully built object.
    vesk_record_create(RECORD_BLE, ble);
    return ble;
}

void ble_run(Ble* ble) {
    for (;;) {
        vesk_event_loop_run(ble->event_loop);
    }
}

void ble_backend_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    // Anything shorter than a header would make the copy below read past the data and the later
    // size subtraction wrap.
    if (size < BLE_INTERCOM_FRAME_HEADER_SIZE) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Frame of %u bytes dropped",
                              static_cast<unsigned>(size));
        return;
    }
    BleIntercomFrameHeader header;
    memcpy(&header, data, sizeof header);
    // SetStatus is this side's own report of the connection: one from the other side would
    // overwrite the status and the central's address it gives.
    if (!ble_frame_header_known(header) ||
        (header.source == BleIntercomFrameSourceSystem && header.command == BleCommandSetStatus)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Unknown frame");
        return;
    }
    if (header.source == BleIntercomFrameSourceService) {
        // The index comes from the frame and selects an array element, so it has to be checked
        // before use.
        if (header.service_index >= BleServiceIndexCount) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Unknown frame");
            return;
        }
        ble_service_process_mailbox(ble->services[header.service_index], data, size);
        return;
    }
    // Waits for the loop to finish with the previous frame. On timeout the mailbox stays
    // untouched, as it still belongs to that frame, and FrameLost makes the loop unblock the
    // engine with a failed result.
    if (vesk_semaphore_acquire(ble->mailbox_lock, vesk_ms_to_ticks(LOCK_TIMEOUT_MS)) !=
        VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Packet lost!");
        vesk_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameLost);
        return;
    }
    ble->mailbox_malformed = !ble_frame_size_matches(header, size);
    // Clears what a longer earlier frame may have left behind the new data.
    memset(&ble->mailbox, 0, sizeof ble->mailbox);
    if (ble->mailbox_malformed) {
        // Only the header is kept, because the full size may exceed the mailbox and the refusal
        // needs nothing more.
        memcpy(&ble->mailbox.header, &header, sizeof header);
    } else {
        memcpy(&ble->mailbox, data, size);
    }
    // Set last: from here on the loop may read the mailbox and its malformed flag.
    vesk_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
}

bool ble_command_request_process(Ble* ble, BleIntercomFrameGeneric* frame) {
    return ble_send_frame(ble, frame, BleIntercomFrameTypeRequest);
}

bool ble_command_response_process(Ble* ble, BleIntercomFrameGeneric* frame) {
    return ble_send_frame(ble, frame, BleIntercomFrameTypeResponse);
}

// The address is read only when connected. Otherwise the zeroed state leaves it empty, and the
// status depends on whether a pairing exists. The result is queued as a SetStatus command instead
// of being written to ble->status here.
void ble_connection_changed_callback(void* context, bool connected, const char* address) {
    Ble* ble = static_cast<Ble*>(context);
    BleState state{};
    if (connected) {
        state.status = BleServiceStatusConnected;
        // At most 17 characters: the last byte stays the terminating NUL.
        memcpy(state.remote_device_address, address, strnlen(address, BLE_REMOTE_ADDRESS_SIZE - 1));
    } else {
        state.status =
            ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
    }
    ble_command_engine_put_command_no_wait(ble->engine, BleCommandSetStatus, &state, sizeof state);
}

BleServiceStatus ble_get_status(Ble* ble) {
    vesk_check(ble != nullptr);
    // An atomic read, so callers in other threads do not need ble_lock.
    return ble->status.load();
}

int32_t ble_srv(void* context) {
    (void)context;
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    // Does not return, because ble_run loops for good; the intercom record therefore stays open.
    ble_run(ble_alloc(intercom, intercom_get_state(intercom), intercom_channel_open, intercom_tx));
}
