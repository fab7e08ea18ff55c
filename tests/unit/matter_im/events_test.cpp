// Event numbers across restarts: a new start numbers above everything the last one handed out,
// whatever was saved when it stopped, and a number is handed out only under a saved ceiling.
#include <gtest/gtest.h>

#include "chip/app/events.h"
#include "chip/system/clock.h"
#include "test_model.h"

using namespace chip;
using namespace chip::app;

namespace {

class EventNumbers : public ::testing::Test {
  protected:
    void SetUp() override { System::Clock::Internal::SetSystemClock(&clock); }
    void TearDown() override { System::Clock::Internal::SetSystemClock(nullptr); }

    static EventNumber Log(EventManagement& log) {
        EventNumber number = 0;
        EXPECT_EQ(log.LogEvent(
                      {0, 0x0028, 0}, PriorityLevel::kCritical, kUndefinedFabricIndex,
                      [](TLV::TLVWriter&) { return CHIP_NO_ERROR; }, number),
                  CHIP_NO_ERROR);
        return number;
    }

    System::Clock::MockClock clock;
    chip::testing::MemoryStorage storage;
};

TEST_F(EventNumbers, ContinueAboveTheLastStartsNumbers) {
    EventNumber last = 0;
    {
        EventManagement first;
        ASSERT_EQ(first.Init(&storage), CHIP_NO_ERROR);
        EXPECT_EQ(Log(first), 1u);
        // Past one epoch: the ceiling moves up before the number that reaches it.
        for (EventNumber i = 0; i < EventManagement::kEventNumberEpoch + 5; ++i)
            last = Log(first);
    }
    EventManagement second;  // a power cut: nothing saved at the stop
    ASSERT_EQ(second.Init(&storage), CHIP_NO_ERROR);
    EXPECT_GT(Log(second), last);
    EventManagement third;
    ASSERT_EQ(third.Init(&storage), CHIP_NO_ERROR);
    EXPECT_GT(Log(third), EventManagement::kEventNumberEpoch * 2);
}

TEST_F(EventNumbers, WithoutStorageTheyStartAtOneAndADamagedCeilingIsAnError) {
    EventManagement volatile_log;
    ASSERT_EQ(volatile_log.Init(nullptr), CHIP_NO_ERROR);
    EXPECT_EQ(Log(volatile_log), 1u);
    const uint8_t short_value[3] = {1, 2, 3};
    ASSERT_EQ(storage.SyncSetKeyValue("g/ene", short_value, sizeof(short_value)), CHIP_NO_ERROR);
    EventManagement damaged;
    EXPECT_EQ(damaged.Init(&storage), CHIP_ERROR_INTEGRITY_CHECK_FAILED);
}

}  // namespace
