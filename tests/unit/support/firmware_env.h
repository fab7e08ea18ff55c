#pragma once

// Runs firmware code in unit tests: the log (with crash reports on stderr, where death tests look
// for them), the reaper queue and a reaper thread, the scheduler on a background host thread, and
// a way to run a test body on a kernel task.

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include "core/log.h"
#include "core/thread.h"
#include "log_capture.h"
#include "vesk_host_kernel.h"

namespace firmware_env {

inline int32_t reaper_body(void*) {
    vesk_thread_scrub();
}

// Log and reaper queue only: the scheduler is not started.
inline void init_core() {
    static std::once_flag once;
    std::call_once(once, [] {
        log_crash_to_stderr();
        vesk_log_set_level(VeskLogLevelDebug);
        vesk_thread_init();
    });
}

// Everything, scheduler included; idempotent.
inline void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        init_core();
        vesk_host_kernel_start_background();
        VeskThread* reaper = vesk_thread_alloc_ex("Reaper", 4096, reaper_body, nullptr);
        vesk_thread_start(reaper);
    });
}

// Runs fn to completion on a fresh kernel task (priority Normal, no VeskThread); on a host
// thread. Returns once the kernel has reaped the task, so its memory can go.
inline void run_in_task(const std::function<void()>& fn, uint32_t stack_bytes = 64 * 1024) {
    static_assert(VeskThreadPriorityNormal == 16, "the priority of vesk_host_run_as_task");
    vesk_host_run_as_task([](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
                          const_cast<std::function<void()>*>(&fn), stack_bytes);
}

// Runs fn to completion on a new VeskThread and frees it; on a kernel task.
inline void join_new_thread(const std::function<void()>& fn, uint32_t stack_bytes = 16 * 1024) {
    VeskThread* thread = vesk_thread_alloc_ex(
        "TestThread", stack_bytes,
        [](void* context) -> int32_t {
            (*static_cast<const std::function<void()>*>(context))();
            return 0;
        },
        const_cast<std::function<void()>*>(&fn));
    vesk_thread_start(thread);
    vesk_thread_join(thread);
    vesk_thread_free(thread);
}

// Runs fn to completion on a new VeskThread; on a host thread.
inline void run_in_thread(const std::function<void()>& fn, uint32_t stack_bytes = 16 * 1024) {
    run_in_task([&] { join_new_thread(fn, stack_bytes); });
}

// Polls cond on the calling host thread for up to a generous wall-clock limit.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Names parameterised cases after their `name` member.
struct CaseName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& param_info) const {
        return param_info.param.name;
    }
};

// Records the log while in scope, one entry per handler call.
class LogCapture : public ::LogCapture {
  public:
    LogCapture() { vesk_log_add_handler(handler()); }
    ~LogCapture() { vesk_log_remove_handler(handler()); }

    std::vector<std::string> pieces() { return calls(); }
};

}  // namespace firmware_env
