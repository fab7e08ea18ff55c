// The platform manager: the stack's event queue and loop, its lock and the hand-over of work to
// its thread. A platform derives from GenericPlatformManagerImpl and supplies the queue, the
// loop and the lock; the generic part keeps the application handlers and dispatches.
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/platform/device_event.h"
#include "chip/system/clock.h"

namespace chip::DeviceLayer {

class PlatformManager {
  public:
    using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

    virtual ~PlatformManager() = default;

    // Once, on the thread that will run the loop. The device's up time counts from here.
    CHIP_ERROR InitChipStack();
    // Stack thread or with the stack lock held.
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0) {
        return _AddEventHandler(handler, arg);
    }
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0) {
        _RemoveEventHandler(handler, arg);
    }
    // Any thread: fn(arg) runs later on the stack's thread.
    CHIP_ERROR ScheduleWork(AsyncWorkFunct fn, intptr_t arg = 0) { return _ScheduleWork(fn, arg); }
    CHIP_ERROR ScheduleBackgroundWork(AsyncWorkFunct fn, intptr_t arg = 0) {
        return _ScheduleBackgroundWork(fn, arg);
    }
    // Runs the loop on the calling thread until it is stopped.
    void RunEventLoop() { _RunEventLoop(); }
    CHIP_ERROR StopEventLoopTask() { return _StopEventLoopTask(); }
    // Any thread but the loop's own (the lock is not recursive); may block.
    void LockChipStack() { _LockChipStack(); }
    void UnlockChipStack() { _UnlockChipStack(); }
    bool IsChipStackLockedByCurrentThread() const { return _IsChipStackLockedByCurrentThread(); }
    // Any thread; fails when the queue stays full.
    CHIP_ERROR PostEvent(const ChipDeviceEvent* event) { return _PostEvent(event); }
    // As PostEvent; a failure stops the firmware.
    void PostEventOrDie(const ChipDeviceEvent* event);
    CHIP_ERROR PostBackgroundEvent(const ChipDeviceEvent* event) {
        return _PostBackgroundEvent(event);
    }
    // Stack thread: hands one event to its receivers.
    void DispatchEvent(const ChipDeviceEvent* event) { _DispatchEvent(event); }
    // The system layer's timer: wake the loop after delay.
    CHIP_ERROR StartChipTimer(System::Clock::Timeout delay) { return _StartChipTimer(delay); }
    void Shutdown() { _Shutdown(); }

  protected:
    virtual CHIP_ERROR _InitChipStack() = 0;
    virtual CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg) = 0;
    virtual void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) = 0;
    virtual CHIP_ERROR _ScheduleWork(AsyncWorkFunct fn, intptr_t arg) = 0;
    virtual CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct fn, intptr_t arg) = 0;
    virtual void _RunEventLoop() = 0;
    virtual CHIP_ERROR _StopEventLoopTask() = 0;
    virtual void _LockChipStack() = 0;
    virtual void _UnlockChipStack() = 0;
    virtual bool _IsChipStackLockedByCurrentThread() const = 0;
    virtual CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) = 0;
    virtual CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) = 0;
    virtual void _DispatchEvent(const ChipDeviceEvent* event) = 0;
    virtual CHIP_ERROR _StartChipTimer(System::Clock::Timeout delay) = 0;
    virtual void _Shutdown() = 0;
};

// The platform's instance (installed at start-up, before any other thread posts to it).
PlatformManager& PlatformMgr();
void SetPlatformManager(PlatformManager* manager);

// What the generic dispatch hands non-internal events to (the connectivity manager).
class PlatformEventReceiver {
  public:
    virtual ~PlatformEventReceiver() = default;
    virtual void OnPlatformEvent(const ChipDeviceEvent* event) = 0;
};

namespace Internal {

// When InitChipStack last succeeded (0 before it): where the default up time counts from.
System::Clock::Timestamp GetStackStartTimestamp();

class GenericPlatformManagerImpl : public PlatformManager {
  public:
    static constexpr size_t kMaxEventHandlers = 8;

    void SetPlatformEventReceiver(PlatformEventReceiver* receiver) { mReceiver = receiver; }

  protected:
    CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg) override;
    void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) override;
    CHIP_ERROR _ScheduleWork(AsyncWorkFunct fn, intptr_t arg) override;
    CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct fn, intptr_t arg) override;
    CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) override {
        return _PostEvent(event);
    }
    // Work and lambdas run; no-ops wake only; the rest goes to the platform receiver and,
    // for public events, to every application handler, the most recently added first.
    void _DispatchEvent(const ChipDeviceEvent* event) override;

  private:
    struct Handler {
        EventHandlerFunct fn = nullptr;
        intptr_t arg = 0;
    };
    Handler mHandlers[kMaxEventHandlers];  // in order of addition
    size_t mHandlerCount = 0;
    PlatformEventReceiver* mReceiver = nullptr;
};

}  // namespace Internal
}  // namespace chip::DeviceLayer
