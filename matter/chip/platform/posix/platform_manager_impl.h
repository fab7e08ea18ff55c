// The host's platform manager: the device event queue and the stack's thread over the POSIX
// event loop, with the system layer and the stack lock it owns.
#pragma once
#include <mutex>

#include "chip/platform/platform_manager.h"
#include "chip/platform/posix/event_loop.h"

namespace chip::DeviceLayer {

class PlatformManagerImpl final : public Internal::GenericPlatformManagerImpl {
  public:
    static constexpr size_t kEventQueueSize = 64;

    static PlatformManagerImpl& Instance();
    Posix::EventLoop& Loop() { return mLoop; }
    System::Layer& SystemLayer() { return mLoop.SystemLayer(); }

  protected:
    CHIP_ERROR _InitChipStack() override;
    void _RunEventLoop() override;
    CHIP_ERROR _StopEventLoopTask() override;
    void _LockChipStack() override { mLoop.Lock(); }
    void _UnlockChipStack() override { mLoop.Unlock(); }
    bool _IsChipStackLockedByCurrentThread() const override { return mLoop.IsStackThread(); }
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) override;
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout delay) override;
    void _Shutdown() override;

  private:
    static void DrainEvents(intptr_t self);

    Posix::EventLoop mLoop;
    bool mInitialized = false;
    std::mutex mQueueLock;
    ChipDeviceEvent mQueue[kEventQueueSize];
    size_t mHead = 0;
    size_t mCount = 0;
};

}  // namespace chip::DeviceLayer
