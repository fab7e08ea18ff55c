// The platform manager's generic part on the runtime core: the device-event queue, the stack lock
// and the event loop that runs on the thread that initialised the stack (the Matter service's).
// All Matter work runs there with the lock held; other threads hand work over through the queue.
#pragma once

#include <atomic>

#include <FreeRTOS.h>
#include <task.h>

#include "chip/platform/platform_manager.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/thread.h"

namespace chip::DeviceLayer::Internal {

class GenericPlatformManagerImpl_Vesk : public GenericPlatformManagerImpl {
  public:
    static constexpr uint32_t kEventQueueLength = 64;
    static constexpr uint32_t kEventSize = 40;

  protected:
    // The calling thread becomes the loop thread; then the system layer, the configuration
    // manager and the connectivity manager are initialised in that order.
    CHIP_ERROR _InitChipStack() override;
    void _RunEventLoop() override;
    // Ends a running loop after the event it is handling.
    CHIP_ERROR _StopEventLoopTask() override;
    void _LockChipStack() override;
    void _UnlockChipStack() override;
    bool _IsChipStackLockedByCurrentThread() const override;
    // Waits at most one tick for room.
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) override;
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout delay) override;
    void _Shutdown() override;
    // The stack lock exists from here on (threads that start before the generic part take it).
    void CreateStackLock();

  private:
    TimeOut_t mNextTimerBaseTime = {};
    TickType_t mNextTimerDurationTicks = 0;
    bool mChipTimerActive = false;  // these three: stack lock held
    std::atomic<VeskThreadId> mEventLoopTask{nullptr};
    VeskMutex* mChipStackLock = nullptr;
    VeskMessageQueue* mChipEventQueue = nullptr;
    std::atomic<bool> mShouldRunEventLoop{false};
};

}  // namespace chip::DeviceLayer::Internal
