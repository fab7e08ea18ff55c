// The NVM service as at boot, for tests of what stores through it: the simulated flash store in a
// fresh state directory (removed at exit), the start hook behind a stand-in for record "wifi",
// and the record "nvm" it publishes. Once per process; on a host thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "applications/services/nvm/nvm.h"
#include "core/record.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_chip_control.h"
#include "vesk_hal/random.h"

namespace nvm_test_service {

inline int32_t hook_body(void*) {
    nvm_on_system_start();
    return 0;
}

// The started service's record; name_prefix names the state directory.
inline Nvm* start_once(const char* name_prefix) {
    static Nvm* nvm = nullptr;
    static std::string state_dir;
    static const bool done = [name_prefix] {
        firmware_env::start();
        vesk_record_init();
        vesk_hal_random_init();
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(name_prefix) + "-XXXXXX"))
                .string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        state_dir = pattern;
        atexit([] {
            std::error_code error;
            std::filesystem::remove_all(state_dir, error);
        });
        vesk_chip_state_set_dir(state_dir.c_str());
        firmware_env::run_in_task([] {
            static int wifi_stand_in;
            VeskThread* hook = vesk_thread_alloc_ex("Hook thread", 2560, hook_body, nullptr);
            vesk_thread_start(hook);
            vesk_record_create("wifi", &wifi_stand_in);
            vesk_thread_join(hook);
            vesk_thread_free(hook);
            nvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
        });
        return true;
    }();
    (void)done;
    return nvm;
}

}  // namespace nvm_test_service
