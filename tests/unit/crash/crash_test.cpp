/*
 * Crashes the simulated firmware on purpose in child processes and checks both the exit status and
 * the text on stderr. The expected text is a regular expression that small helpers put together
 * from quoted literal parts and open number fields. Two tests match a complete report, one from a
 * task and one from an interrupt; the table-driven ones match only its head for each crash source.
 * A child whose report is checked connects the log to stderr before it crashes, as the pattern
 * would otherwise have nothing to match.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <cassert>
#include <csignal>
#include <cstdlib>
#include <string>

#include "core/check.h"
#include "log_capture.h"
#include "vesk_cpu.h"
#include "vesk_host_kernel.h"

namespace {

constexpr int HALTED = VESK_CPU_HALT_EXIT_STATUS;

// pattern matched from the start of the output.
std::string anchored(const std::string& pattern) {
    // EXPECT_EXIT searches for its pattern anywhere in the output; the ^ turns stray text in front
    // of the report into a failure.
    std::string from_start = "^";
    from_start += pattern;
    return from_start;
}

// The register lines with any values, r0 as given.
std::string registers_pattern(const std::string& r0) {
    // The lines join without gaps, so a missing, extra or reordered register fails the match. r0
    // is inserted unquoted and may itself be an expression.
    std::string pattern = regex_quote("\r\n\tr0 : ") + r0;
    for (int i = 1; i < 12; i++) {
        pattern += regex_quote("\r\n\tr" + std::to_string(i) + " : ") + "[0-9a-f]+";
    }
    return pattern + regex_quote("\r\n\tlr : ") + "[0-9a-f]+";
}

std::string heap_and_halt_pattern() {
    // Only the total is fixed; free and watermark depend on the run, so any digits match. The
    // closing $ requires the halt message to be the last thing printed.
    return regex_quote("\r\n\t     heap total: 205172\r\n\t      heap free: ") + "[0-9]+" +
           regex_quote("\r\n\t heap watermark: ") + "[0-9]+" +
           regex_quote("\r\n\n\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n") +
           "$";
}

void wifi_srv(void*) {
    vesk_check(false);
}

TEST(CrashDeathTest, FailedCheckInAThreadPrintsTheWholeReport) {
    // The message marker 2 is the first argument, so it shows in r0.
    const std::string report = regex_quote("\r\n\033[0;31m[CRASH][WifiSrv] vesk_check failed") +
                               registers_pattern("2") + regex_quote("\r\n\tstack watermark: ") +
                               "[0-9]+" + heap_and_halt_pattern();
    // The control block and stack are static because xTaskCreateStatic goes on using the memory it
    // is given. The check fails on the task's thread, so this one sleeps in pause(); if the
    // statement simply ended, the death test would fail.
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            vesk_host_kernel_start_background();
            static StaticTask_t tcb;
            static StackType_t stack[1024];
            xTaskCreateStatic(wifi_srv, "WifiSrv", 1024, nullptr, 16, stack, &tcb);
            pause();
        },
        testing::ExitedWithCode(HALTED), anchored(report));
}

TEST(CrashDeathTest, CrashInAnInterruptNamesTheExceptionAndHasNoStackLine) {
    const std::string report = regex_quote("\r\n\033[0;31m[CRASH][ISR 17] vesk_assert failed") +
                               registers_pattern("1") + heap_and_halt_pattern();
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            vesk_cpu_irq_set_handler(1, [] { vesk_assert(1 + 1 == 3); });
            vesk_cpu_irq_enable(1);
            vesk_cpu_irq_set_pending(1);
            pause();
        },
        testing::ExitedWithCode(HALTED), anchored(report));
}

// run is a plain function pointer: lambdas in the table cannot capture, and functions without
// parameters, such as vesk_crash_nmi, can be listed directly.
struct MessageCase {
    const char* name;
    void (*run)();
    const char* message;
};

TEST(CrashDeathTest, MessagesOfEveryCrashSource) {
    // The memory fault arguments are whether the address is valid, the address, and whether
    // stacking failed. Valid 0x24 is reported as a null pointer and valid 0x100000 as an MPU
    // fault; with an invalid address the 0 is ignored and the stacking flag picks the message.
    const MessageCase cases[] = {
        {"vesk_crash without message", [] { vesk_crash(nullptr); }, "Fatal Error"},
        {"vesk_crash with a text", [] { vesk_crash("Kernel is Dead"); }, "Kernel is Dead"},
        {"vesk_assert", [] { vesk_assert(false); }, "vesk_assert failed"},
        {"kernel assertion", [] { configASSERT(0); }, "FreeRTOS Assert"},
        {"abort in firmware",
         [] {
             // Marks the thread as firmware first; without this, abort stays the C library's and
             // the child dies of SIGABRT, as HostCodeKeepsTheCLibraryAbort shows.
             vesk_host_enter_firmware_context();
             abort();
         },
         "AbortHandler"},
#ifndef NDEBUG
        {"assert in firmware",
         [] {
             vesk_host_enter_firmware_context();
             const int four = 4;
             // The text of the failed expression becomes the crash message. Under NDEBUG assert
             // expands to nothing, so this case is left out there.
             assert(four == 5);
         },
         "four == 5"},
#endif
        {"NMI", vesk_crash_nmi, "NMIHandler"},
        {"hard fault", vesk_crash_hard_fault, "HardFault"},
        {"memory fault near 0", [] { vesk_crash_mem_manage_fault(true, 0x24, false); },
         "NULL pointer dereference"},
        {"memory fault high", [] { vesk_crash_mem_manage_fault(true, 0x100000, false); },
         "MPU fault, possibly stack overflow"},
        {"memory fault stacking", [] { vesk_crash_mem_manage_fault(false, 0, true); },
         "MemManage fault, possibly stack overflow"},
        {"memory fault other", [] { vesk_crash_mem_manage_fault(false, 0, false); }, "MemManage"},
    };
    for (const MessageCase& c : cases) {
        // All rows share one assertion, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                c.run();
            },
            testing::ExitedWithCode(HALTED), crash_head_pattern("main", c.message));
    }
}

TEST(CrashDeathTest, HostCodeKeepsTheCLibraryAbort) {
    // No firmware context was entered, so the child must end by the signal and not with the halt
    // status.
    EXPECT_EXIT(abort(), testing::KilledBySignal(SIGABRT), "");
}

// printed is literal text; it is quoted when the pattern is built and must stand directly before
// the crash head.
struct FaultCase {
    const char* name;
    void (*run)();
    const char* printed;  // before the crash report
    const char* message;
};

TEST(CrashDeathTest, BusAndUsageFaultsPrintTheirCauses) {
    const FaultCase cases[] = {
        {"bus fault at 0",
         [] {
             // Zero initialisation leaves fault_address at 0, and the address is marked valid, so
             // both the address and the null pointer line are expected.
             VeskCrashBusFault fault{};
             fault.stacking = true;
             fault.precise = true;
             fault.address_valid = true;
             vesk_crash_bus_fault(&fault);
         },
         "\r\n\033[0;31mBus fault:\r\n - stacking for exception entry\r\n - precise data "
         "access\r\n -- at 0x0\r\n -- NULL pointer dereference\033[0m\r\n",
         "BusFault"},
        {"bus fault, every cause, address invalid",
         [] {
             // The first six flags are the causes; the seventh, address_valid, is false, so 0x1234
             // must not appear in the output.
             const VeskCrashBusFault fault{true, true, true, true, true, true, false, 0x1234};
             vesk_crash_bus_fault(&fault);
         },
         "\r\n\033[0;31mBus fault:\r\n - lazy stacking for exception entry\r\n - stacking for "
         "exception entry\r\n - unstacking for exception return\r\n - imprecise data access\r\n"
         " - precise data access\r\n - instruction\r\n\033[0m\r\n",
         "BusFault"},
        {"bus fault at an address",
         [] {
             VeskCrashBusFault fault{};
             fault.imprecise = true;
             fault.address_valid = true;
             // Printed in lower case as 0x2000abcd, and without the null pointer line that address
             // 0 gets.
             fault.fault_address = 0x2000ABCD;
             vesk_crash_bus_fault(&fault);
         },
         "\r\n\033[0;31mBus fault:\r\n - imprecise data access\r\n -- at 0x2000abcd\r\n"
         "\033[0m\r\n",
         "BusFault"},
        {"usage fault, every cause",
         [] {
             const VeskCrashUsageFault fault{true, true, true, true, true, true};
             vesk_crash_usage_fault(&fault);
         },
         "\r\n\033[0;31mUsage fault\r\n - division by zero\r\n - unaligned access\r\n - no "
         "coprocessor\r\n - invalid PC\r\n - invalid state\r\n - undefined instruction\r\n"
         "possible stack overflow\r\n\033[0m",
         "UsageFault"},
        {"usage fault, no cause",
         [] {
             // The stack overflow hint does not depend on a cause: it is expected even with every
             // flag false.
             const VeskCrashUsageFault fault{};
             vesk_crash_usage_fault(&fault);
         },
         "\r\n\033[0;31mUsage fault\r\npossible stack overflow\r\n\033[0m", "UsageFault"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                c.run();
            },
            testing::ExitedWithCode(HALTED),
            anchored(regex_quote(c.printed) + crash_head_pattern("main", c.message)));
    }
}

// A handler that crashes while the report is being printed ends the system at once instead of
// reporting again and again.
TEST(CrashDeathTest, CrashDuringTheReportHalts) {
    // The first piece of the report goes to the newer handler, which prints it, and then to the
    // older one, whose check fails. The pattern ends right after [CRASH], so the rest of the
    // report or a second one would break the match, and the status must still be that of a halt.
    // The handlers are added by hand because their order matters here.
    EXPECT_EXIT(
        {
            test_log_init_once();
            vesk_log_add_handler(
                {[](const uint8_t*, size_t, void*) { vesk_check(false); }, nullptr});
            vesk_log_add_handler({log_to_stderr, nullptr});  // newer: sees the banner first
            vesk_crash("first");
        },
        testing::ExitedWithCode(HALTED), anchored(regex_quote("\r\n\033[0;31m[CRASH]") + "$"));
}

}  // namespace
