#include <gtest/gtest.h>

#include <cstdint>

#include "toolbox/timers.h"
#include "vesk_cpu.h"

namespace {

// Far longer than any stall of a loaded machine, and still within 32 bits of cycles.
constexpr uint32_t LONG_US = 20u * 1000u * 1000u;

struct Countdown {
    int calls = 0;
    int true_from;  // the call (1-based) from which the condition holds; 0 = never
};

bool countdown(void* context) {
    auto* c = static_cast<Countdown*>(context);
    c->calls++;
    return c->true_from != 0 && c->calls >= c->true_from;
}

class PreciseTimerTest : public testing::Test {
  protected:
    void SetUp() override { vesk_cpu_cycle_counter_enable(); }
};

TEST_F(PreciseTimerTest, ZeroTimeoutHasExpiredAtOnce) {
    EXPECT_TRUE(precise_timer_is_expired(precise_timer_create(0)));
    EXPECT_FALSE(precise_timer_is_expired(precise_timer_create(LONG_US)));
}

TEST_F(PreciseTimerTest, DurationIsInCoreCycles) {
    const PreciseTimer timer = precise_timer_create(1000);
    EXPECT_EQ(timer.duration, 1000u * (VESK_CPU_CORE_CLOCK_HZ / 1000000u));
    // The largest timeout whose cycles fit 32 bits.
    EXPECT_EQ(precise_timer_create(23860929).duration, 23860929u * 180u);
}

TEST_F(PreciseTimerTest, ExpiryAcrossTheCounterWrap) {
    // The counter was just reset to 0: a start 1000 cycles before that lies beyond the wrap.
    const uint32_t before_wrap = 0u - 1000u;
    const PreciseTimer recent{before_wrap, 4000000000u};
    const PreciseTimer short_one{before_wrap, 50u};
    EXPECT_FALSE(precise_timer_is_expired(recent));
    EXPECT_TRUE(precise_timer_is_expired(short_one));
}

TEST_F(PreciseTimerTest, WaitForReturnsWhenTheConditionHoldsInTime) {
    Countdown immediately{0, 1};
    EXPECT_TRUE(precise_timer_wait_for(precise_timer_create(LONG_US), countdown, &immediately));
    EXPECT_EQ(immediately.calls, 1);

    Countdown third{0, 3};
    EXPECT_TRUE(precise_timer_wait_for(precise_timer_create(LONG_US), countdown, &third));
    EXPECT_EQ(third.calls, 3);
}

TEST_F(PreciseTimerTest, WaitForGivesUpWhenTheTimerExpires) {
    Countdown never{0, 0};
    EXPECT_FALSE(precise_timer_wait_for(precise_timer_create(50), countdown, &never));
    EXPECT_GE(never.calls, 1);
    // A condition that holds only once the timer has run out does not count.
    Countdown late{0, 1};
    EXPECT_FALSE(precise_timer_wait_for(precise_timer_create(0), countdown, &late));
    EXPECT_EQ(late.calls, 1);
}

}  // namespace
