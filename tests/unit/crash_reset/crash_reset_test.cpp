// A board whose crash hook asks for a reset (this board's halts; see the crash tests).
#include <gtest/gtest.h>

#include <cstring>

#include "core/check.h"
#include "log_capture.h"
#include "vesk_cpu.h"

bool vesk_crash_handler(bool dap_debug) {
    return !dap_debug;
}

namespace {

TEST(CrashResetDeathTest, ResetPathEndsTheReportAndResets) {
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            static char message_in_ram[16];
            strcpy(message_in_ram, "built in RAM");
            vesk_crash(message_in_ram);
        },
        testing::ExitedWithCode(VESK_CPU_RESET_EXIT_STATUS),
        crash_head_pattern("main", "built in RAM") + ".*" + regex_quote("\r\n\t heap watermark: ") +
            "[0-9]+" + regex_quote("\r\n\n\r\nRebooting system.\r\n\033[0m\r\n") + "$");
}

}  // namespace
