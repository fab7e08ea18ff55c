#pragma once

// A loop running on its own VeskThread, driven from a test task: code runs on the loop's thread
// through run_on_loop, and settle() returns once the loop has gone quiet at the current tick.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_host_kernel.h"

namespace loop_test {

using firmware_env::run_in_task;
using firmware_env::run_in_thread;

// Host-level one-shot signal: safe between kernel tasks, interrupts and host threads.
class Signal {
  public:
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    void wait() {
        // A task waiting here gives the core up meanwhile when the kernel runs one task at a time.
        vesk_host_task_wait_begin();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return raised_; });
            raised_ = false;
        }
        vesk_host_task_wait_end();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// What callbacks saw, in order; written on the loop's thread, read after settle().
class Trace {
  public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(entries_);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

class LoopHarness {
  public:
    // Custom-event bits the harness keeps for itself; the rest reach on_custom.
    static constexpr uint32_t kRunBit = 1u << 31;
    static constexpr uint32_t kSettleBit = 1u << 30;

    LoopHarness();
    ~LoopHarness();
    LoopHarness(const LoopHarness&) = delete;
    LoopHarness& operator=(const LoopHarness&) = delete;

    VeskEventLoop* loop() const { return loop_; }

    // Runs fn on the loop's thread between two callbacks and waits for it.
    void run_on_loop(std::function<void()> fn);

    // Returns after a whole loop turn passed in which nothing noted activity: with time frozen
    // (manual tick) nothing more is due. Test callbacks call note().
    void settle();
    void note() { activity_++; }

    // Stops the loop and waits until run returned; resume() runs it again.
    void stop_and_wait();
    void resume();
    // For a stop raised by a callback: waits until run returned.
    void wait_stopped();

    // Custom events other than the harness's bits, on the loop's thread.
    std::function<void(uint32_t)> on_custom;

  private:
    static int32_t body(void* context);
    static void custom_callback(uint32_t events, void* context);

    VeskThread* thread_ = nullptr;
    VeskEventLoop* loop_ = nullptr;
    std::function<void()> command_;
    Signal ready_;
    Signal command_done_;
    Signal settled_;
    Signal stopped_;
    Signal resume_;
    bool exit_ = false;
    bool running_ = false;
    uint64_t activity_ = 0;         // loop thread only
    uint64_t settle_seen_ = ~0ull;  // loop thread only
};

// From a kernel task: runs fn on a fresh VeskThread, joins and frees it.
void run_on_new_thread(std::function<void()> fn);

// Log message parts (the text between prefix and line end) captured while alive.
class LogMessages {
  public:
    std::vector<std::string> take();

  private:
    firmware_env::LogCapture capture_;
};

}  // namespace loop_test
