// What the crypto fuzz targets share: the simulated network processor and its flash, and the NVM
// store (the key store's access mode) behind a Wi-Fi record of the harness's own, in a state
// directory removed at exit; every input on the one fuzz task (fuzz_task.h).
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "applications/services/nvm/nvm.h"
#include "core/record.h"
#include "core/thread.h"
#include "fuzz_expect.h"
#include "fuzz_task.h"
#include "vesk_chip_control.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/random.h"
#include "vesk_host_kernel.h"

namespace crypto_fuzz {

inline void (*target_setup)();
inline void (*target_run)(const uint8_t* data, size_t size);
inline std::string* state_dir;

inline void remove_state_dir() {
    std::error_code error;
    std::filesystem::remove_all(*state_dir, error);
}

// On the fuzz task, from the host heap: the firmware heap's 8-byte blocks fall short of the
// 16-byte alignment that clang's operator new promises the record registry's objects. A null
// input is the set-up.
inline void on_task(const uint8_t* data, size_t size) {
    vesk_host_heap_enter();
    if (data == nullptr) {
        vesk_hal_random_init();
        // Only opened and closed by the store: any object serves.
        static int wifi_stand_in;
        vesk_record_create("wifi", &wifi_stand_in);
        nvm_on_system_start();
        if (target_setup != nullptr) {
            target_setup();
        }
    } else {
        target_run(data, size);
    }
    vesk_host_heap_exit();
}

// From LLVMFuzzerInitialize: setup (or null) runs once on the task, then run for every input.
inline void init(void (*setup)(), void (*run)(const uint8_t* data, size_t size)) {
    std::string dir = (std::filesystem::temp_directory_path() / "crypto-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        abort();
    }
    state_dir = new std::string(dir);
    atexit(remove_state_dir);
    vesk_chip_state_set_dir(dir.c_str());
    target_setup = setup;
    target_run = run;
    fuzz_task::log_crashes_only();
    vesk_thread_init();
    vesk_record_init();
    vesk_hal_clock_init_early();
    fuzz_task::start(on_task);
    fuzz_task::run(nullptr, 0);
}

}  // namespace crypto_fuzz
