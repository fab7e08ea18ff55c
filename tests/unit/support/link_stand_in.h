// The link service's transmit side, played by a test: a link object without a port whose frames
// a stand-in loop takes, so that a service's every frame is seen. Lives as long as the process
// (services go on sending while it exits).
#pragma once

#include <stdint.h>

#include <mutex>
#include <utility>
#include <vector>

#include "applications/services/intercom/intercom_i.h"
#include "core/event_loop.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_host_kernel.h"

namespace link_test {

// Plays the link service's transmit side: takes every frame, gives the semaphore back at once
// unless held.
class LinkStandIn {
  public:
    explicit LinkStandIn(Intercom* link) : link_(link) {
        firmware_env::run_in_task([&] {
            link_->tx_semaphore = vesk_semaphore_alloc(1, 1);
            VeskThread* thread = vesk_thread_alloc_ex("LinkStandIn", 16 * 1024, body, this);
            vesk_thread_start(thread);
        });
        EXPECT_TRUE(firmware_env::eventually(
            [&] { return __atomic_load_n(&link_->event_loop, __ATOMIC_ACQUIRE) != nullptr; }));
    }

    std::vector<std::vector<uint8_t>> frames(int channel) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [id, payload] : frames_) {
            if (id == channel) {
                out.push_back(payload);
            }
        }
        return out;
    }

    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }

  private:
    static int32_t body(void* context) {
        auto* self = static_cast<LinkStandIn*>(context);
        VeskEventLoop* loop = vesk_event_loop_alloc();
        vesk_event_loop_set_custom_event_callback(loop, on_events, self);
        __atomic_store_n(&self->link_->event_loop, loop, __ATOMIC_RELEASE);
        for (;;) {
            vesk_event_loop_run(loop);
        }
    }

    static void on_events(uint32_t events, void* context) {
        auto* self = static_cast<LinkStandIn*>(context);
        if ((events & IntercomCustomEventDataAvailable) == 0) {
            return;
        }
        const IntercomFrame& frame = self->link_->tx_frame;
        bool release;
        {
            vesk_host_heap_enter();
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->frames_.emplace_back(
                frame.channel_id, std::vector<uint8_t>(frame.data, frame.data + frame.data_size));
            release = !self->hold_;
            vesk_host_heap_exit();
        }
        if (release) {
            vesk_semaphore_release(self->link_->tx_semaphore);
        }
    }

    Intercom* link_;
    std::mutex mutex_;
    bool hold_ = false;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames_;
};

}  // namespace link_test
