/*
 * Checks the timer list against a mock clock that stands still until a test advances it. A timer
 * is identified by its callback together with its state pointer, so starting the same pair again
 * replaces it, while different pointers give separate timers. Advance moves the clock in one jump
 * and runs one pass over the expired timers; Record notes each run by number, which shows both
 * order and count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "chip/system/layer.h"

using namespace chip;
using namespace chip::System;
using namespace std::chrono_literals;

namespace {

class TimerLayer : public testing::Test {
  protected:
    void SetUp() override {
        Clock::Internal::SetSystemClock(&clock);
        ASSERT_EQ(layer.Init(), CHIP_NO_ERROR);
    }
    void Advance(Clock::Milliseconds64 d) {
        clock.Advance(d);
        layer.HandleExpiredTimers();
    }
    static void Record(Layer*, void* appState) {
        auto* self = static_cast<std::pair<TimerLayer*, int>*>(appState);
        self->first->fired.push_back(self->second);
    }

    Clock::MockClock clock;
    LayerImplTimerList layer;
    std::vector<int> fired;
};

TEST_F(TimerLayer, RestartingAnArmedTimerReplacesIt) {
    std::pair<TimerLayer*, int> a{this, 1};
    ASSERT_EQ(layer.StartTimer(100ms, Record, &a), CHIP_NO_ERROR);
    ASSERT_EQ(layer.StartTimer(300ms, Record, &a), CHIP_NO_ERROR);
    // At 200 ms the original 100 ms timer would already have fired, had it survived the restart.
    Advance(200ms);
    EXPECT_TRUE(fired.empty());
    Advance(100ms);
    EXPECT_EQ(fired, std::vector<int>{1});
    Advance(1000ms);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(TimerLayer, ExtendOnlyMovesLaterAndRejectsZero) {
    std::pair<TimerLayer*, int> a{this, 1};
    ASSERT_EQ(layer.StartTimer(500ms, Record, &a), CHIP_NO_ERROR);
    // A shorter time is accepted but changes nothing, so 500 ms remain; 800 ms is later and takes
    // effect. The readings are exact because the clock stands still.
    EXPECT_EQ(layer.ExtendTimerTo(200ms, Record, &a), CHIP_NO_ERROR);
    EXPECT_EQ(layer.GetRemainingTime(Record, &a), 500ms);
    EXPECT_EQ(layer.ExtendTimerTo(800ms, Record, &a), CHIP_NO_ERROR);
    EXPECT_EQ(layer.GetRemainingTime(Record, &a), 800ms);
    EXPECT_EQ(layer.ExtendTimerTo(0ms, Record, &a), CHIP_ERROR_INVALID_ARGUMENT);
    layer.CancelTimer(Record, &a);
    EXPECT_FALSE(layer.IsTimerActive(Record, &a));
    // Extending a timer that is not armed starts it.
    EXPECT_EQ(layer.ExtendTimerTo(50ms, Record, &a), CHIP_NO_ERROR);
    Advance(50ms);
    EXPECT_EQ(fired, std::vector<int>{1});
}

TEST_F(TimerLayer, PoolHoldsThirtyTwoTimers) {
    // Sized for all entries at once, so the addresses that identify the timers do not move.
    std::vector<std::pair<TimerLayer*, int>> ctx(33);
    for (int i = 0; i < 32; ++i) {
        ctx[i] = {this, i};
        // Deadlines run from 10 to 41 ms, so the single 100 ms jump finds all of them expired.
        ASSERT_EQ(layer.StartTimer(Clock::Milliseconds32(10 + i), Record, &ctx[i]), CHIP_NO_ERROR);
    }
    ctx[32] = {this, 32};
    EXPECT_EQ(layer.StartTimer(10ms, Record, &ctx[32]), CHIP_ERROR_NO_MEMORY);
    Advance(100ms);
    ASSERT_EQ(fired.size(), 32u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(fired[i], i);  // in expiry order
}

TEST_F(TimerLayer, OnePassRunsAtMostThePoolSizeOfExpiredTimers) {
    // A callback that re-arms itself at 0 ms cannot hold the loop: a pass ends after 32 runs.
    struct Ctx {
        int runs = 0;
    } ctx;
    auto cb = [](Layer* l, void* s) {
        ++static_cast<Ctx*>(s)->runs;
        l->ScheduleWork(
            +[](Layer* l2, void* s2) {
                ++static_cast<Ctx*>(s2)->runs;
                l2->StartTimer(
                    Clock::kZero, +[](Layer*, void*) {}, nullptr);
            },
            s);
    };
    ASSERT_EQ(layer.StartTimer(10ms, cb, &ctx), CHIP_NO_ERROR);
    Advance(10ms);
    EXPECT_EQ(ctx.runs, 2);  // the timer, then the work it scheduled, in the same pass

    struct Loop {
        int runs = 0;
        static void Again(Layer* l, void* s) {
            ++static_cast<Loop*>(s)->runs;
            // Each run queues the next, so the work does not run out. The limit of 32 ends the
            // pass with one item still queued, and the next pass carries on to 64.
            l->ScheduleWork(Again, s);
        }
    } loop;
    ASSERT_EQ(layer.ScheduleWork(Loop::Again, &loop), CHIP_NO_ERROR);
    layer.HandleExpiredTimers();
    EXPECT_EQ(loop.runs, 32);
    layer.HandleExpiredTimers();
    EXPECT_EQ(loop.runs, 64);
}

TEST_F(TimerLayer, UninitialisedLayerRefusesTimers) {
    LayerImplTimerList other;
    std::pair<TimerLayer*, int> a{this, 1};
    EXPECT_EQ(other.StartTimer(10ms, Record, &a), CHIP_ERROR_INCORRECT_STATE);
    EXPECT_EQ(other.ScheduleWork(Record, &a), CHIP_ERROR_INCORRECT_STATE);
    // SetUp has already initialised this layer, so a second Init is refused.
    EXPECT_EQ(layer.Init(), CHIP_ERROR_INCORRECT_STATE);
}

}  // namespace
