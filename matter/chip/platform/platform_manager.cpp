/*
 * Holds the process-wide manager pointer and implements the platform-independent half of the event
 * loop: handler registration, work scheduling and dispatch. Scheduled work is wrapped in an event
 * and posted to the platform's queue; when the loop hands that event to _DispatchEvent, the
 * function is called. Other events pass to the platform receiver first and then, if public, to the
 * application handlers. SetPlatformManager must run before PlatformMgr, which aborts when nothing
 * is installed.
 */
#include "chip/platform/platform_manager.h"

#include <atomic>
#include <cstdlib>

#include "chip/core/logging.h"

namespace chip::DeviceLayer {

namespace {
std::atomic<PlatformManager*> gPlatformManager{nullptr};
// Milliseconds on the monotonic clock; atomic, so it can be read without the stack lock.
std::atomic<uint64_t> gStackStartMs{0};
}  // namespace

PlatformManager& PlatformMgr() {
    PlatformManager* mgr = gPlatformManager.load();
    if (mgr == nullptr)
        abort();  // the platform installs its manager at start-up
    return *mgr;
}

void SetPlatformManager(PlatformManager* manager) {
    gPlatformManager.store(manager);
}

// The start time is stored only after the platform's own initialisation succeeds, so a failed
// attempt leaves the earlier value.
CHIP_ERROR PlatformManager::InitChipStack() {
    ReturnErrorOnFailure(_InitChipStack());
    gStackStartMs.store(System::Clock::SystemClock().GetMonotonicTimestamp().count());
    return CHIP_NO_ERROR;
}

void PlatformManager::PostEventOrDie(const ChipDeviceEvent* event) {
    const CHIP_ERROR err = PostEvent(event);
    if (!err.IsSuccess()) {
        ChipLogError(DeviceLayer, "Failed to post event %u: %lx", event->Type,
                     static_cast<unsigned long>(err.AsInteger()));
        chipDie();
    }
}

namespace Internal {

System::Clock::Timestamp GetStackStartTimestamp() {
    return System::Clock::Timestamp(gStackStartMs.load());
}

// A handler is identified by function and argument together, so one function may be registered
// with several arguments. The duplicate check comes before the capacity check: repeating a
// registered pair succeeds even with all 8 entries taken, while a ninth distinct pair fails.
CHIP_ERROR GenericPlatformManagerImpl::_AddEventHandler(EventHandlerFunct handler, intptr_t arg) {
    VerifyOrReturnError(handler != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    for (size_t i = 0; i < mHandlerCount; ++i) {
        if (mHandlers[i].fn == handler && mHandlers[i].arg == arg)
            return CHIP_NO_ERROR;
    }
    VerifyOrReturnError(mHandlerCount < kMaxEventHandlers, CHIP_ERROR_NO_MEMORY);
    mHandlers[mHandlerCount++] = Handler{handler, arg};
    return CHIP_NO_ERROR;
}

void GenericPlatformManagerImpl::_RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) {
    for (size_t i = 0; i < mHandlerCount; ++i) {
        if (mHandlers[i].fn == handler && mHandlers[i].arg == arg) {
            // Shifts the later entries down instead of moving the last one into the gap, because
            // dispatch order depends on order of addition. Removing B from A, B, C leaves A, C. An
            // unknown pair changes nothing.
            for (size_t k = i + 1; k < mHandlerCount; ++k)
                mHandlers[k - 1] = mHandlers[k];
            --mHandlerCount;
            return;
        }
    }
}

// Success means only that the event was queued; fn has not run yet. On failure fn will not run, so
// the caller keeps whatever arg refers to, as the UDP receive callback does when it takes its
// datagram back.
CHIP_ERROR GenericPlatformManagerImpl::_ScheduleWork(AsyncWorkFunct fn, intptr_t arg) {
    ChipDeviceEvent event;
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = fn;
    event.CallWorkFunct.Arg = arg;
    const CHIP_ERROR err = PostEvent(&event);
    if (!err.IsSuccess()) {
        ChipLogError(DeviceLayer, "Failed to schedule work: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
    }
    return err;
}

// Differs from _ScheduleWork only in the posting call. Unless a platform overrides
// _PostBackgroundEvent, both end up in the same queue.
CHIP_ERROR GenericPlatformManagerImpl::_ScheduleBackgroundWork(AsyncWorkFunct fn, intptr_t arg) {
    ChipDeviceEvent event;
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = fn;
    event.CallWorkFunct.Arg = arg;
    const CHIP_ERROR err = PostBackgroundEvent(&event);
    if (!err.IsSuccess()) {
        ChipLogError(DeviceLayer, "Failed to schedule background work: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
    }
    return err;
}

// Work, lambda and no-op events return early and reach neither the receiver nor the handlers.
void GenericPlatformManagerImpl::_DispatchEvent(const ChipDeviceEvent* event) {
    switch (event->Type) {
        case DeviceEventType::kNoOp:
            return;
        case DeviceEventType::kCallWorkFunct:
            if (event->CallWorkFunct.WorkFunct != nullptr) {
                event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg);
            }
            return;
        case DeviceEventType::kChipLambdaEvent:
            if (event->LambdaEvent.Function != nullptr) {
                event->LambdaEvent.Function(event->LambdaEvent.Context);
            }
            return;
        default:
            break;
    }
    // The platform receiver runs before the public check, so it also sees internal events, and
    // before the application handlers, so its own handling of the event comes first.
    if (mReceiver != nullptr)
        mReceiver->OnPlatformEvent(event);
    if (!DeviceEventType::IsPublic(event->Type))
        return;
    // A snapshot: handlers may add or remove handlers while they run.
    Handler snapshot[kMaxEventHandlers];
    // Changes made by a handler take effect from the next dispatch: one added now is not called
    // for this event, and one removed now is still called if its turn has not come. An argument
    // must therefore stay valid until the current dispatch ends.
    const size_t count = mHandlerCount;
    for (size_t i = 0; i < count; ++i)
        snapshot[i] = mHandlers[i];
    for (size_t i = count; i > 0; --i)
        snapshot[i - 1].fn(event, snapshot[i - 1].arg);
}

}  // namespace Internal
}  // namespace chip::DeviceLayer
