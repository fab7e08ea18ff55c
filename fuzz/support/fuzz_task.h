// Runs each fuzz input on one kernel task that lives for the whole run: starting a task per
// input would cost more than the input. Firmware code that must run on a thread gets one.
#pragma once

#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "vesk_host_kernel.h"

namespace fuzz_task {

struct Handover {
    std::mutex mutex;
    std::condition_variable wake;
    void (*run)(const uint8_t* data, size_t size) = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false;
    bool done = false;
};

// Never destroyed: the task still waits on it while the process exits.
inline Handover* handover;

inline void worker(void*) {
    Handover& h = *handover;
    for (;;) {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.wake.wait(lock, [&] { return h.pending; });
        lock.unlock();
        h.run(h.data, h.size);
        lock.lock();
        h.pending = false;
        h.done = true;
        h.wake.notify_all();
    }
}

// Only crash reports reach stderr: warnings for odd inputs would drown the fuzzer's output.
inline bool crashing;
inline void stderr_crash_handler(const uint8_t* data, size_t size, void*) {
    if (!crashing && memmem(data, size, "[CRASH]", 7) != nullptr) {
        crashing = true;
    }
    if (crashing) {
        fwrite(data, 1, size, stderr);
    }
}

inline void log_crashes_only() {
    vesk_log_init();
    vesk_log_set_level(VeskLogLevelDebug);
    vesk_log_add_handler(VeskLogHandler{stderr_crash_handler, nullptr});
}

// Starts the kernel and the task; from LLVMFuzzerInitialize, after the firmware's own set-up.
inline void start(void (*run)(const uint8_t* data, size_t size)) {
    vesk_host_kernel_start_background();
    handover = new Handover;
    handover->run = run;
    std::thread([] { vesk_host_run_as_task(worker, nullptr, 256 * 1024); }).detach();
}

// Runs the input on the task and returns when it is done.
inline void run(const uint8_t* data, size_t size) {
    Handover& h = *handover;
    std::unique_lock<std::mutex> lock(h.mutex);
    h.data = data;
    h.size = size;
    h.done = false;
    h.pending = true;
    h.wake.notify_all();
    h.wake.wait(lock, [&] { return h.done; });
}

}  // namespace fuzz_task
