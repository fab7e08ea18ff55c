// PWM duty arithmetic and the light it makes.
#include <gtest/gtest.h>

#include "hal_test_support.h"
#include "vesk_chip_control.h"
#include "vesk_hal/gpio.h"
#include "vesk_hal/pwm.h"
#include "vesk_hal/resources.h"

namespace {

// PWM channel numbers of the three colours; they are not consecutive, so loops name them
// explicitly.
constexpr uint32_t RED = 0, GREEN = 2, BLUE = 3;

class Pwm : public testing::Test {
  protected:
    void SetUp() override {
        hal_board_init_once();
        // SetUp runs before each test, but the static initialiser brings the PWM up once per
        // process.
        static const bool done = [] {
            vesk_hal_pwm_init();
            return true;
        }();
        (void)done;
    }
};

struct DutyCase {
    uint16_t red, green, blue;
    uint32_t red_counts, green_counts, blue_counts;
};

TEST_F(Pwm, DutyIsPeriodTimesValueOverTwoToTheSixteen) {
    for (uint32_t channel : {RED, GREEN, BLUE}) {
        // 180000000 / 3000 = 60000 counts per period, the base of the duties below.
        EXPECT_EQ(vesk_chip_mcpwm_period(channel), 60000u) << "3 kHz from 180 MHz";
    }
    // The division rounds down: 65535 * 60000 / 65536 is 59999.08 and gives 59999, while 1 gives
    // 0.9 and so 0. Full scale therefore stays one count short of the period.
    const DutyCase cases[] = {
        {0, 0, 0, 0, 0, 0},
        {65535, 32768, 1, 59999, 30000, 0},
        {1, 2, 3, 0, 1, 2},
        {16384, 49152, 65534, 15000, 45000, 59998},
    };
    for (const DutyCase& c : cases) {
        vesk_hal_pwm_set_rgb(c.red, c.green, c.blue);
        EXPECT_EQ(vesk_chip_mcpwm_duty(RED), c.red_counts) << c.red;
        EXPECT_EQ(vesk_chip_mcpwm_duty(GREEN), c.green_counts) << c.green;
        EXPECT_EQ(vesk_chip_mcpwm_duty(BLUE), c.blue_counts) << c.blue;
    }
}

TEST_F(Pwm, LightShowsOnlyWhileStarted) {
    vesk_hal_pwm_set_rgb(65535, 32768, 0);
    EXPECT_EQ(vesk_chip_rgb_current().red, 0) << "not started yet";

    // Recording starts before the outputs do, so that the intermediate steps of starting and
    // stopping are caught.
    vesk_chip_rgb_history(true);
    vesk_hal_pwm_start();
    VeskChipRgbSample lit = vesk_chip_rgb_current();
    EXPECT_EQ(lit.red, 65535);
    EXPECT_EQ(lit.green, 32768);
    EXPECT_EQ(lit.blue, 0);

    vesk_hal_pwm_stop();
    const VeskChipRgbSample dark = vesk_chip_rgb_current();
    EXPECT_EQ(dark.red + dark.green + dark.blue, 0);
    EXPECT_FALSE(vesk_chip_mcpwm_running(RED));
    EXPECT_FALSE(vesk_hal_gpio_read(&gpio_pwm_green)) << "pulled down while stopped";

    const std::vector<VeskChipRgbSample> history = vesk_chip_rgb_history(false);
    // Lit colour by colour as the pins join the PWM, dark again as they leave it.
    ASSERT_EQ(history.size(), 4u);
    // Blue is 0 throughout, so four samples are expected: red on, green on, red off, green off.
    EXPECT_EQ(history[0].red, 65535);
    EXPECT_EQ(history[0].green, 0);
    EXPECT_EQ(history[1].green, 32768);
    EXPECT_EQ(history[2].red, 0);
    EXPECT_EQ(history[3].red + history[3].green + history[3].blue, 0);
    // Not strictly less, since samples may fall in the same microsecond.
    EXPECT_LE(history[0].time_us, history[3].time_us);

    // No colour is set in between, so the duties must have survived the stop.
    vesk_hal_pwm_start();
    EXPECT_EQ(vesk_chip_rgb_current().red, 65535) << "start again after a stop";
    vesk_hal_pwm_stop();
}

}  // namespace
