// A VeskThread running an event loop, and a way for a test (on a host thread) to run code on it
// and wait for it: what must run on the loop's own thread (timers, subscriptions, handlers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/event_loop.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_host_kernel.h"

// With the tick taken over: advances it a few ticks at a time until cond holds (false after
// limit ticks). A timer that its loop restarts after firing is started from when the loop
// applies the request, which may be after the test saw the firing: small steps never skip a
// firing the way one jump of the whole interval can.
inline bool advance_tick_until(const std::function<bool()>& cond, uint32_t limit = 10000) {
    constexpr uint32_t STEP = 20;
    for (uint32_t advanced = 0; advanced < limit; advanced += STEP) {
        if (cond()) {
            return true;
        }
        vesk_host_tick_advance(STEP);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return firmware_env::eventually(cond, std::chrono::seconds(5));
}

class TestLoopThread {
  public:
    TestLoopThread() {
        firmware_env::run_in_task([this] {
            thread_ = vesk_thread_alloc_ex("TestLoop", 64 * 1024, body, this);
            vesk_thread_start(thread_);
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return loop_ != nullptr; });
    }
    ~TestLoopThread() {
        run([this] { vesk_event_loop_stop(loop_); });
        firmware_env::run_in_task([this] {
            vesk_thread_join(thread_);
            vesk_thread_free(thread_);
        });
    }
    TestLoopThread(const TestLoopThread&) = delete;
    TestLoopThread& operator=(const TestLoopThread&) = delete;

    VeskEventLoop* loop() const { return loop_; }

    // Runs fn on the loop's thread at its next turn; returns when it has run.
    void run(const std::function<void()>& fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = &fn;
        }
        firmware_env::run_in_task([this] { vesk_event_loop_set_custom_event(loop_, 1); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_ == nullptr; });
    }

  private:
    static int32_t body(void* context) {
        TestLoopThread* self = static_cast<TestLoopThread*>(context);
        VeskEventLoop* loop = vesk_event_loop_alloc();
        vesk_event_loop_set_custom_event_callback(loop, custom, self);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->loop_ = loop;
        }
        self->changed_.notify_all();
        vesk_event_loop_run(loop);
        vesk_event_loop_free(loop);
        return 0;
    }
    static void custom(uint32_t events, void* context) {
        (void)events;
        TestLoopThread* self = static_cast<TestLoopThread*>(context);
        const std::function<void()>* fn;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            fn = self->pending_;
        }
        if (fn != nullptr) {
            (*fn)();
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->pending_ = nullptr;
        }
        self->changed_.notify_all();
    }

    VeskThread* thread_ = nullptr;
    VeskEventLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* pending_ = nullptr;
};
