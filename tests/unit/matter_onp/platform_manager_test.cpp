// The platform manager, system layer and clock of the port on the running firmware: work handed
// over from other threads, the loop's timers under a hand-driven tick, the clock.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "chip/platform/configuration.h"
#include "chip/platform/platform_manager.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "matter_glue/platform/onp/system_layer_impl_vesk.h"
#include "matter_glue/platform/onp/system_time_support.h"
#include "onp_fixture.h"

using namespace chip;
using namespace chip::DeviceLayer;

namespace {

// The stack is started once per process, so timers, event handlers and clock settings left by one
// test are still there for the next.
class PlatformTest : public testing::Test {
  protected:
    void SetUp() override { onp_test::start(); }
};

// Filled on the loop thread and read by the test once the loop has passed a later item. The flags
// start true and are and-ed, so a single wrong call leaves them false.
struct Seen {
    std::vector<int> order;
    bool on_loop_thread = true;
    bool locked = true;
};
Seen gSeen;

// Notes arg as the position in the posting order; called directly as scheduled work and through
// Noted for the event.
void Record(intptr_t arg) {
    gSeen.order.push_back(static_cast<int>(arg));
    gSeen.on_loop_thread &= vesk_thread_get_current_id() == onp_test::matter_thread_id();
    gSeen.locked &= PlatformMgr().IsChipStackLockedByCurrentThread();
}

// A handler sees other events of the stack too; without the filter they would add stray 2s to the
// order.
void Noted(const ChipDeviceEvent* event, intptr_t arg) {
    if (event->Type == DeviceEventType::kServerReady)
        Record(arg);
}

TEST_F(PlatformTest, WorkFromAnotherThreadRunsOnTheLoopWithTheLockInPostingOrder) {
    onp_test::with_stack_lock(
        [] { ASSERT_EQ(PlatformMgr().AddEventHandler(Noted, 2), CHIP_NO_ERROR); });
    gSeen = {};
    firmware_env::run_in_task([] {
        EXPECT_FALSE(PlatformMgr().IsChipStackLockedByCurrentThread());
        ASSERT_EQ(PlatformMgr().ScheduleWork(Record, 1), CHIP_NO_ERROR);
        ChipDeviceEvent ready;
        ready.Type = DeviceEventType::kServerReady;
        ASSERT_EQ(PlatformMgr().PostEvent(&ready), CHIP_NO_ERROR);
        ASSERT_EQ(PlatformMgr().ScheduleWork(Record, 3), CHIP_NO_ERROR);
    });
    // Queued behind the three items, so once this empty one has run they have run as well and
    // gSeen can be read.
    onp_test::on_matter_thread([] {});
    // Removed with the same function and argument as it was added; a handler left behind would go
    // on writing to gSeen in later tests.
    onp_test::with_stack_lock([] { PlatformMgr().RemoveEventHandler(Noted, 2); });
    EXPECT_EQ(gSeen.order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(gSeen.on_loop_thread);
    EXPECT_TRUE(gSeen.locked);
}

TEST_F(PlatformTest, SecondRunOfTheLoopIsRefused) {
    onp_test::ChipLogCapture log;
    // The call has to come back at once: a second loop that really ran would keep this task busy
    // and the test would hang.
    firmware_env::run_in_task([] { PlatformMgr().RunEventLoop(); });
    EXPECT_NE(log.text().find("Error trying to run the event loop while it is already running"),
              std::string::npos);
    onp_test::on_matter_thread([] {});  // the first loop still runs
}

std::atomic<int> gFired{0};
void Fire(System::Layer*, void*) {
    gFired.fetch_add(1);
}

// Times from the start: the timer is set to 100, then to 300. At 200 it is extended by 150, which
// moves the expiry to 350. The steps land on 200, 320 and 350, so a timer left at either old time
// would fire too early and be counted.
TEST_F(PlatformTest, TimersExpireOnTheLoopAtTheirTime) {
    onp_test::ManualTick tick;
    gFired = 0;
    auto& layer = System::SystemLayerImpl();
    int a = 0;
    onp_test::with_stack_lock([&] {
        ASSERT_EQ(layer.StartTimer(System::Clock::Timeout(100), Fire, &a), CHIP_NO_ERROR);
        // Restarting replaces: one expiry, at the new time.
        ASSERT_EQ(layer.StartTimer(System::Clock::Timeout(300), Fire, &a), CHIP_NO_ERROR);
    });
    tick.advance(200);
    EXPECT_EQ(gFired.load(), 0);
    onp_test::with_stack_lock([&] {
        // Shorter than what remains: unchanged; 0: refused; longer: moved.
        EXPECT_EQ(layer.ExtendTimerTo(System::Clock::Timeout(50), Fire, &a), CHIP_NO_ERROR);
        // 300 - 200 leaves 100, the value from before the refused shortening to 50.
        EXPECT_EQ(layer.GetRemainingTime(Fire, &a).count(), 100u);
        EXPECT_EQ(layer.ExtendTimerTo(System::Clock::kZero, Fire, &a), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(layer.ExtendTimerTo(System::Clock::Timeout(150), Fire, &a), CHIP_NO_ERROR);
    });
    // Now at 320, past the old expiry of 300 and short of the new one at 350.
    tick.advance(120);
    EXPECT_EQ(gFired.load(), 0);
    tick.advance(30);
    EXPECT_EQ(gFired.load(), 1);
    // A long step with no second expiry shows that the timer fires once and does not rearm.
    tick.advance(1000);
    EXPECT_EQ(gFired.load(), 1);
    onp_test::with_stack_lock([&] { EXPECT_FALSE(layer.IsTimerActive(Fire, &a)); });
}

TEST_F(PlatformTest, TimerPoolHoldsThirtyTwo) {
    // A key-value test run before this one in the same process may leave the coalesced map save
    // armed; let it fall due so that only the stack's own timer holds a node.
    {
        onp_test::ManualTick tick;
        tick.advance(PersistedStorage::KeyValueStoreManagerImpl::kKeyMapSaveDelayMs + 1);
    }
    auto& layer = System::SystemLayerImpl();
    // A timer is known by its callback and its state pointer, so a distinct address per entry
    // makes distinct timers. One entry more than the pool has nodes guarantees that the loop meets
    // the refusal.
    static char states[System::LayerImplTimerList::kTimerPoolSize + 1];
    onp_test::with_stack_lock([&] {
        size_t started = 0;
        CHIP_ERROR err = CHIP_NO_ERROR;
        for (auto& s : states) {
            // 3000000 ms are 50 minutes, so none of these expires while the pool is being filled
            // under the running tick.
            err = layer.StartTimer(System::Clock::Timeout(3000000), Fire, &s);
            if (err != CHIP_NO_ERROR)
                break;
            ++started;
        }
        // The operational-hours timer holds one node from the stack's start.
        EXPECT_EQ(started, System::LayerImplTimerList::kTimerPoolSize - 1);
        EXPECT_EQ(err, CHIP_ERROR_NO_MEMORY);
        // Gives the nodes back for later tests; the sweep also passes the entries whose start was
        // refused or not tried.
        for (auto& s : states)
            layer.CancelTimer(Fire, &s);
    });
}

TEST_F(PlatformTest, ScheduledWorkOfTheLayerRunsOnTheLoop) {
    gFired = 0;
    onp_test::with_stack_lock(
        [] { ASSERT_EQ(System::SystemLayerImpl().ScheduleWork(Fire, nullptr), CHIP_NO_ERROR); });
    // The empty item is queued after Fire, so its completion means that Fire has run.
    onp_test::on_matter_thread([] {});
    EXPECT_EQ(gFired.load(), 1);
}

TEST_F(PlatformTest, OperationalHoursGrowByOneAnHour) {
    onp_test::ManualTick tick;
    uint32_t before = 0, after = 0;
    onp_test::with_stack_lock(
        [&] { ASSERT_EQ(ConfigurationMgr().GetTotalOperationalHours(before), CHIP_NO_ERROR); });
    // 3600 * 1000 ms is one hour. A full hour crosses one expiry of an hourly timer wherever in
    // its period it stood, hence exactly one more.
    tick.advance(3600 * 1000);
    onp_test::with_stack_lock(
        [&] { ASSERT_EQ(ConfigurationMgr().GetTotalOperationalHours(after), CHIP_NO_ERROR); });
    EXPECT_EQ(after, before + 1);
}

TEST_F(PlatformTest, RealTimeIsUnknownUntilSetAndMovesWithTheTick) {
    auto& clock = System::Clock::gClockImpl;
    // Initialised again so that the result does not depend on a time set earlier in the process.
    ASSERT_EQ(clock.InitClock_RealTime(), CHIP_NO_ERROR);
    System::Clock::Milliseconds64 now{};
    EXPECT_EQ(clock.GetClock_RealTimeMS(now), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
    System::Clock::Microseconds64 us{};
    EXPECT_EQ(clock.GetClock_RealTime(us), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);

    onp_test::ManualTick tick;
    constexpr uint64_t kSetUs = 1767225600000000;  // 2026-01-01
    ASSERT_EQ(clock.SetClock_RealTime(System::Clock::Microseconds64(kSetUs)), CHIP_NO_ERROR);
    tick.advance(1500);
    ASSERT_EQ(clock.GetClock_RealTimeMS(now), CHIP_NO_ERROR);
    // The set time in milliseconds plus the step: 1767225600000 + 1500 = 1767225601500. The match
    // is exact because the tick stands still between the calls.
    EXPECT_EQ(now.count(), kSetUs / 1000 + 1500);
    // A time before the boot is no real time.
    ASSERT_EQ(clock.SetClock_RealTime(System::Clock::Microseconds64(1)), CHIP_NO_ERROR);
    EXPECT_EQ(clock.GetClock_RealTimeMS(now), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
}

// The manual tick is taken over before the first readings, so no real time slips in between and
// 250 ms show up as exactly 250000 us.
TEST_F(PlatformTest, MonotonicClockFollowsTheTick) {
    onp_test::ManualTick tick;
    auto& clock = System::Clock::gClockImpl;
    const uint64_t ms = clock.GetMonotonicMilliseconds64().count();
    const uint64_t us = clock.GetMonotonicMicroseconds64().count();
    tick.advance(250);
    EXPECT_EQ(clock.GetMonotonicMilliseconds64().count(), ms + 250);
    EXPECT_EQ(clock.GetMonotonicMicroseconds64().count(), us + 250000);
}

}  // namespace
