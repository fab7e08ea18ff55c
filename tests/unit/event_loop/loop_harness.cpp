#include "loop_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "vesk_host_kernel.h"

namespace loop_test {
namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log_messages;
int g_log_piece = 0;  // a line reaches handlers as prefix, message, line end

// Crash reports and log lines go to stderr, where death tests look for them.
void log_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    fwrite(data, 1, size, stderr);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string piece(reinterpret_cast<const char*>(data), size);
    if (piece == "\r\n") {
        g_log_piece = 0;
        return;
    }
    if (g_log_piece == 1) {
        g_log_messages.push_back(piece);
    }
    g_log_piece++;
}

int32_t reaper_body(void* context) {
    (void)context;
    vesk_thread_scrub();
}

class FirmwareEnvironment : public testing::Environment {
public:
    void SetUp() override {
        vesk_host_enter_firmware_context();
        vesk_init();
        vesk_log_set_level(VeskLogLevelDebug);
        vesk_log_add_handler({log_handler, nullptr});
        vesk_host_kernel_start_background();
        run_in_task([] {
            VeskThread* reaper = vesk_thread_alloc_ex("Reaper", 4096, reaper_body, nullptr);
            vesk_thread_start(reaper);
        });
    }
};

[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new FirmwareEnvironment);

struct TaskCall {
    std::function<void()> fn;
};

void task_trampoline(void* context) {
    static_cast<TaskCall*>(context)->fn();
}

struct ThreadCall {
    std::function<void()> fn;
};

int32_t thread_trampoline(void* context) {
    static_cast<ThreadCall*>(context)->fn();
    return 0;
}

}  // namespace

void run_in_task(std::function<void()> fn, uint32_t stack_bytes) {
    TaskCall call{std::move(fn)};
    vesk_host_run_as_task(task_trampoline, &call, stack_bytes);
}

void run_in_thread(std::function<void()> fn, const char* name) {
    run_in_task([&] {
        ThreadCall call{fn};
        VeskThread* thread = vesk_thread_alloc_ex(name, 64 * 1024, thread_trampoline, &call);
        vesk_thread_start(thread);
        vesk_thread_join(thread);
        vesk_thread_free(thread);
    });
}

std::vector<std::string> take_log_messages() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return std::move(g_log_messages);
}

LoopHarness::LoopHarness() {
    thread_ = vesk_thread_alloc_ex("LoopTest", 64 * 1024, body, this);
    vesk_thread_start(thread_);
    ready_.wait();
    running_ = true;
}

LoopHarness::~LoopHarness() {
    stop_and_wait();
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
            self->settle_seen_ = ~0ull;
            self->settled_.raise();
        } else {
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
