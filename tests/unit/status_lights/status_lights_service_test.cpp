// The status-lights service on the simulated PWM, with a link status cell of the test's own and
// commands handed in as the link's receive thread would. Animation time moves only by hand.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "applications/services/intercom/intercom.h"
#include "applications/services/status_lights/status_lights.h"
#include "applications/services/status_lights/status_lights_i.h"
#include "core/record.h"
#include "core/state.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_chip_control.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/pwm.h"
#include "vesk_host_kernel.h"

namespace {

using firmware_env::eventually;
using firmware_env::run_in_task;

// The tests look at the red channel's running state and period on behalf of the whole light.
constexpr uint32_t RED_CHANNEL = 0;
constexpr uint32_t GREEN_CHANNEL = 2;
constexpr uint32_t BLUE_CHANNEL = 3;

// Written by the service's thread and first read by the test's thread, hence the atomic store and
// load around its start-up.
StatusLights* service = nullptr;
VeskState* link_state = nullptr;

// The pointer is published before status_lights_run, because this thread carries on inside that
// call while the tests need the pointer to hand in commands.
int32_t service_body(void*) {
    StatusLights* sl = status_lights_alloc(nullptr, link_state);
    // The release store pairs with the acquire load in start_service_once, so a thread that sees
    // the pointer also sees the finished object behind it.
    __atomic_store_n(&service, sl, __ATOMIC_RELEASE);
    status_lights_run(sl);
}

// All tests in the process share one service. The link state must exist and hold a status before
// the thread starts, since service_body passes it straight to status_lights_alloc.
void start_service_once() {
    static const bool done = [] {
        firmware_env::start();
        vesk_record_init();
        vesk_hal_clock_init_early();
        run_in_task([] {
            vesk_hal_pwm_init();
            // One byte is enough: the cell holds just the IntercomStatus value.
            link_state = vesk_state_alloc(1);
            *static_cast<uint8_t*>(vesk_state_acquire(link_state)) = IntercomStatusUnknown;
            vesk_state_release(link_state);
            VeskThread* thread =
                vesk_thread_alloc_ex("StatusLightsSrv", 64 * 1024, service_body, nullptr);
            vesk_thread_start(thread);
        });
        // Starting the thread doesn't mean it has run yet. Without this wait the first command
        // could be sent with a null service.
        EXPECT_TRUE(eventually([] { return __atomic_load_n(&service, __ATOMIC_ACQUIRE); }));
        return true;
    }();
    (void)done;
}

// A light value in the 16-bit range of the scaling curve, not an 8-bit color.
struct Rgb {
    uint16_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

constexpr Rgb DARK{0, 0, 0};

// The light at the pins.
Rgb light() {
    const VeskChipRgbSample s = vesk_chip_rgb_current();
    return {s.red, s.green, s.blue};
}

// Scales a 16-bit value to PWM ticks, rounding down. With a period of 1000, for example, 65535
// gives 999 and 18183 gives 277. The product is formed in 64 bits so that a long period can't
// overflow it.
uint32_t duty_for(uint16_t value) {
    return static_cast<uint32_t>((uint64_t{vesk_chip_mcpwm_period(RED_CHANNEL)} * value) >> 16);
}

// The 16-bit values last given to the PWM show exactly in its duty registers; the pins show them
// rounded to the period's resolution, so they only tell lit from dark.
bool shows(Rgb want) {
    const Rgb seen = light();
    // Darkness is judged by the pins alone, because the duty registers keep the last color after
    // the light goes off.
    if (want == DARK) {
        return seen == DARK;
    }
    // Both sources are needed: the registers tell close brightness values apart, while the pins
    // prove that the PWM is really putting them out.
    return vesk_chip_mcpwm_duty(RED_CHANNEL) == duty_for(want.r) &&
           vesk_chip_mcpwm_duty(GREEN_CHANNEL) == duty_for(want.g) &&
           vesk_chip_mcpwm_duty(BLUE_CHANNEL) == duty_for(want.b) &&
           (seen.r != 0) == (want.r != 0) && (seen.g != 0) == (want.g != 0) &&
           (seen.b != 0) == (want.b != 0);
}

// Commands are carried out on the service's thread, some time after they are handed in, so the
// light has to be polled.
bool light_becomes(Rgb want) {
    return eventually([want] { return shows(want); });
}

// Nothing the service still had to do at this tick changes the light within a while.
void expect_light_stays(Rgb want) {
    // Waits in real time, even when the tick is under manual control. Polling won't do here, as it
    // would succeed at the first look, before a late change could arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(shows(want)) << "pins " << light();
}

// As the link's receive thread hands a frame's payload to the channel callback.
void receive(std::vector<uint8_t> payload) {
    // The lambda holds the payload by reference, which is valid only because run_in_task waits for
    // it.
    run_in_task([&] { status_lights_intercom_rx(payload.data(), payload.size(), service); });
}

void run_preset(StatusLightsPreset preset, uint8_t r, uint8_t g, uint8_t b) {
    // The payload is command id, preset, then the color as b, g, r, alpha. Six bytes is the one
    // length the service takes.
    receive({StatusLightsCommandIdRunPreset, preset, b, g, r, 0xFF});
}

void set_brightness(uint8_t percent) {
    // The value sits in the second byte; the zeros only fill the command up to its fixed six
    // bytes.
    receive({StatusLightsCommandIdSetBrightness, percent, 0, 0, 0, 0});
}

void set_link_status(IntercomStatus status) {
    run_in_task([status] {
        *static_cast<uint8_t*>(vesk_state_acquire(link_state)) = status;
        vesk_state_release(link_state);
    });
}

// Stops the tick for a scope, so that animations move only through vesk_host_tick_advance. The
// destructor lets it run again even when a failed ASSERT leaves the test early. Declare it before
// the preset is started, or real time may slip in a step.
class ManualTime {
  public:
    ManualTime() { vesk_host_tick_set_manual(true); }
    ~ManualTime() { vesk_host_tick_set_manual(false); }
};

class StatusLightsService : public testing::Test {
  protected:
    // The service keeps its brightness and preset from one test to the next, so both are reset
    // here. The link status isn't; tests that depend on it set it themselves.
    void SetUp() override {
        start_service_once();
        set_brightness(100);
        run_preset(StatusLightsPresetOff, 0, 0, 0);
        ASSERT_TRUE(light_becomes({0, 0, 0}));
    }
};

constexpr Rgb RED_FULL{65535, 0, 0};

// The first step shows at once and the others follow at 500 ms intervals, so the sequence is lit,
// dark, lit, dark, lit, dark, with the last step 2500 ms after the start.
TEST_F(StatusLightsService, NotificationBlinksThreeTimesAtFullBrightnessThenStaysDark) {
    ManualTime time;
    set_brightness(30);
    run_preset(StatusLightsPresetNotification, 255, 0, 0);
    ASSERT_TRUE(light_becomes(RED_FULL)) << "forced to full brightness, not 30 %";
    // A brightness change shows on the current color at once...
    set_brightness(50);
    // 18183 is full red on the curve at 50 %: 65535 * 0.5^1.85 + 4.5, cut to an integer.
    ASSERT_TRUE(light_becomes({18183, 0, 0}));
    // One tick short of the period, so nothing may move yet; the single tick that follows must
    // bring the step.
    vesk_host_tick_advance(499);
    expect_light_stays({18183, 0, 0});
    vesk_host_tick_advance(1);
    ASSERT_TRUE(light_becomes(DARK));
    // ...but the next lit step is at full brightness again.
    const Rgb steps[] = {RED_FULL, DARK, RED_FULL, DARK};
    // Steps three to six. Each is awaited before time moves on, so the service has acted on one
    // step before the next falls due.
    for (const Rgb& want : steps) {
        vesk_host_tick_advance(500);
        ASSERT_TRUE(light_becomes(want)) << "after 500 ms: " << want;
    }
    EXPECT_FALSE(vesk_chip_mcpwm_running(RED_CHANNEL)) << "the sixth step stops the PWM";
    // Recording begins once the light is dark, so any sample at all would be a stray step. The
    // 3000 ms leave room for six more.
    vesk_chip_rgb_history(true);
    vesk_host_tick_advance(3000);
    expect_light_stays(DARK);
    EXPECT_TRUE(vesk_chip_rgb_history(false).empty());
}

struct BrightnessCase {
    const char* name;
    uint8_t percent;
    uint8_t r, g, b;
    Rgb expected;
};

void PrintTo(const BrightnessCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes SetUp from the service fixture and adds the parameter, so every case starts dark at 100 %.
class StatusLightsBrightness : public StatusLightsService,
                               public testing::WithParamInterface<BrightnessCase> {};

// The preset goes first, so the brightness command has to rescale a color that is already showing,
// not just the next one to start.
TEST_P(StatusLightsBrightness, StaticColorThroughTheCurve) {
    const BrightnessCase& c = GetParam();
    run_preset(StatusLightsPresetStaticColor, c.r, c.g, c.b);
    set_brightness(c.percent);
    ASSERT_TRUE(light_becomes(c.expected)) << "pins " << light();
}

// At 0 % a lit component still gives 4, from the curve's offset of 4.5 cut down, so a static color
// never goes fully dark through brightness. A component of 0 stays 0, as in the other two cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLightsBrightness,
    testing::Values(BrightnessCase{"red_at_half", 50, 255, 0, 0, {18183, 0, 0}},
                    BrightnessCase{"white_at_zero_keeps_the_offset", 0, 255, 255, 255, {4, 4, 4}},
                    BrightnessCase{"full", 100, 255, 128, 0, {65535, 32900, 0}}),
    firmware_env::CaseName());

TEST_F(StatusLightsService, CommandsThatBreakTheRulesChangeNothing) {
    firmware_env::LogCapture log;
    run_preset(StatusLightsPresetStaticColor, 255, 0, 0);
    ASSERT_TRUE(light_becomes(RED_FULL));
    // Starts after red is on, so the history holds only what the commands below cause.
    vesk_chip_rgb_history(true);
    // The rejected payloads would show if they were obeyed: those that carry Off would darken the
    // light, and the one with preset 6 carries a green component.
    const std::vector<std::vector<uint8_t>> bad = {
        {StatusLightsCommandIdRunPreset, StatusLightsPresetOff, 0, 0, 0},        // 5 bytes
        {StatusLightsCommandIdRunPreset, StatusLightsPresetOff, 0, 0, 0, 0, 0},  // 7 bytes
        {2, StatusLightsPresetOff, 0, 0, 0, 0},                                  // id
        {StatusLightsCommandIdRunPreset, 6, 0, 0xFF, 0, 0},                      // preset
        {StatusLightsCommandIdSetBrightness, 101, 0, 0, 0, 0},                   // brightness
        {StatusLightsCommandIdSetBrightness, 255, 0, 0, 0, 0},
    };
    for (const std::vector<uint8_t>& payload : bad) {
        receive(payload);
    }
    // Commands are handled in order: once this one shows, every bad one has been dropped.
    set_brightness(50);
    ASSERT_TRUE(light_becomes({18183, 0, 0}));
    const std::vector<VeskChipRgbSample> history = vesk_chip_rgb_history(false);
    // A bad command that was obeyed and then painted over by the good one would still have left a
    // sample here.
    ASSERT_EQ(history.size(), 1u) << "only the good command changed the light";
    // Both are unsigned, so the sum is 0 only if each of them is.
    EXPECT_EQ(history[0].green + history[0].blue, 0);
    // Read after the good command has shown, when the earlier commands have been dealt with and
    // their warnings written.
    const std::string text = log.text();
    for (const char* warning :
         {"Command of 5 bytes dropped", "Command of 7 bytes dropped", "Unknown command id 2",
          "Unknown preset 6", "Brightness 101% out of range", "Brightness 255% out of range"}) {
        EXPECT_NE(text.find(warning), std::string::npos) << warning;
    }
}

TEST_F(StatusLightsService, NewPresetReplacesTheRunningOneAndOffDarkensAtOnce) {
    ManualTime time;
    run_preset(StatusLightsPresetBlink, 0, 0, 255);
    ASSERT_TRUE(light_becomes({0, 0, 65535}));
    run_preset(StatusLightsPresetStaticColor, 0, 255, 0);
    ASSERT_TRUE(light_becomes({0, 65535, 0}));
    // The blink's timer is gone: its 500 ms step would have darkened the light.
    vesk_host_tick_advance(500);
    expect_light_stays({0, 65535, 0});
    // StaticColor has a period of 1000 ms, so its own next step falls due in this stretch and must
    // repeat the same green.
    vesk_host_tick_advance(1000);
    expect_light_stays({0, 65535, 0});

    run_preset(StatusLightsPresetBlink, 255, 255, 255);
    ASSERT_TRUE(light_becomes({65535, 65535, 65535}));
    run_preset(StatusLightsPresetOff, 0, 0, 0);
    ASSERT_TRUE(light_becomes(DARK));
    EXPECT_FALSE(vesk_chip_mcpwm_running(RED_CHANNEL));
    // Two blink periods, enough for a timer that survived Off to light the LED again.
    vesk_host_tick_advance(1000);
    expect_light_stays(DARK);
}

// Only red is strong enough to be lit by the fade. Its level rises by one per step, and at full
// brightness a level gives level * 257 + 4.5, cut to an integer: 261, 518, 775.
TEST_F(StatusLightsService, FadeStepsEveryTenMilliseconds) {
    ManualTime time;
    run_preset(StatusLightsPresetFade, 200, 100, 50);
    ASSERT_TRUE(light_becomes({261, 0, 0})) << "level 1 at once";
    vesk_host_tick_advance(10);
    ASSERT_TRUE(light_becomes({518, 0, 0})) << "level 2";
    // 9 ms and then 1 ms pin the step to exactly 10 ms after the one before.
    vesk_host_tick_advance(9);
    expect_light_stays({518, 0, 0});
    vesk_host_tick_advance(1);
    ASSERT_TRUE(light_becomes({775, 0, 0})) << "level 3";
}

// Steps come exactly one period apart, and only Notification ignores a dimmed setting.
TEST_F(StatusLightsService, PresetsStepAtTheirPeriodWithTheirBrightnessRule) {
    struct Case {
        const char* name;
        StatusLightsPreset preset;
        uint32_t period_ms;
        bool full_brightness;
    };
    const Case cases[] = {
        {"blink", StatusLightsPresetBlink, 500, false},
        {"notification", StatusLightsPresetNotification, 500, true},
    };
    for (const Case& c : cases) {
        // Lives for one round of the loop, so the tick runs freely between the cases and stands
        // still again before the next preset starts.
        ManualTime time;
        set_brightness(50);
        run_preset(c.preset, 255, 0, 0);
        // Waits for the PWM to run rather than for a certain light, then reads the duty once. A
        // wrong first brightness therefore fails instead of being waited out. This relies on the
        // service loading the duty before it starts the PWM.
        ASSERT_TRUE(eventually([] { return vesk_chip_mcpwm_running(RED_CHANNEL); })) << c.name;
        const uint32_t first_red = vesk_chip_mcpwm_duty(RED_CHANNEL);
        EXPECT_EQ(first_red, duty_for(c.full_brightness ? 65535 : 18183)) << c.name;
        vesk_host_tick_advance(c.period_ms - 1);
        // Real time for a timer that fires too early to reach the service and show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(vesk_chip_mcpwm_duty(RED_CHANNEL), first_red) << c.name << ": early step";
        vesk_host_tick_advance(1);
        EXPECT_TRUE(eventually([] { return vesk_chip_mcpwm_duty(RED_CHANNEL) == 0; }))
            << c.name << ": no dark step at the period";
        // Stops the PWM, which the wait at the top of the next round depends on.
        run_preset(StatusLightsPresetOff, 0, 0, 0);
        ASSERT_TRUE(light_becomes(DARK));
    }
}

TEST_F(StatusLightsService, LinkFailureTurnsTheLightOffAndStopsTheAnimation) {
    ManualTime time;
    // Clears whatever status an earlier test left, so that the change to Ok below really is the
    // link coming up.
    set_link_status(IntercomStatusUnknown);
    set_link_status(IntercomStatusOk);
    run_preset(StatusLightsPresetBlink, 255, 0, 0);
    ASSERT_TRUE(light_becomes(RED_FULL));
    // A failure counts here because the link has been Ok before; the next test covers one that
    // never was.
    set_link_status(IntercomStatusErrorTimeout);
    ASSERT_TRUE(light_becomes(DARK));
    EXPECT_FALSE(vesk_chip_mcpwm_running(RED_CHANNEL));
    vesk_chip_rgb_history(true);
    // Two blink periods: a timer left running would light the LED again and leave a sample in the
    // history.
    vesk_host_tick_advance(1000);
    expect_light_stays(DARK);
    EXPECT_TRUE(vesk_chip_rgb_history(false).empty()) << "no blink step after the failure";
}

// The start-up update hook's orange warning runs while the link tries to come up: a link that
// never reached Ok did not drive the light, and its failure leaves the light alone.
TEST_F(StatusLightsService, SyncFailureOfALinkNeverUpLeavesTheLightRunning) {
    ManualTime time;
    // The status stays short of Ok in this test, which is the one difference from the failure test
    // above.
    set_link_status(IntercomStatusUnknown);
    run_preset(StatusLightsPresetBlink, 255, 0, 0);
    ASSERT_TRUE(light_becomes(RED_FULL));
    set_link_status(IntercomStatusErrorSync);
    expect_light_stays(RED_FULL);
    // Stepping on through dark and lit again shows that the timer is still alive, not merely that
    // the last color was left standing.
    vesk_host_tick_advance(500);
    ASSERT_TRUE(light_becomes(DARK)) << "the blink goes on";
    vesk_host_tick_advance(500);
    ASSERT_TRUE(light_becomes(RED_FULL));
}

// The duty registers keep the last color while the light is off; a new preset must not show it.
TEST_F(StatusLightsService, PresetStartShowsOnlyItsOwnFirstColor) {
    // Puts red into the duty registers, where it stays after Off.
    run_preset(StatusLightsPresetStaticColor, 255, 0, 0);
    ASSERT_TRUE(light_becomes(RED_FULL));
    run_preset(StatusLightsPresetOff, 0, 0, 0);
    ASSERT_TRUE(light_becomes(DARK));
    // The recording catches a flash of red that polling with light_becomes would be too slow to
    // see.
    vesk_chip_rgb_history(true);
    run_preset(StatusLightsPresetStaticColor, 0, 0, 255);
    ASSERT_TRUE(light_becomes({0, 0, 65535}));
    for (const VeskChipRgbSample& sample : vesk_chip_rgb_history(false)) {
        EXPECT_EQ(sample.red, 0) << "at " << sample.time_us << " us";
    }
}

}  // namespace
