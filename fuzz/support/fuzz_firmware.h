// Runs fuzz inputs on firmware threads: the log (crash reports only, on stderr), the thread
// registry with a reaper for threads the code under test starts, and one kernel task that runs
// every input in turn (starting a task per input would cost more than most inputs).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "vesk_host_kernel.h"

#define FUZZ_EXPECT(condition) \
    do {                       \
        if (!(condition)) {    \
            __builtin_trap();  \
        }                      \
    } while (0)

namespace fuzz_firmware {

using InputBody = void (*)(const uint8_t* data, size_t size);

// Only crash reports reach stderr: warnings for odd input would drown the fuzzer's output.
inline void stderr_crash_handler(const uint8_t* data, size_t size, void*) {
    static bool crashing = false;
    if (!crashing && memmem(data, size, "[CRASH]", 7) != nullptr) {
        crashing = true;
    }
    if (crashing) {
        fwrite(data, 1, size, stderr);
    }
}

// Never destroyed: the task still waits on it while the process exits.
struct Handover {
    std::mutex mutex;
    std::condition_variable wake;
    InputBody body = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false;
};

inline Handover* handover = nullptr;

inline void worker(void*) {
    Handover& h = *handover;
    for (;;) {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.wake.wait(lock, [&] { return h.pending; });
        lock.unlock();
        h.body(h.data, h.size);
        lock.lock();
        h.pending = false;
        h.wake.notify_all();
    }
}

inline int32_t reaper(void*) {
    vesk_thread_scrub();
}

// From LLVMFuzzerInitialize.
inline void start(InputBody body, uint32_t stack_bytes = 256 * 1024) {
    vesk_log_init();
    vesk_log_set_level(VeskLogLevelDebug);
    vesk_log_add_handler(VeskLogHandler{stderr_crash_handler, nullptr});
    vesk_thread_init();
    vesk_host_kernel_start_background();
    VeskThread* scrubber = vesk_thread_alloc_ex("Reaper", 4096, reaper, nullptr);
    vesk_thread_start(scrubber);
    handover = new Handover;
    handover->body = body;
    std::thread([stack_bytes] { vesk_host_run_as_task(worker, nullptr, stack_bytes); }).detach();
}

// From LLVMFuzzerTestOneInput: runs the body on the task and waits for it.
inline void run(const uint8_t* data, size_t size) {
    Handover& h = *handover;
    std::unique_lock<std::mutex> lock(h.mutex);
    h.data = data;
    h.size = size;
    h.pending = true;
    h.wake.notify_all();
    h.wake.wait(lock, [&] { return !h.pending; });
}

}  // namespace fuzz_firmware

// The libFuzzer entry points of a target whose inputs body runs.
#define FUZZ_FIRMWARE_TARGET(body)                                            \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
        fuzz_firmware::start(body);                                           \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        fuzz_firmware::run(data, size);                                       \
        return 0;                                                             \
    }
