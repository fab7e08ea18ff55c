/*
 * Runs an event loop on its own thread and lets a test steer it with two reserved custom event
 * bits. A caller sets a bit and waits on a signal; custom_callback does the work on the loop's
 * thread and raises that signal. A stop makes the loop's run call return, and the thread then
 * waits to be resumed, either to run again or to free the loop and end. The pending command and
 * the signals are single slots, so one caller at a time may drive a harness.
 */
#include "loop_harness.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "core/thread.h"

namespace loop_test {
namespace {

class FirmwareEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        firmware_env::start();
        run_in_task([] { vesk_record_init(); });
    }
};

// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object and deletes it.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new FirmwareEnvironment);

}  // namespace

void run_on_new_thread(std::function<void()> fn) {
    VeskThread* thread = vesk_thread_alloc_ex(
        "Other", 64 * 1024,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            return 0;
        },
        &fn);
    vesk_thread_start(thread);
    vesk_thread_join(thread);
    vesk_thread_free(thread);
}

std::vector<std::string> LogMessages::take() {
    // A line reaches the handlers as prefix, message and line end.
    std::vector<std::string> messages;
    const std::vector<std::string> pieces = capture_.pieces();
    // Starts at 1 because a message is the piece before its line end: from "prefix", "text",
    // "\r\n" it keeps "text".
    for (size_t i = 1; i < pieces.size(); i++) {
        if (pieces[i] == "\r\n") {
            messages.push_back(pieces[i - 1]);
        }
    }
    return messages;
}

LoopHarness::LoopHarness() {
    thread_ = vesk_thread_alloc_ex("LoopTest", 64 * 1024, body, this);
    vesk_thread_start(thread_);
    // loop_ is set by the new thread, so the constructor must not return before that has happened.
    ready_.wait();
    running_ = true;
}

LoopHarness::~LoopHarness() {
    stop_and_wait();
    // Must be set before resume_ is raised, because the thread reads it as soon as it wakes and
    // would otherwise run the loop again.
    exit_ = true;
    resume_.raise();
    vesk_thread_join(thread_);
    vesk_thread_free(thread_);
}

int32_t LoopHarness::body(void* context) {
    auto* self = static_cast<LoopHarness*>(context);
    self->loop_ = vesk_event_loop_alloc();
    vesk_event_loop_set_custom_event_callback(self->loop_, custom_callback, self);
    self->ready_.raise();
    while (true) {
        vesk_event_loop_run(self->loop_);
        self->stopped_.raise();
        self->resume_.wait();
        if (self->exit_) {
            break;
        }
    }
    vesk_event_loop_free(self->loop_);
    return 0;
}

void LoopHarness::custom_callback(uint32_t events, void* context) {
    auto* self = static_cast<LoopHarness*>(context);
    if (events & kRunBit) {
        self->command_();
        self->command_done_.raise();
    }
    if (events & kSettleBit) {
        // Unchanged across one whole turn: nothing fired after the previous look and no item or
        // pending call ran before this one.
        if (self->activity_ == self->settle_seen_) {
            // Clearing the remembered value forces the next settle() to take at least two looks as
            // well.
            self->settle_seen_ = ~0ull;
            self->settled_.raise();
        } else {
            // With activity at 7, the first look stores 7 and asks for another; a firing in
            // between makes it 8, so 8 is stored and the wait goes on.
            self->settle_seen_ = self->activity_;
            vesk_event_loop_set_custom_event(self->loop_, kSettleBit);
        }
    }
    const uint32_t rest = events & ~(kRunBit | kSettleBit);
    if (rest != 0) {
        self->note();
        if (self->on_custom) {
            self->on_custom(rest);
        }
    }
}

// Must not be called from the loop's own thread, which would then wait for a signal only it can
// raise.
void LoopHarness::run_on_loop(std::function<void()> fn) {
    command_ = std::move(fn);
    vesk_event_loop_set_custom_event(loop_, kRunBit);
    command_done_.wait();
    command_ = nullptr;
}

void LoopHarness::settle() {
    vesk_event_loop_set_custom_event(loop_, kSettleBit);
    settled_.wait();
}

void LoopHarness::stop_and_wait() {
    // After wait_stopped() the stop signal is already consumed, so waiting for it again, for
    // instance from the destructor, would hang.
    if (!running_) {
        return;
    }
    vesk_event_loop_stop(loop_);
    stopped_.wait();
    running_ = false;
}

void LoopHarness::wait_stopped() {
    stopped_.wait();
    running_ = false;
}

void LoopHarness::resume() {
    running_ = true;
    resume_.raise();
}

}  // namespace loop_test
