// Arbitrary 1024-byte frames through validation, meta processing and channel dispatch, as the
// link's receive thread would see them. Each input is tried as it came and, so that the fuzzer
// reaches past the check value, once more with the check made right. The outcome is checked
// against the frame's own bytes: what was dispatched, and which channels became ready.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "applications/services/intercom/intercom_i.h"
#include "core/log.h"
#include "core/thread.h"
#include "fuzz_expect.h"
#include "vesk_host_kernel.h"

namespace {

struct Call {
    const uint8_t* data;
    size_t size;
    uintptr_t channel;
};

Call calls[4];
size_t call_count;

void record(const uint8_t* data, size_t size, void* context) {
    if (call_count < sizeof(calls) / sizeof(calls[0])) {
        calls[call_count] = {data, size, reinterpret_cast<uintptr_t>(context)};
    }
    call_count++;
}

// Only crash reports reach stderr: warnings for odd frames would drown the fuzzer's output.
bool crashing;
void stderr_crash_handler(const uint8_t* data, size_t size, void*) {
    if (!crashing && memmem(data, size, "[CRASH]", 7) != nullptr) {
        crashing = true;
    }
    if (crashing) {
        fwrite(data, 1, size, stderr);
    }
}

uint16_t ready_mask(Intercom* link) {
    uint16_t mask = 0;
    for (int id = 0; id < IntercomChannelIdMax; id++) {
        if (intercom_channel_is_ready(&link->channels[id])) {
            mask = static_cast<uint16_t>(mask | (1U << id));
        }
    }
    return mask;
}

void check_one(const IntercomFrame* frame) {
    static Intercom link;
    for (IntercomChannel& channel : link.channels) {
        intercom_channel_init(&channel, &link);
    }
    // Even channels have a receive callback, odd ones do not.
    for (int id = 0; id < IntercomChannelIdMax; id += 2) {
        intercom_channel_set_callback(&link.channels[id], record,
                                      reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    }
    call_count = 0;

    const bool expect_valid = frame->data_size <= INTERCOM_FRAME_DATA_SIZE &&
                              intercom_crc16(reinterpret_cast<const uint8_t*>(frame),
                                             3 + frame->data_size) == frame->check;
    EXPECT(intercom_rx_handle_frame(&link, frame) == expect_valid);

    const uint16_t ready = ready_mask(&link);
    if (!expect_valid) {
        EXPECT(call_count == 0 && ready == 0);
    } else if (frame->channel_id < IntercomChannelIdMax) {
        EXPECT(ready == 0);
        if (frame->channel_id % 2 == 0) {
            EXPECT(call_count == 1);
            EXPECT(calls[0].data == frame->data && calls[0].size == frame->data_size &&
                   calls[0].channel == frame->channel_id);
        } else {
            EXPECT(call_count == 0);
        }
    } else {
        EXPECT(call_count == 0);
        const bool channel_ready = frame->channel_id == IntercomChannelIdMax &&
                                   frame->data_size == 2 && frame->data[0] == 0 &&
                                   frame->data[1] < IntercomChannelIdMax;
        EXPECT(ready == (channel_ready ? (1U << frame->data[1]) : 0));
    }

    for (IntercomChannel& channel : link.channels) {
        vesk_event_flag_free(channel.flags);
    }
}

struct Input {
    const uint8_t* data;
    size_t size;
};

void run_input(void* context) {
    const Input* input = static_cast<const Input*>(context);
    // A frame of its own size, so that any read past it is caught.
    IntercomFrame* frame = static_cast<IntercomFrame*>(calloc(1, sizeof(IntercomFrame)));
    memcpy(frame, input->data, std::min(input->size, sizeof(*frame)));
    check_one(frame);
    if (frame->data_size <= INTERCOM_FRAME_DATA_SIZE) {
        frame->check = intercom_frame_get_checksum(frame);
        check_one(frame);
    }
    free(frame);
}

// One kernel task runs every input: starting a task per input would cost more than the input.
// Never destroyed: the task still waits on them while the process exits.
struct Handover {
    std::mutex mutex;
    std::condition_variable wake;
    const Input* pending = nullptr;
    bool done = false;
};
Handover* handover;

void worker(void*) {
    Handover& h = *handover;
    for (;;) {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.wake.wait(lock, [&] { return h.pending != nullptr; });
        const Input* input = h.pending;
        lock.unlock();
        run_input(const_cast<Input*>(input));
        lock.lock();
        h.pending = nullptr;
        h.done = true;
        h.wake.notify_all();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vesk_log_init();
    vesk_log_set_level(VeskLogLevelDebug);
    vesk_log_add_handler(VeskLogHandler{stderr_crash_handler, nullptr});
    vesk_thread_init();
    vesk_host_kernel_start_background();
    handover = new Handover;
    std::thread([] { vesk_host_run_as_task(worker, nullptr, 256 * 1024); }).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Input input{data, size};
    Handover& h = *handover;
    std::unique_lock<std::mutex> lock(h.mutex);
    h.done = false;
    h.pending = &input;
    h.wake.notify_all();
    h.wake.wait(lock, [&] { return h.done; });
    return 0;
}
