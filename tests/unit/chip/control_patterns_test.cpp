// Timed control requests: bouncing pins and a knob turned step by step, with the decoder events
// they raise. The test plays the decoder's driver itself.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vesk_chip_clock.h"
#include "vesk_chip_control.h"
#include "vesk_chip_control_socket.h"
#include "vesk_chip_gpio.h"
#include "vesk_chip_qei.h"

using nlohmann::json;

namespace {

// Calls the line handler directly, without a socket. An unparsable reply becomes a discarded JSON
// value instead of an exception.
json request(const json& r) {
    return json::parse(vesk_chip_control_handle_line(r.dump()), nullptr, false);
}

struct BadPattern {
    const char* name;
    json request;
};

void PrintTo(const BadPattern& c, std::ostream* os) {
    *os << c.name;
}

class ControlBadPattern : public testing::TestWithParam<BadPattern> {};

TEST_P(ControlBadPattern, IsRefusedAndPlaysNothing) {
    // The level is taken before and after the request, so a pattern that was refused only after
    // its first steps had been played could show up as a changed pin.
    const bool before = vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_UULP, 3);
    const json reply = request(GetParam().request);
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_NE(reply["error"].get<std::string>().find("pattern"), std::string::npos) << reply.dump();
    EXPECT_EQ(vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_UULP, 3), before);
}

// Uses the same bank and pin whose level the test above watches.
json pin_pattern(json pattern) {
    return {{"cmd", "pin"}, {"bank", "uulp"}, {"pin", 3}, {"pattern", pattern}};
}

// LevelTwo starts with a valid step, so the whole list has to be checked before anything is
// played. In TooLong the two holds add up to 40000 ms. UINT64_MAX would turn into -1 in a signed
// conversion, and -1 is an acceptable number of steps, so the range must be checked first.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlBadPattern,
    testing::Values(BadPattern{"Empty", pin_pattern(json::array())},
                    BadPattern{"NotAList", pin_pattern("0,1")},
                    BadPattern{"LevelTwo", pin_pattern({{0, 1}, {2, 1}})},
                    BadPattern{"NegativeHold", pin_pattern({{0, -1}})},
                    BadPattern{"MissingHold", pin_pattern({{0}})},
                    BadPattern{"TooLong", pin_pattern({{0, 20000}, {1, 20000}})},
                    BadPattern{"EncoderStepsAsText", {{"cmd", "encoder"}, {"pattern", {{"3", 1}}}}},
                    BadPattern{"EncoderTooManySteps",
                               {{"cmd", "encoder"}, {"pattern", {{70000, 1}}}}},
                    BadPattern{"EncoderStepsAboveTheSignedRange",
                               {{"cmd", "encoder"}, {"pattern", {{UINT64_MAX, 1}}}}},
                    BadPattern{"HoldAboveTheSignedRange", pin_pattern({{0, UINT64_MAX}})}),
    [](const testing::TestParamInfo<BadPattern>& p) { return p.param.name; });

TEST(ControlPattern, PinPlaysEveryLevelForItsHoldTime) {
    constexpr uint32_t PIN = 6;
    // With the pull-up the undriven pin reads 1, which makes the first step of the pattern, level
    // 0, a falling edge.
    vesk_chip_gpio_pad_configure(VESK_CHIP_GPIO_BANK_ULP, PIN, VESK_CHIP_GPIO_PULL_UP, false, true);
    vesk_chip_gpio_int_configure(VESK_CHIP_GPIO_BANK_ULP, 0, PIN, false, true);
    // Clears whatever was pending before, so the bit checked later can only come from this
    // pattern.
    vesk_chip_gpio_int_ack(VESK_CHIP_GPIO_BANK_ULP, 0);
    const auto start = std::chrono::steady_clock::now();
    // The holds are 5 + 5 + 30 = 40 ms. The reply is due only after the last hold, which the
    // elapsed time proves, and it reports the level of the last step, 0.
    const json reply = request(
        {{"cmd", "pin"}, {"bank", "ulp"}, {"pin", PIN}, {"pattern", {{0, 5}, {1, 5}, {0, 30}}}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["level"], 0);
    EXPECT_GE(took, std::chrono::milliseconds(40));
    // Bit 0 belongs to interrupt channel 0, configured above. The pin falls twice, at the first
    // and the third step.
    EXPECT_NE(vesk_chip_gpio_int_pending(VESK_CHIP_GPIO_BANK_ULP) & 1u, 0u) << "falling edges seen";
    // A null level stops driving the pin, so the pull-up decides again.
    request({{"cmd", "pin"}, {"bank", "ulp"}, {"pin", PIN}, {"pattern", {{nullptr, 0}}}});
    EXPECT_TRUE(vesk_chip_pin_level(VESK_CHIP_GPIO_BANK_ULP, PIN)) << "released to its pull-up";
    // The chip state is shared by the tests in this process, so the interrupt is switched off and
    // then acknowledged.
    vesk_chip_gpio_int_configure(VESK_CHIP_GPIO_BANK_ULP, 0, PIN, false, false);
    vesk_chip_gpio_int_ack(VESK_CHIP_GPIO_BANK_ULP, 0);
}

TEST(ControlPattern, EncoderTurnRepliesWithTheDecoderEventsUntilItStops) {
    // The decoder's clock and pins are set up before the decoder itself is configured.
    vesk_chip_clock_gate_set(VESK_CHIP_GATE_QEI, true);
    vesk_chip_gpio_set_mode(VESK_CHIP_GPIO_BANK_HP, 73, VESK_CHIP_GPIO_MODE_INPUT,
                            VESK_CHIP_QEI_PIN_FUNCTION);
    vesk_chip_gpio_set_mode(VESK_CHIP_GPIO_BANK_HP, 74, VESK_CHIP_GPIO_MODE_INPUT,
                            VESK_CHIP_QEI_PIN_FUNCTION);
    vesk_chip_qei_configure(true, 5000, 1);
    // Starts from zero, so that the positions expected below are absolute.
    vesk_chip_qei_position_reset();
    // As a driver with every event on and velocity measured from the start: no handler takes
    // the events, so each kind is raised once.
    vesk_chip_qei_event_ack(~0u);
    vesk_chip_qei_set_event_enable(VESK_CHIP_QEI_EVENT_MOTION |
                                   VESK_CHIP_QEI_EVENT_VELOCITY_WINDOW |
                                   VESK_CHIP_QEI_EVENT_VELOCITY_LESS);
    vesk_chip_qei_set_velocity_measurement(true);
    // The position goes 0 + 2 = 2, then 2 - 3 = -1, then -1 + 4 = 3. The last value is the one in
    // the reply.
    const json reply = request({{"cmd", "encoder"}, {"pattern", {{2, 2}, {-3, 12}, {4, 0}}}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["position"], 3);
    std::vector<std::string> kinds;
    for (const json& event : reply["events"]) {
        kinds.push_back(event["event"]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "rotation", "stop"})) << reply.dump();
    // The start event carries the position after the first entry, 2, before the knob turns back.
    EXPECT_EQ(reply["events"][0]["position"], 2);
    // Undoes the driver's part: measurement and events go off first, then anything still pending
    // is cleared.
    vesk_chip_qei_set_velocity_measurement(false);
    vesk_chip_qei_set_event_enable(0);
    vesk_chip_qei_event_ack(~0u);
}

}  // namespace
