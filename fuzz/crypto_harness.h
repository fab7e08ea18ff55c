// What the crypto fuzz targets share: the firmware's kernel with one task that runs every input,
// the simulated network processor and its flash, and the NVM store (the key store's access mode)
// behind a Wi-Fi record of the harness's own, in a state directory removed at exit.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "applications/services/nvm/nvm.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "vesk_chip_control.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/random.h"
#include "vesk_host_kernel.h"

#define EXPECT(condition)     \
    do {                      \
        if (!(condition)) {   \
            __builtin_trap(); \
        }                     \
    } while (0)

namespace crypto_fuzz {

// Only crash reports reach stderr: error lines for odd input would drown the fuzzer's output.
inline void stderr_crash_handler(const uint8_t* data, size_t size, void*) {
    static bool crashing = false;
    if (!crashing && memmem(data, size, "[CRASH]", 7) != nullptr) {
        crashing = true;
    }
    if (crashing) {
        fwrite(data, 1, size, stderr);
    }
}

// One kernel task runs every input: starting a task per input would cost more than the input.
// Never destroyed: the task still waits on it while the process exits.
struct Handover {
    std::mutex mutex;
    std::condition_variable wake;
    const std::function<void()>* pending = nullptr;
    bool done = false;
};

inline Handover& handover() {
    static Handover* h = new Handover;
    return *h;
}

// The task allocates from the host heap: the firmware heap's 8-byte blocks fall short of the
// 16-byte alignment that clang's operator new promises the record registry's objects.
inline void worker(void*) {
    vesk_host_heap_enter();
    Handover& h = handover();
    for (;;) {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.wake.wait(lock, [&] { return h.pending != nullptr; });
        const std::function<void()>* fn = h.pending;
        lock.unlock();
        (*fn)();
        lock.lock();
        h.pending = nullptr;
        h.done = true;
        h.wake.notify_all();
    }
}

// Runs fn on the harness's task and waits for it.
inline void run(const std::function<void()>& fn) {
    Handover& h = handover();
    std::unique_lock<std::mutex> lock(h.mutex);
    h.done = false;
    h.pending = &fn;
    h.wake.notify_all();
    h.wake.wait(lock, [&] { return h.done; });
}

inline std::string& state_dir() {
    static std::string* dir = new std::string;
    return *dir;
}

inline void remove_state_dir() {
    std::error_code error;
    std::filesystem::remove_all(state_dir(), error);
}

inline void init() {
    std::string dir = (std::filesystem::temp_directory_path() / "crypto-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        abort();
    }
    state_dir() = dir;
    atexit(remove_state_dir);
    vesk_chip_state_set_dir(dir.c_str());
    vesk_log_init();
    vesk_log_set_level(VeskLogLevelDebug);
    vesk_log_add_handler(VeskLogHandler{stderr_crash_handler, nullptr});
    vesk_thread_init();
    vesk_record_init();
    vesk_hal_clock_init_early();
    vesk_host_kernel_start_background();
    std::thread([] { vesk_host_run_as_task(worker, nullptr, 256 * 1024); }).detach();
    run([] {
        vesk_hal_random_init();
        // Only opened and closed by the store: any object serves.
        static int wifi_stand_in;
        vesk_record_create("wifi", &wifi_stand_in);
        nvm_on_system_start();
    });
}

}  // namespace crypto_fuzz
