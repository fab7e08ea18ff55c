/*
 * Checks the two pure parts of the status lights, without service, timer or PWM: the function that
 * turns an 8-bit component and a brightness into a 16-bit PWM value, and the table of presets. A
 * preset is driven through its table entry as alloc with a color, run once per step, then free,
 * and the instance carries the position in the animation between steps. Period, step limit and
 * brightness rule are plain data in the entry and are compared as such. Step colors are compared
 * before any brightness scaling.
 */
#include "applications/services/status_lights/status_lights_presets.h"

#include <gtest/gtest.h>

#include <vector>

#include "firmware_env.h"

namespace {

// One point on the curve: an 8-bit component and a brightness meant to lie between 0 and 1 go in,
// a 16-bit PWM value comes out.
struct ScaleCase {
    const char* name;
    uint8_t component;
    float brightness;
    uint16_t expected;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

class ScaleTest : public testing::TestWithParam<ScaleCase> {};

// A component of 0 gives 0. Others follow component * (brightness^1.85 * 257) + 4.5, cut to an
// integer: 128 at full is 32896 + 4.5, so 32900, and 1 at full is 261. For 255 at full the sum is
// 65539.5, which has to be limited to 65535 or it would wrap in 16 bits. At brightness 0 only the
// 4.5 is left, hence 4.
TEST_P(ScaleTest, Curve) {
    const ScaleCase& c = GetParam();
    EXPECT_EQ(status_lights_scale_component(c.component, c.brightness), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleTest,
    testing::Values(ScaleCase{"off_stays_off", 0, 1.0f, 0},
                    ScaleCase{"off_stays_off_at_zero", 0, 0.0f, 0},
                    ScaleCase{"full_is_top_of_range", 255, 1.0f, 65535},
                    // 255 * (0.5^1.85 * 257) + 4.5 in single precision.
                    ScaleCase{"half_brightness_follows_the_power_curve", 255, 0.5f, 18183},
                    ScaleCase{"lit_component_at_zero_keeps_the_offset", 255, 0.0f, 4},
                    ScaleCase{"smallest_component_at_zero", 1, 0.0f, 4},
                    ScaleCase{"smallest_component_at_full", 1, 1.0f, 261},
                    ScaleCase{"mid_component_at_full", 128, 1.0f, 32900},
                    ScaleCase{"brightness_above_one_is_clamped", 255, 2.0f, 65535},
                    ScaleCase{"negative_brightness_is_clamped", 200, -1.0f, 4}),
    firmware_env::CaseName());

// Steps a preset's animation from color and returns what each step showed.
std::vector<Color> run_steps(StatusLightsPreset preset, Color color, size_t steps) {
    // The preset must have an entry: the one for StatusLightsPresetOff is null and would be
    // dereferenced here.
    const StatusLightsPresetBase* api = status_lights_preset_list[preset];
    void* instance = api->alloc(color);
    std::vector<Color> shown;
    for (size_t i = 0; i < steps; i++) {
        // Cleared for every step, so a step that writes nothing shows as black and not as the
        // color before it.
        Color out{};
        api->run(instance, &out);
        shown.push_back(out);
    }
    api->free(instance);
    return shown;
}

// Alpha is left out on purpose, so tests can write expected colors without knowing what a preset
// puts there.
bool same_rgb(Color a, Color b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

TEST(StatusLightsPresets, OffHasNoAnimationAndEveryOtherPresetSteps) {
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetOff], nullptr);
    // Starting at 1 covers every other preset only as long as Off is entry 0.
    for (size_t preset = 1; preset < StatusLightsPresetsCount; preset++) {
        // Must be an ASSERT, since the next line reads through the pointer.
        ASSERT_NE(status_lights_preset_list[preset], nullptr) << preset;
        EXPECT_NE(status_lights_preset_list[preset]->period_ms, 0u) << preset;
    }
}

// Each preset's step period, step limit and brightness rule, as the other side relies on them.
TEST(StatusLightsPresets, EveryEntryHasItsPeriodStepLimitAndBrightnessRule) {
    // A repeat_count of 0 means no step limit. Notification's 6 steps of 500 ms make 3 seconds.
    struct Case {
        StatusLightsPreset preset;
        uint32_t period_ms;
        uint32_t repeat_count;
        bool override_brightness;
    };
    const Case cases[] = {
        {StatusLightsPresetStaticColor, 1000, 0, false},   {StatusLightsPresetFade, 10, 0, false},
        {StatusLightsPresetRainbowGradient, 16, 0, false}, {StatusLightsPresetBlink, 500, 0, false},
        {StatusLightsPresetNotification, 500, 6, true},
    };
    for (const Case& c : cases) {
        const StatusLightsPresetBase* api = status_lights_preset_list[c.preset];
        ASSERT_NE(api, nullptr) << c.preset;
        EXPECT_EQ(api->period_ms, c.period_ms) << c.preset;
        EXPECT_EQ(api->repeat_count, c.repeat_count) << c.preset;
        EXPECT_EQ(api->override_brightness, c.override_brightness) << c.preset;
    }
}

TEST(StatusLightsPresets, StaticColorRepeatsTheCommandColor) {
    // Color is initialised in the order b, g, r, a, so this is blue and green at half with no red.
    const Color teal{0x80, 0x80, 0x00, 0xFF};
    for (const Color& shown : run_steps(StatusLightsPresetStaticColor, teal, 3)) {
        EXPECT_TRUE(same_rgb(shown, teal));
    }
}

TEST(StatusLightsPresets, BlinkStartsOnAndAlternates) {
    // Red is the third value, after blue and green.
    const Color red{0, 0, 255, 255};
    const Color black{0, 0, 0, 0};
    const std::vector<Color> shown = run_steps(StatusLightsPresetBlink, red, 6);
    for (size_t i = 0; i < shown.size(); i++) {
        EXPECT_TRUE(same_rgb(shown[i], i % 2 == 0 ? red : black)) << "step " << i;
    }
}

// The limit of six lives in the table and is applied by whoever steps the preset, so only the
// first step is run here; the service test plays all six.
TEST(StatusLightsPresets, NotificationIsSixBlinkStepsAtFullBrightness) {
    const StatusLightsPresetBase* notification =
        status_lights_preset_list[StatusLightsPresetNotification];
    const StatusLightsPresetBase* blink = status_lights_preset_list[StatusLightsPresetBlink];
    EXPECT_EQ(notification->repeat_count, 6u);
    EXPECT_TRUE(notification->override_brightness);
    EXPECT_EQ(notification->period_ms, 500u);
    EXPECT_EQ(blink->repeat_count, 0u);
    EXPECT_FALSE(blink->override_brightness);
    const Color red{0, 0, 255, 255};
    EXPECT_TRUE(same_rgb(run_steps(StatusLightsPresetNotification, red, 1)[0], red));
}

TEST(StatusLightsPresets, FadeLightsOnlyStrongComponentsAlongATriangle) {
    const Color color{50, 100, 200, 255};  // b, g, r
    // One full round of 256 steps and one more, to see it start over.
    const std::vector<Color> shown = run_steps(StatusLightsPresetFade, color, 257);
    for (size_t step = 1; step <= shown.size(); step++) {
        const Color c = shown[step - 1];
        const size_t t = (step - 1) % 256;
        // Rises from 1 at step 1 to 128 at step 128, then falls from 127 at step 129 to 0 at step
        // 256. Step 257 has t = 0 again and gives 1.
        const uint8_t level = static_cast<uint8_t>(t < 128 ? t + 1 : 255 - t);
        EXPECT_EQ(c.r, level) << "step " << step;
        EXPECT_EQ(c.g, 0) << "step " << step;
        EXPECT_EQ(c.b, 0) << "step " << step;
    }
    // The corner values are written out as literals too, so a slip in the formula above can't hide
    // a wrong animation.
    EXPECT_EQ(shown[0].r, 1);
    EXPECT_EQ(shown[127].r, 128);
    EXPECT_EQ(shown[128].r, 127);
    EXPECT_EQ(shown[255].r, 0);
    EXPECT_EQ(shown[256].r, 1);
}

// Opposite command colors must give the same sequence. Entry 256 is the first step of the second
// round and must equal entry 0.
TEST(StatusLightsPresets, RainbowIgnoresTheCommandColorAndCyclesIn256Steps) {
    const std::vector<Color> from_white =
        run_steps(StatusLightsPresetRainbowGradient, Color{255, 255, 255, 255}, 257);
    const std::vector<Color> from_black =
        run_steps(StatusLightsPresetRainbowGradient, Color{0, 0, 0, 0}, 257);
    // Without this count a rainbow stuck on one dim color would pass all the other checks.
    size_t changes = 0;
    for (size_t i = 0; i < from_white.size(); i++) {
        EXPECT_TRUE(same_rgb(from_white[i], from_black[i])) << "step " << i;
        // Value 16: a dim light however saturated.
        EXPECT_LE(std::max({from_white[i].r, from_white[i].g, from_white[i].b}), 16) << i;
        if (i > 0 && !same_rgb(from_white[i], from_white[i - 1])) {
            changes++;
        }
    }
    EXPECT_TRUE(same_rgb(from_white[0], from_white[256]));
    EXPECT_GT(changes, 20u);
}

}  // namespace
