/*
 * Connects the generic platform manager to the POSIX event loop and queues device events for it.
 * _PostEvent copies an event into a ring under mQueueLock and asks the loop to run DrainEvents,
 * which takes events out in order and dispatches them. _InitChipStack must succeed before the loop
 * is used.
 */
#include "chip/platform/posix/platform_manager_impl.h"

namespace chip::DeviceLayer {

PlatformManagerImpl& PlatformManagerImpl::Instance() {
    static PlatformManagerImpl instance;
    return instance;
}

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
    VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
    ReturnErrorOnFailure(mLoop.Init());
    // Set after the loop's Init succeeds, so a failed start can be tried again.
    mInitialized = true;
    return CHIP_NO_ERROR;
}

void PlatformManagerImpl::_RunEventLoop() {
    mLoop.Run();
}

CHIP_ERROR PlatformManagerImpl::_StopEventLoopTask() {
    mLoop.Stop();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PlatformManagerImpl::_PostEvent(const ChipDeviceEvent* event) {
    bool first;
    {
        std::lock_guard<std::mutex> guard(mQueueLock);
        VerifyOrReturnError(mCount < kEventQueueSize, CHIP_ERROR_NO_MEMORY);
        // The tail is computed from head and count: with mHead 62 and 3 events queued, the next
        // goes to slot 65 % 64 = 1.
        mQueue[(mHead + mCount) % kEventQueueSize] = *event;
        first = mCount++ == 0;
    }
    // One drain per batch: the loop's own work queue is smaller than ours.
    if (first)
        return mLoop.PostWork(DrainEvents, reinterpret_cast<intptr_t>(this));
    return CHIP_NO_ERROR;
}

void PlatformManagerImpl::DrainEvents(intptr_t self) {
    auto* p = reinterpret_cast<PlatformManagerImpl*>(self);
    for (;;) {
        ChipDeviceEvent event;
        {
            std::lock_guard<std::mutex> guard(p->mQueueLock);
            if (p->mCount == 0)
                return;
            event = p->mQueue[p->mHead];
            p->mHead = (p->mHead + 1) % kEventQueueSize;
            --p->mCount;
        }
        // Dispatched from a copy with mQueueLock released, so a handler can post further events
        // without deadlock; this same loop then picks them up.
        p->DispatchEvent(&event);
    }
}

CHIP_ERROR PlatformManagerImpl::_StartChipTimer(System::Clock::Timeout delay) {
    (void)delay;  // the loop's system layer wakes itself
    mLoop.Wake();
    return CHIP_NO_ERROR;
}

void PlatformManagerImpl::_Shutdown() {
    if (!mInitialized)
        return;
    mLoop.Shutdown();
    mInitialized = false;
}

}  // namespace chip::DeviceLayer
