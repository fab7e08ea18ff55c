// The encoder decoder state machine on the quadrature decoder model, windows stepped by hand.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <vector>

#include "hal_test_support.h"
#include "vesk_chip_control.h"
#include "vesk_chip_qei.h"
#include "vesk_cpu.h"
#include "vesk_hal/qei.h"
#include "vesk_host_kernel.h"

namespace {

struct Deltas {
    std::mutex mutex;
    std::vector<int> seen;

    std::vector<int> get() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }
    size_t size() { return get().size(); }
};

// Runs in the interrupt handler: the test's memory is the host's.
void record(int16_t delta, void* context) {
    auto* d = static_cast<Deltas*>(context);
    vesk_host_heap_enter();
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        d->seen.push_back(delta);
    }
    vesk_host_heap_exit();
}

class Qei : public testing::Test {
  protected:
    void SetUp() override {
        hal_board_init_once();
        static const bool done = [] {
            vesk_chip_qei_set_manual_window(true);
            vesk_hal_qei_init();
            return true;
        }();
        (void)done;
        vesk_hal_qei_set_delta_pos_callback(record, &deltas_);
    }

    // Ends velocity windows until the knob has been seen to stop (the counter restarts at 0).
    void stop() {
        vesk_chip_qei_elapse_window();
        ASSERT_TRUE(eventually([] {
            return (vesk_chip_qei_event_status() & VESK_CHIP_QEI_EVENT_VELOCITY_LESS) == 0 &&
                   vesk_chip_qei_position() == 0;
        }));
    }

    // The motion event has been taken by the interrupt handler.
    static bool motion_handled() {
        return (vesk_chip_qei_event_status() & VESK_CHIP_QEI_EVENT_MOTION) == 0;
    }

    Deltas deltas_;
};

TEST_F(Qei, ThreeForwardTwoBackInOneMotionSumToOneAndTheNextMotionStartsFromZero) {
    vesk_chip_encoder_turn(3);
    ASSERT_TRUE(eventually([&] { return deltas_.size() == 1; }));
    vesk_chip_encoder_turn(-2);
    vesk_chip_qei_elapse_window();
    ASSERT_TRUE(eventually([&] { return deltas_.size() == 2; }));
    EXPECT_EQ(deltas_.get(), (std::vector<int>{3, -2}));
    stop();

    vesk_chip_encoder_turn(-4);
    ASSERT_TRUE(eventually([&] { return deltas_.size() == 3; }));
    EXPECT_EQ(deltas_.get().back(), -4) << "counted from 0 after the stop";
    stop();
    const std::vector<int> all = deltas_.get();
    EXPECT_EQ(std::accumulate(all.begin(), all.begin() + 2, 0), 1);
    EXPECT_EQ(all.size(), 3u);
}

TEST_F(Qei, PositionChangeOfZeroCallsNothing) {
    // Masked, so the handler sees the knob only after it has come back.
    vesk_cpu_disable_irq();
    vesk_chip_encoder_turn(1);
    vesk_chip_encoder_turn(-1);
    vesk_cpu_enable_irq();
    ASSERT_TRUE(eventually(motion_handled));
    vesk_chip_qei_elapse_window();  // no counts in it: stopped
    stop();
    EXPECT_TRUE(deltas_.get().empty());

    vesk_chip_encoder_turn(2);
    ASSERT_TRUE(eventually([&] { return deltas_.size() == 1; }));
    EXPECT_EQ(deltas_.get(), std::vector<int>{2});
    stop();
}

TEST(QeiDeathTest, NullCallbackIsAFatalStop) {
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            vesk_hal_qei_set_delta_pos_callback(nullptr, nullptr);
        },
        testing::ExitedWithCode(HALTED),
        crash_head_pattern("main", "VeskHalQei callback pointer NULL"));
}

}  // namespace
