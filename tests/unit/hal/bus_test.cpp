// Clock gates: each has one owner.
#include <gtest/gtest.h>

#include "hal_test_support.h"
#include "vesk_chip_clock.h"
#include "vesk_hal/bus.h"

namespace {

TEST(Bus, GateFollowsItsOwner) {
    vesk_hal_bus_enable(VeskHalBusHWRNG_PCLK);
    EXPECT_TRUE(vesk_hal_bus_is_enabled(VeskHalBusHWRNG_PCLK));
    // Reads the gate on the chip side too, so the test does not rely on the bus layer's own answer
    // alone.
    EXPECT_TRUE(vesk_chip_clock_gate_get(VESK_CHIP_GATE_HWRNG));
    vesk_hal_bus_disable(VeskHalBusHWRNG_PCLK);
    EXPECT_FALSE(vesk_chip_clock_gate_get(VESK_CHIP_GATE_HWRNG));
}

TEST(Bus, IdsWithoutAGateDoNothing) {
    const auto no_gate = static_cast<VeskHalBus>(106);
    vesk_hal_bus_enable(no_gate);
    // Enabling twice is accepted here because there is no gate to own. On a bus with a gate the
    // same sequence is a failed check, as the EnableTwice case shows.
    vesk_hal_bus_enable(no_gate);
    vesk_hal_bus_disable(no_gate);
    EXPECT_FALSE(vesk_hal_bus_is_enabled(no_gate));
}

struct Misuse {
    const char* name;
    void (*run)();
};

void PrintTo(const Misuse& m, std::ostream* os) {
    *os << m.name;
}

class BusDeathTest : public testing::TestWithParam<Misuse> {};

TEST_P(BusDeathTest, IsAFailedCheck) {
    // The misuse runs in a child process, so a gate it leaves enabled cannot affect other tests.
    // Crash logging is set up first because the pattern is matched against the child's stderr.
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            GetParam().run();
        },
        testing::ExitedWithCode(HALTED), crash_head_pattern("main", "vesk_check failed"));
}

INSTANTIATE_TEST_SUITE_P(
    Bus, BusDeathTest,
    testing::Values(Misuse{"EnableTwice",
                           [] {
                               // This first enable is valid and takes the gate; the second one has
                               // to fail.
                               vesk_hal_bus_enable(VeskHalBusQE_PCLK);
                               vesk_hal_bus_enable(VeskHalBusQE_PCLK);
                           }},
                    Misuse{"DisableWhileOff", [] { vesk_hal_bus_disable(VeskHalBusMCPWM_PCLK); }},
                    Misuse{"IdAbove106", [] { vesk_hal_bus_enable(VeskHalBusMax); }}),
    [](const testing::TestParamInfo<Misuse>& p) { return p.param.name; });

}  // namespace
