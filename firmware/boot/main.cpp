// Reset entry: runs on the reset stack with no kernel, and never comes back.

#include "boot/boot.h"
#include "core/check.h"
#include "core/log.h"
#include "core/thread.h"

namespace {

constexpr uint32_t INIT_STACK_SIZE = 1024;

}  // namespace

int main(void) {
    vesk_init();
    vesk_log_set_level(VeskLogLevelDebug);
    vesk_hal_init_early();

    // Made before the scheduler runs, so it carries the appid "driver".
    VeskThread* init = vesk_thread_alloc_ex("Init", INIT_STACK_SIZE, init_task, nullptr);
    vesk_thread_start(init);

    vesk_run();
    vesk_crash("Kernel is Dead");
}
