// The serial control service: port ownership and the log output that follows it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/check.h"
#include "core/log.h"
#include "hal_test_support.h"
#include "vesk_chip_control.h"
#include "vesk_chip_uart.h"
#include "vesk_hal/serial_control.h"
#include "vesk_host_kernel.h"

namespace {

// Stack size handed to the host kernel for each task that on_task starts.
constexpr uint32_t TASK_STACK = 64 * 1024;

// Runs fn on a fresh kernel task and waits for it.
template <typename F>
void on_task(F fn) {
    // A lambda without captures converts to the plain function pointer that the call takes, so fn
    // itself travels as the void* argument. That pointer leads into this stack frame, which is
    // sound only because the call returns after the task has ended.
    vesk_host_run_as_task([](void* f) { (*static_cast<F*>(f))(); }, &fn, TASK_STACK);
}

// The service runs once per process, as at boot; the log port is captured.
void control_init_once() {
    // The initialiser of a function-local static runs on the first call only, so all SerialControl
    // tests share one running service, and each must leave the port and the logging setup as it
    // found them. A second init would halt, as the InitTwice case shows.
    static const bool done = [] {
        hal_board_init_once();
        vesk_chip_uart_capture(VESK_CHIP_UART_ULP, true);
        on_task([] { vesk_hal_serial_control_init(); });
        return true;
    }();
    (void)done;
}

// Logs one line from a task and returns what the log port sent meanwhile.
std::string log_port_after(const char* message) {
    // Throws away whatever the port sent earlier, so that the result holds only what this message
    // caused.
    vesk_chip_uart_capture_take(VESK_CHIP_UART_ULP);
    // The message goes in as an argument of "%s", so a percent sign in it is printed and not read
    // as a format.
    on_task([message] { vesk_log_print_format(VeskLogLevelInfo, "Test", "%s", message); });
    return vesk_chip_uart_capture_take(VESK_CHIP_UART_ULP);
}

// Brings the service up before each test. The death tests below don't use this fixture: they set
// up their own state in the child process.
class SerialControl : public testing::Test {
  protected:
    void SetUp() override { control_init_once(); }
};

// Relies on the default logging setup that init leaves behind, which LoggingConfigMovesTheOutput
// puts back at its end.
TEST_F(SerialControl, LogGoesToTheUlpUartAt230400) {
    EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_ULP), 230400u);
    const std::string out = log_port_after("hello");
    // Searching for the tail of the line leaves open what comes before the level tag. The match
    // covers the colour reset and the line ending as well as the message.
    EXPECT_NE(out.find("[I][Test] \033[0mhello\r\n"), std::string::npos) << out;
    // An empty message is one call with nothing to write, not a zero-size write.
    EXPECT_NE(log_port_after("").find("[I][Test] \033[0m\r\n"), std::string::npos);
}

// An ASSERT inside the lambda leaves only the lambda, so the baud check after on_task still runs
// when the acquire has failed.
TEST_F(SerialControl, AcquiringAPortTwiceGivesNullTheSecondTime) {
    on_task([] {
        VeskHalSerialHandle* first = vesk_hal_serial_control_acquire(VeskHalSerialIdUart1);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->id, VeskHalSerialIdUart1);
        EXPECT_TRUE(first->in_use);
        EXPECT_TRUE(vesk_hal_serial_control_is_busy(VeskHalSerialIdUart1));
        // A port that is taken is an ordinary answer, null, and not a failed check; callers have
        // to test for it.
        EXPECT_EQ(vesk_hal_serial_control_acquire(VeskHalSerialIdUart1), nullptr);

        vesk_hal_serial_init(first, 115200);
        vesk_hal_serial_control_release(first);
        // The handle is read after its release, so the test counts on the object outliving the
        // ownership.
        EXPECT_FALSE(first->in_use);
        EXPECT_FALSE(vesk_hal_serial_control_is_busy(VeskHalSerialIdUart1));
    });
    // The port ran at 115200 a moment ago; a baud of 0 is how the simulated UART shows that
    // release closed it.
    EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_UART1), 0u) << "released ports are shut down";
}

TEST_F(SerialControl, APortNeverInitialisedIsReleasedWithoutDeinit) {
    on_task([] {
        VeskHalSerialHandle* handle = vesk_hal_serial_control_acquire(VeskHalSerialIdUart1);
        ASSERT_NE(handle, nullptr);
        // Acquiring gives ownership only. The port stays closed until vesk_hal_serial_init, so
        // release has to tell the two states apart.
        EXPECT_FALSE(vesk_hal_serial_is_init(handle));
        vesk_hal_serial_control_release(handle);
        EXPECT_FALSE(vesk_hal_serial_control_is_busy(VeskHalSerialIdUart1));
        // Still free to be taken and used.
        handle = vesk_hal_serial_control_acquire(VeskHalSerialIdUart1);
        ASSERT_NE(handle, nullptr);
        vesk_hal_serial_init(handle, 115200);
        EXPECT_TRUE(vesk_hal_serial_is_init(handle));
        vesk_hal_serial_control_release(handle);
    });
    EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_UART1), 0u);
}

// Ownership isn't tied to a task: the port is acquired on one task and released on another, with
// the handle carried over in a local of the test.
TEST_F(SerialControl, HoldingTheLogPortStopsTheLogAndReleasingRestoresIt) {
    VeskHalSerialHandle* ulp = nullptr;
    on_task([&ulp] { ulp = vesk_hal_serial_control_acquire(VeskHalSerialIdUlpuart); });
    ASSERT_NE(ulp, nullptr);
    EXPECT_EQ(log_port_after("while held"), "");

    // The holder leaves the port at 9600 on purpose. Release must bring back the logging baud of
    // 230400, or the log would go on at the holder's rate.
    on_task([ulp] {
        vesk_hal_serial_init(ulp, 9600);
        vesk_hal_serial_control_release(ulp);
    });
    EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_ULP), 230400u) << "at the configured baud";
    EXPECT_NE(log_port_after("back").find("back\r\n"), std::string::npos);
}

TEST_F(SerialControl, LoggingConfigMovesTheOutput) {
    on_task([] { vesk_hal_serial_control_set_logging_config(VeskHalSerialIdUlpuart, 4000000); });
    EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_ULP), 4000000u);

    // VeskHalSerialIdMax is accepted as "no log port": the output stops and the old port is
    // closed, which reads as baud 0.
    on_task([] { vesk_hal_serial_control_set_logging_config(VeskHalSerialIdMax, 230400); });
    EXPECT_EQ(log_port_after("nowhere"), "");
    EXPECT_EQ(vesk_chip_uart_baud(VESK_CHIP_UART_ULP), 0u);

    // Also restores the setup the other tests in this process expect.
    on_task([] { vesk_hal_serial_control_set_logging_config(VeskHalSerialIdUlpuart, 230400); });
    EXPECT_NE(log_port_after("again").find("again\r\n"), std::string::npos);
}

// EXPECT_EXIT runs its block in a child process, so the init and the halt in it don't touch the
// service of the other tests.
TEST(SerialControlDeathTest, CrashReportReachesTheLogPortBeforeTheHalt) {
    EXPECT_EXIT(
        {
            // The log port writes to standard output; the death test reads standard error.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            hal_board_init_once();
            vesk_log_remove_handler(VeskLogHandler{log_to_stderr, nullptr});
            on_task([] {
                // The handler that writes straight to standard error has been removed by now, so
                // the expected text has to come through the log port that this init opens.
                vesk_hal_serial_control_init();
                vesk_crash("through the UART");
            });
        },
        testing::ExitedWithCode(HALTED),
        regex_quote("[CRASH][") + "[^]]+" + regex_quote("] through the UART") + ".*" +
            regex_quote("System halted. Connect debugger for more info\r\n\033[0m\r\n") + "$");
}

// One wrong use of the service. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct Misuse {
    const char* name;
    void (*run)();
};

// googletest finds this overload by the argument's type and prints the name in place of the raw
// bytes.
void PrintTo(const Misuse& m, std::ostream* os) {
    *os << m.name;
}

class SerialControlMisuseDeathTest : public testing::TestWithParam<Misuse> {};

// googletest runs suites whose names end in DeathTest first, so AcquireBeforeInit starts while no
// test has brought the service up in the parent process.
TEST_P(SerialControlMisuseDeathTest, IsAFailedCheck) {
    EXPECT_EXIT(
        {
            hal_board_init_once();
            GetParam().run();
        },
        testing::ExitedWithCode(HALTED),
        regex_quote("\r\n\033[0;31m[CRASH][") + "[^]]+" + regex_quote("] vesk_check failed"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SerialControlMisuseDeathTest,
    testing::Values(
        Misuse{"AcquireBeforeInit",
               [] { on_task([] { vesk_hal_serial_control_acquire(VeskHalSerialIdUart1); }); }},
        Misuse{"InitTwice",
               [] {
                   on_task([] {
                       vesk_hal_serial_control_init();
                       vesk_hal_serial_control_init();
                   });
               }},
        Misuse{"LogBaudAbove4000000",
               [] {
                   on_task([] {
                       // One more than the 4000000 that LoggingConfigMovesTheOutput sets with
                       // success.
                       vesk_hal_serial_control_set_logging_config(VeskHalSerialIdUlpuart, 4000001);
                   });
               }},
        Misuse{"LogBaudBelow9600",
               [] {
                   on_task([] {
                       vesk_hal_serial_control_set_logging_config(VeskHalSerialIdUlpuart, 9599);
                   });
               }},
        Misuse{"LogPortAboveMax",
               [] {
                   on_task([] {
                       // C++ doesn't turn an integer into an enum by itself, hence the cast for a
                       // value beyond the ids. VeskHalSerialIdMax itself would be accepted, as "no
                       // log port".
                       vesk_hal_serial_control_set_logging_config(static_cast<VeskHalSerialId>(4),
                                                                  230400);
                   });
               }}),
    [](const testing::TestParamInfo<Misuse>& p) { return p.param.name; });

}  // namespace
