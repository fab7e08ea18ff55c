// Peripheral interrupt registration, dispatch and its time counter, and the crash-report names.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/check.h"
#include "hal_test_support.h"
#include "vesk_cpu.h"
#include "vesk_hal/interrupt.h"

namespace {

// Shared between the handler and the test body: the handler writes it while the test polls it,
// hence the atomics. It lives on the test's stack, so the handler must be removed before it goes
// out of scope.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> in_isr{false};
};

// Long enough to register on the cycle counter.
void busy_isr(void* context) {
    auto* seen = static_cast<Seen*>(context);
    // IPSR holds the number of the active exception and reads 0 in thread mode, so nonzero proves
    // the call came through the interrupt path.
    seen->in_isr = vesk_cpu_get_ipsr() != 0;
    const uint32_t start = vesk_cpu_cycle_counter();
    // Unsigned subtraction keeps the elapsed count right even if the counter wraps between the two
    // reads.
    while (vesk_cpu_cycle_counter() - start < 180000) {  // 1 ms
    }
    // Counted last, so a test that sees calls reach 1 can also rely on in_isr being set.
    seen->calls++;
}

TEST(Interrupt, RegisteredHandlerRunsWithItsContextAndItsTimeIsCounted) {
    hal_board_init_once();
    Seen seen;
    // The total is cumulative across handlers, so the test compares a difference and not an
    // absolute value.
    const uint32_t before = vesk_hal_interrupt_get_time_in_isr_total();
    vesk_hal_interrupt_set_isr(VeskHalInterruptIdTimer2, busy_isr, &seen);
    vesk_cpu_irq_set_pending(vesk_hal_interrupt_irqn(VeskHalInterruptIdTimer2));
    ASSERT_TRUE(eventually([&] { return seen.calls == 1; }));
    EXPECT_TRUE(seen.in_isr);
    // A lower bound, because the handler spins for at least 180000 cycles and the time around the
    // loop may be counted too.
    EXPECT_GE(vesk_hal_interrupt_get_time_in_isr_total() - before, 180000u);

    // Removing it disables the line; registering again drops what was raised meanwhile.
    vesk_hal_interrupt_set_isr(VeskHalInterruptIdTimer2, nullptr, nullptr);
    vesk_cpu_irq_set_pending(vesk_hal_interrupt_irqn(VeskHalInterruptIdTimer2));
    // That nothing happens cannot be polled for, so the test gives a stray interrupt 20 ms to show
    // itself.
    usleep(20000);
    EXPECT_EQ(seen.calls, 1);
    // A second object keeps the two registrations apart: a late call with the old context would
    // not be mistaken for a new one.
    Seen again;
    vesk_hal_interrupt_set_isr_ex(VeskHalInterruptIdTimer2, VeskHalInterruptPriorityKamiSama,
                                  busy_isr, &again);
    usleep(20000);
    EXPECT_EQ(again.calls, 0);
    // A fresh raise must get through, which shows that the zero above came from the dropped
    // request and not from a line left disabled.
    vesk_cpu_irq_set_pending(vesk_hal_interrupt_irqn(VeskHalInterruptIdTimer2));
    EXPECT_TRUE(eventually([&] { return again.calls == 1; }));
    // Frees the id for a later registration, since a second handler on an occupied id is a failed
    // check, and ends the use of the local context.
    vesk_hal_interrupt_set_isr(VeskHalInterruptIdTimer2, nullptr, nullptr);
}

TEST(Interrupt, IdsMapToTheirLines) {
    EXPECT_EQ(vesk_hal_interrupt_irqn(VeskHalInterruptIdTimer0), 2);
    EXPECT_EQ(vesk_hal_interrupt_irqn(VeskHalInterruptIdTimer3), 5);
    EXPECT_EQ(vesk_hal_interrupt_irqn(VeskHalInterruptIdQEI), 49);
}

// The exception number is the one IPSR reports: system exceptions come first and peripheral line n
// is 16 + n.
struct NameCase {
    uint32_t exception;
    const char* name;  // null: unnamed
};

TEST(Interrupt, NamesFollowTheVectorTable) {
    const NameCase cases[] = {
        {0, nullptr},
        {1, nullptr},
        {2, "NMI"},
        {3, "HardFault"},
        {4, "MemMgmt"},
        {6, "UsageFault"},
        {7, nullptr},
        {11, "SVC"},
        {13, nullptr},
        {14, "PendSV"},
        {15, "SysTick"},
        {16, nullptr},
        {16 + 2, "TIMER0"},
        {16 + 9, nullptr},
        {16 + 12, "ULPSS_UART"},
        {16 + 18, "ULP_EGPIO_PIN"},
        {16 + 21, "NPSS_TO_MCU_GPIO_INTR"},
        {16 + 22, nullptr},
        {16 + 33, "UDMA0"},
        {16 + 38, "USART0"},
        {16 + 39, "UART1"},
        {16 + 49, "QEI"},
        {16 + 52, "EGPIO_PIN_0"},
        {16 + 59, "EGPIO_PIN_7"},
        {16 + 69, "PLL_CLOCK"},
        {16 + 74, "TASS_P2P"},
        {16 + 75, nullptr},
        {0xFFFFFFFF, nullptr},
    };
    for (const NameCase& c : cases) {
        const char* name = vesk_hal_interrupt_get_name(c.exception);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.exception;
        } else {
            // Ends the test at the first missing name, before the string comparison.
            ASSERT_NE(name, nullptr) << c.exception;
            EXPECT_STREQ(name, c.name) << c.exception;
        }
    }
}

void noop_isr(void*) {}

// The priority is a plain int so that the table can hold values the enum does not name.
struct PriorityCase {
    const char* name;
    int priority;
    bool accepted;
};

// Found by GoogleTest through argument lookup, so a failure prints the case name and not the raw
// bytes of the struct.
void PrintTo(const PriorityCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptPriorityDeathTest : public testing::TestWithParam<PriorityCase> {};

TEST_P(InterruptPriorityDeathTest, OnlyMinus3To3And6AreAccepted) {
    const auto priority = static_cast<VeskHalInterruptPriority>(GetParam().priority);
    if (GetParam().accepted) {
        vesk_hal_interrupt_set_isr_ex(VeskHalInterruptIdTimer1, priority, noop_isr, nullptr);
        // Accepted cases share this process and this id, so each must leave the id free for the
        // next.
        vesk_hal_interrupt_set_isr(VeskHalInterruptIdTimer1, nullptr, nullptr);
        return;
    }
    // The statement runs in a child process, so the halt and the registration do not reach the
    // other tests.
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            vesk_hal_interrupt_set_isr_ex(VeskHalInterruptIdTimer1, priority, noop_isr, nullptr);
        },
        testing::ExitedWithCode(HALTED), crash_head_pattern("main", "vesk_check failed"));
}

// Values sit on both sides of each edge: -4 and -3, 3 and 4, then 5, 6 and 7 around the single
// accepted value above the normal range.
INSTANTIATE_TEST_SUITE_P(
    Priorities, InterruptPriorityDeathTest,
    testing::Values(PriorityCase{"Minus4", -4, false}, PriorityCase{"Lowest", -3, true},
                    PriorityCase{"Normal", 0, true}, PriorityCase{"Highest", 3, true},
                    PriorityCase{"Four", 4, false}, PriorityCase{"Five", 5, false},
                    PriorityCase{"KamiSama", 6, true}, PriorityCase{"Seven", 7, false}),
    [](const testing::TestParamInfo<PriorityCase>& p) { return p.param.name; });

// Even the same handler with the same context is refused: an id has to be cleared with a null
// handler before it is set again.
TEST(InterruptDeathTest, SecondHandlerOnAnIdIsAFailedCheck) {
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            vesk_hal_interrupt_set_isr(VeskHalInterruptIdTimer0, noop_isr, nullptr);
            vesk_hal_interrupt_set_isr(VeskHalInterruptIdTimer0, noop_isr, nullptr);
        },
        testing::ExitedWithCode(HALTED), crash_head_pattern("main", "vesk_check failed"));
}

// The report head depends on where the crash happens: "main" in the tests above, the interrupt's
// name here. The pause keeps the child from running off the end of the statement before the
// interrupt is delivered.
TEST(InterruptDeathTest, CrashInARegisteredHandlerNamesItsInterrupt) {
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            vesk_hal_interrupt_set_isr(
                VeskHalInterruptIdTimer3, [](void*) { vesk_crash("timer fault"); }, nullptr);
            vesk_cpu_irq_set_pending(vesk_hal_interrupt_irqn(VeskHalInterruptIdTimer3));
            pause();
        },
        testing::ExitedWithCode(HALTED), crash_head_pattern("ISR TIMER3", "timer fault"));
}

}  // namespace
