// Pins, pin interrupts and their dispatch, on the board's input pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include "hal_test_support.h"
#include "vesk_chip_control.h"
#include "vesk_chip_gpio.h"
#include "vesk_cpu.h"
#include "vesk_hal/gpio.h"
#include "vesk_hal/resources.h"

namespace {

class Gpio : public testing::Test {
  protected:
    void SetUp() override { hal_board_init_once(); }
};

TEST_F(Gpio, InputPinsReadActiveLow) {
    // Released buttons and unselected positions read high; the switch starts at Off.
    for (const InputPin& input : input_pins) {
        // The comparison yields the expected level: false for the Off position, which is selected
        // and so reads low, and true for every other input.
        EXPECT_EQ(vesk_hal_gpio_read(input.gpio), input.gpio != &gpio_sw_off) << input.name;
    }
    vesk_chip_button_set(VeskChipButtonBack, true);
    EXPECT_FALSE(vesk_hal_gpio_read(&gpio_sw_back));
    vesk_chip_button_set(VeskChipButtonBack, false);
    EXPECT_TRUE(vesk_hal_gpio_read(&gpio_sw_back));
}

TEST_F(Gpio, SparePinsArePulledUp) {
    for (const GpioPin* pin : unused_pins) {
        EXPECT_TRUE(vesk_hal_gpio_read(pin)) << "HP " << int{pin->pin};
    }
}

struct Counter {
    // Atomic because the callbacks increment it from pin interrupts while the test polls it.
    std::atomic<int> calls{0};
};

void count(void* context) {
    static_cast<Counter*>(context)->calls++;
}

TEST_F(Gpio, CallbacksRunOnTheirEdgesInEveryBank) {
    Counter busy;    // HP, falling edges
    Counter status;  // ULP, both edges
    Counter ok;      // UULP, rising edges
    vesk_hal_gpio_add_int_callback(&gpio_sw_busy, GpioConditionFall, count, &busy);
    vesk_hal_gpio_add_int_callback(&gpio_sw_status, GpioConditionRiseFall, count, &status);
    vesk_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionRise, count, &ok);

    // Each edge is seen before the next: edges in between would merge into one request.
    const auto expect = [&](int b, int s, int o) {
        // Compares exact totals, so a callback on an edge it was not registered for fails the test
        // just as a missing one does.
        EXPECT_TRUE(eventually([&] {
            return busy.calls == b && status.calls == s && ok.calls == o;
        })) << busy.calls
            << " " << status.calls << " " << ok.calls;
    };
    vesk_chip_switch_set(VeskChipSwitchBusy);  // Busy falls
    expect(1, 0, 0);
    // Busy also sees an edge here, but its callback is registered for falling edges only, so its
    // count stays at 1 while Status goes to 1.
    vesk_chip_switch_set(VeskChipSwitchStatus);  // Busy rises, Status falls
    expect(1, 1, 0);
    vesk_chip_switch_set(VeskChipSwitchOff);  // Status rises
    expect(1, 2, 0);
    // The press is a falling edge, which the Ok callback ignores. Only the release adds to its
    // count, so one press and release counts once.
    vesk_chip_button_set(VeskChipButtonOk, true);   // falls
    vesk_chip_button_set(VeskChipButtonOk, false);  // rises
    expect(1, 2, 1);
    vesk_chip_button_set(VeskChipButtonOk, true);
    vesk_chip_button_set(VeskChipButtonOk, false);
    expect(1, 2, 2);
    // Leaves 20 ms for any surplus callback to arrive, since the polling above stops as soon as
    // the totals match. The counts are then checked once more.
    usleep(20000);
    EXPECT_EQ(busy.calls, 1);
    EXPECT_EQ(status.calls, 2);
    EXPECT_EQ(ok.calls, 2);
}

TEST(GpioDeathTest, NinthHpCallbackIsAFatalStop) {
    EXPECT_EXIT(
        {
            hal_board_init_once();
            log_crash_to_stderr();
            static Counter counter;
            for (int i = 0; i < 9; i++) {
                // Registers a different pin each time: i from 0 to 7 fills the eight places, and i
                // = 8 triggers the stop. The counter is static, so the registered context stays
                // valid for as long as the child process lives.
                vesk_hal_gpio_add_int_callback(unused_pins[i], GpioConditionFall, count, &counter);
            }
        },
        testing::ExitedWithCode(HALTED),
        crash_head_pattern("main", "Maximum HP/ULP interrupt count exceeded"));
}

void misuse_uulp_pull() {
    vesk_hal_gpio_init(&gpio_sw_ok, GpioModeInput, GpioPullUp, GpioSpeedLow);
}
void misuse_null_pin() {
    vesk_hal_gpio_read(nullptr);
}
void misuse_null_callback() {
    // Pin and condition are the same valid pair the edge test uses, which leaves the null callback
    // as the only cause of failure.
    vesk_hal_gpio_add_int_callback(&gpio_sw_busy, GpioConditionFall, nullptr, nullptr);
}
void misuse_uulp_pin_4() {
    static constexpr GpioPin uulp_4 = {GpioTypeUulp, 4};
    // The callback is valid, so the pin number must be what is rejected. count would dereference
    // its null context, but the registration is expected to stop before it can ever be called.
    vesk_hal_gpio_add_int_callback(&uulp_4, GpioConditionFall, count, nullptr);
}
void misuse_hp_pin_routed_as_ulp() {
    vesk_hal_gpio_enable_ulp_on_hp(&gpio_ulp_uart_tx, 9);
}
void misuse_pin_outside_bank() {
    static constexpr GpioPin ulp_12 = {GpioTypeUlp, 12};
    vesk_hal_gpio_init_simple(&ulp_12, GpioModeInput);
}

struct Misuse {
    const char* name;
    void (*run)();
};

void PrintTo(const Misuse& m, std::ostream* os) {
    *os << m.name;
}

class GpioMisuseDeathTest : public testing::TestWithParam<Misuse> {};

TEST_P(GpioMisuseDeathTest, IsAFailedCheck) {
    // Board setup happens inside the child process, before the misuse, so a failed check can only
    // be credited to the call under test if setup itself succeeds. Crash output has to reach
    // stderr because that is where the pattern is looked for.
    EXPECT_EXIT(
        {
            hal_board_init_once();
            log_crash_to_stderr();
            GetParam().run();
        },
        testing::ExitedWithCode(HALTED), crash_head_pattern("main", "vesk_check failed"));
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioMisuseDeathTest,
                         testing::Values(Misuse{"PullOnUulpPin", misuse_uulp_pull},
                                         Misuse{"NullPin", misuse_null_pin},
                                         Misuse{"NullCallback", misuse_null_callback},
                                         Misuse{"UulpPin4", misuse_uulp_pin_4},
                                         Misuse{"HpPinAsUlp", misuse_hp_pin_routed_as_ulp},
                                         Misuse{"PinOutsideBank", misuse_pin_outside_bank}),
                         [](const testing::TestParamInfo<Misuse>& p) { return p.param.name; });

// Raises the interrupt by software, by enabling it and marking it pending, so no pin has to be set
// up. pause() keeps the child alive until the handler stops it. The expected head names the
// interrupt and not "main", which proves that the stop came from the handler.
TEST(GpioDeathTest, GroupInterruptIsNotImplemented) {
    EXPECT_EXIT(
        {
            hal_board_init_once();
            log_crash_to_stderr();
            vesk_cpu_irq_enable(VESK_CHIP_GPIO_HP_GROUP0_IRQN);
            vesk_cpu_irq_set_pending(VESK_CHIP_GPIO_HP_GROUP0_IRQN);
            pause();
        },
        testing::ExitedWithCode(HALTED),
        crash_head_pattern("ISR EGPIO_GROUP_0", "Not implemented"));
}

// Sets up the pin with chip-level calls, because adding a callback for UULP pin 4 through the HAL
// is itself a failed check. Its interrupt is configured before the pin is driven to 1, so that the
// change is noticed. The stop must then come from the interrupt handler, as the expected head
// shows.
TEST(GpioDeathTest, UulpPin4InterruptIsNotPresent) {
    EXPECT_EXIT(
        {
            hal_board_init_once();
            log_crash_to_stderr();
            // Nothing on this board uses the chip's fifth UULP pin; it fires only by fault.
            vesk_chip_gpio_pad_configure(VESK_CHIP_GPIO_BANK_UULP, 4, VESK_CHIP_GPIO_PULL_NONE,
                                         false, true);
            vesk_chip_gpio_uulp_int_configure(4, true, false);
            vesk_chip_pin_drive(VESK_CHIP_GPIO_BANK_UULP, 4, 1);
            pause();
        },
        testing::ExitedWithCode(HALTED),
        crash_head_pattern("ISR NPSS_TO_MCU_GPIO_INTR", "Not present"));
}

}  // namespace
