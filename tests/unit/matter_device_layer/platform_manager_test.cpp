/*
 * Runs the generic platform manager with no task and no real lock, over an in-memory queue emptied
 * by hand. Posted events and scheduled work are copied into that queue, and RunEventLoop takes
 * them out in order and hands each to DispatchEvent, which calls the handlers and the receiver. A
 * settable capacity provokes a full queue, to show how ScheduleWork and PostEventOrDie pass the
 * failure on. Handlers record through gOrder, which must point at a live vector before anything
 * that uses it is dispatched.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "chip/platform/platform_manager.h"

using namespace chip;
using namespace chip::DeviceLayer;

namespace {

// The generic part over a plain queue, run by hand.
class QueuePlatform : public Internal::GenericPlatformManagerImpl {
  public:
    std::deque<ChipDeviceEvent> queue;
    size_t capacity = 4;
    void Drain() {
        while (!queue.empty()) {
            // Copied out because pop_front destroys the element, while DispatchEvent still needs a
            // valid pointer.
            const ChipDeviceEvent e = queue.front();
            queue.pop_front();
            DispatchEvent(&e);
        }
    }

  protected:
    CHIP_ERROR _InitChipStack() override { return CHIP_NO_ERROR; }
    // Returns when the queue is empty instead of waiting, so a test can post more and call
    // RunEventLoop again.
    void _RunEventLoop() override { Drain(); }
    CHIP_ERROR _StopEventLoopTask() override { return CHIP_NO_ERROR; }
    void _LockChipStack() override {}
    void _UnlockChipStack() override {}
    bool _IsChipStackLockedByCurrentThread() const override { return true; }
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) override {
        VerifyOrReturnError(queue.size() < capacity, ChipErrorPlatform(1));
        queue.push_back(*event);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout) override { return CHIP_NO_ERROR; }
    void _Shutdown() override {}
};

std::vector<int>* gOrder = nullptr;

void HandlerA(const ChipDeviceEvent*, intptr_t arg) {
    gOrder->push_back(static_cast<int>(arg));
}

struct Receiver : PlatformEventReceiver {
    std::vector<uint16_t> seen;
    void OnPlatformEvent(const ChipDeviceEvent* e) override { seen.push_back(e->Type); }
};

TEST(GenericPlatformManager, DispatchesWorkAndPublicEventsNewestHandlerFirst) {
    QueuePlatform pm;
    Receiver receiver;
    pm.SetPlatformEventReceiver(&receiver);
    std::vector<int> order;
    gOrder = &order;
    ASSERT_EQ(pm.AddEventHandler(HandlerA, 1), CHIP_NO_ERROR);
    ASSERT_EQ(pm.AddEventHandler(HandlerA, 2), CHIP_NO_ERROR);
    ASSERT_EQ(pm.AddEventHandler(HandlerA, 2), CHIP_NO_ERROR);  // once only

    ASSERT_EQ(pm.ScheduleWork([](intptr_t arg) { gOrder->push_back(static_cast<int>(arg)); }, 9),
              CHIP_NO_ERROR);
    ChipDeviceEvent pub;
    pub.Type = DeviceEventType::kCommissioningComplete;
    ASSERT_EQ(pm.PostEvent(&pub), CHIP_NO_ERROR);
    ChipDeviceEvent internal;
    internal.Type = 0x0100;  // platform-internal: the receiver only
    ASSERT_EQ(pm.PostEvent(&internal), CHIP_NO_ERROR);
    pm.RunEventLoop();
    // The work item was queued first, hence 9. The public event then reaches argument 2 before 1,
    // and the internal event adds nothing.
    EXPECT_EQ(order, (std::vector<int>{9, 2, 1}));
    EXPECT_EQ(receiver.seen,
              (std::vector<uint16_t>{DeviceEventType::kCommissioningComplete, 0x0100}));

    // Removal goes by function and argument together: the same function registered with 1 stays.
    pm.RemoveEventHandler(HandlerA, 2);
    order.clear();
    ASSERT_EQ(pm.PostEvent(&pub), CHIP_NO_ERROR);
    pm.RunEventLoop();
    EXPECT_EQ(order, std::vector<int>{1});
}

TEST(GenericPlatformManager, FullQueueFailsScheduleWork) {
    QueuePlatform pm;
    pm.capacity = 1;
    ASSERT_EQ(pm.ScheduleWork([](intptr_t) {}, 0), CHIP_NO_ERROR);
    // Nothing has drained the first item, so it still fills the single slot and the queue's own
    // error comes back unchanged.
    EXPECT_EQ(pm.ScheduleWork([](intptr_t) {}, 0), ChipErrorPlatform(1));
}

TEST(GenericPlatformManagerDeathTest, PostEventOrDieStopsOnAFullQueue) {
    QueuePlatform pm;
    pm.capacity = 0;
    ChipDeviceEvent e;
    e.Type = DeviceEventType::kDnssdRestartNeeded;
    EXPECT_DEATH(pm.PostEventOrDie(&e), "Failed to post event");
}

}  // namespace
