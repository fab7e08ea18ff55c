/*
 * Runs the Matter event loop on one thread and lets other threads reach it through a message
 * queue. _InitChipStack records the calling thread, prepares the lock and the queue and must
 * precede _RunEventLoop, which then alternates between waiting for events without the lock and
 * dispatching them with it. One software timer, armed by _StartChipTimer, limits that wait. Where
 * the loop may be asleep, _StartChipTimer and _StopEventLoopTask post a no-op event to make it
 * look at the changed state.
 */
#include "matter_glue/platform/onp/generic_platform_manager_impl_vesk.h"

#include <cstring>

#include "chip/core/logging.h"
#include "chip/platform/configuration.h"
#include "core/check.h"
#include "core/kernel.h"
#include "matter_glue/platform/onp/system_layer_impl_vesk.h"

namespace chip::DeviceLayer::Internal {

// Events travel as raw bytes in fixed-size slots, so a grown event type must fail the build here
// and not overrun a slot.
static_assert(sizeof(ChipDeviceEvent) <= GenericPlatformManagerImpl_Vesk::kEventSize);

CHIP_ERROR GenericPlatformManagerImpl_Vesk::_InitChipStack() {
    vTaskSetTimeOutState(&mNextTimerBaseTime);
    mNextTimerDurationTicks = 0;
    mChipTimerActive = false;
    mEventLoopTask.store(vesk_thread_get_current_id());
    CreateStackLock();
    if (mChipEventQueue == nullptr) {
        mChipEventQueue = vesk_message_queue_alloc(kEventQueueLength, kEventSize);
    } else {
        // A repeated initialisation keeps the queue but drops leftover events, which the new loop
        // would otherwise dispatch.
        vesk_message_queue_reset(mChipEventQueue);
    }
    mShouldRunEventLoop.store(false);

    CHIP_ERROR err = System::SystemLayerImpl().Init();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "SystemLayer initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = ConfigurationMgr().Init();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Configuration Manager initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    // A port without a connectivity manager is accepted: null skips this step and initialisation
    // still succeeds.
    if (ConnectivityManager* connectivity = GetConnectivityManager()) {
        SetPlatformEventReceiver(connectivity);
        err = connectivity->Init();
        if (err != CHIP_NO_ERROR) {
            ChipLogError(DeviceLayer, "Connectivity Manager initialization failed: %lx",
                         static_cast<unsigned long>(err.AsInteger()));
            return err;
        }
    }
    return CHIP_NO_ERROR;
}

void GenericPlatformManagerImpl_Vesk::CreateStackLock() {
    if (mChipStackLock == nullptr)
        mChipStackLock = vesk_mutex_alloc(VeskMutexTypeNormal);
}

void GenericPlatformManagerImpl_Vesk::_LockChipStack() {
    vesk_check(mChipStackLock != nullptr);
    vesk_check(vesk_mutex_acquire(mChipStackLock, VeskWaitForever) == VeskStatusOk);
}

void GenericPlatformManagerImpl_Vesk::_UnlockChipStack() {
    vesk_check(mChipStackLock != nullptr);
    vesk_check(vesk_mutex_release(mChipStackLock) == VeskStatusOk);
}

bool GenericPlatformManagerImpl_Vesk::_IsChipStackLockedByCurrentThread() const {
    // Before initialisation there is no loop thread or lock to compare with, so the answer is true
    // and lock checks made during start-up pass.
    if (mEventLoopTask.load() == nullptr || mChipStackLock == nullptr)
        return true;
    return vesk_mutex_get_owner(mChipStackLock) == vesk_thread_get_current_id();
}

CHIP_ERROR GenericPlatformManagerImpl_Vesk::_PostEvent(const ChipDeviceEvent* event) {
    VerifyOrReturnError(mChipEventQueue != nullptr, CHIP_ERROR_INTERNAL);
    // The queue's messages are kEventSize bytes long. Copying through a zeroed slot keeps it from
    // reading beyond a smaller event.
    uint8_t slot[kEventSize] = {};
    memcpy(slot, event, sizeof(*event));
    // Interrupt context cannot block, so a full queue fails there at once.
    const VeskWait wait = vesk_kernel_is_irq_or_masked() ? 0 : 1;
    const VeskStatus status = vesk_message_queue_put(mChipEventQueue, slot, wait);
    if (status != VeskStatusOk) {
        ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue");
        // Keeps the low 24 bits of the status as the platform error's value; a status of -2 would
        // become 0xFFFFFE.
        return ChipErrorPlatform(static_cast<uint32_t>(status) & 0xFFFFFFu);
    }
    return CHIP_NO_ERROR;
}

// Arms the single timer, replacing a pending one. The fields are set before the no-op event is
// posted, so that the woken loop computes its wait from the new values. The loop thread needs no
// event, as it reads them on its next round.
CHIP_ERROR GenericPlatformManagerImpl_Vesk::_StartChipTimer(System::Clock::Timeout delay) {
    mChipTimerActive = true;
    vTaskSetTimeOutState(&mNextTimerBaseTime);
    mNextTimerDurationTicks = vesk_ms_to_ticks(delay.count());
    // A loop waiting on the queue must recompute its time-out.
    if (vesk_thread_get_current_id() != mEventLoopTask.load()) {
        ChipDeviceEvent event;
        event.Type = DeviceEventType::kNoOp;
        ReturnErrorOnFailure(PostEvent(&event));
    }
    return CHIP_NO_ERROR;
}

void GenericPlatformManagerImpl_Vesk::_RunEventLoop() {
    LockChipStack();
    bool idle = false;
    // Claims the loop atomically: a second caller finds the flag already true and leaves without
    // touching the running loop.
    if (!mShouldRunEventLoop.compare_exchange_strong(idle, true)) {
        ChipLogError(DeviceLayer, "Error trying to run the event loop while it is already running");
        UnlockChipStack();
        return;
    }
    while (mShouldRunEventLoop.load()) {
        VeskWait wait = VeskWaitForever;
        if (mChipTimerActive) {
            // While time remains, this call also lowers the duration to what is left and restarts
            // the base from now. A 100-tick timer checked after 30 ticks leaves 70, which becomes
            // the wait below.
            if (xTaskCheckForTimeOut(&mNextTimerBaseTime, &mNextTimerDurationTicks) == pdTRUE) {
                // Cleared before the handler runs, so that a timer armed from inside it stays
                // armed.
                mChipTimerActive = false;
                const CHIP_ERROR err = System::SystemLayerImpl().HandlePlatformTimer();
                if (err != CHIP_NO_ERROR) {
                    ChipLogError(DeviceLayer, "Error handling CHIP timers: %lx",
                                 static_cast<unsigned long>(err.AsInteger()));
                }
                // Polls the queue without sleeping, so that the next round soon picks up a timer
                // the handler armed.
                wait = 0;
            } else {
                wait = mNextTimerDurationTicks;
            }
        }
        // Holding the lock while asleep would keep other threads out of the stack for the whole
        // wait.
        UnlockChipStack();
        alignas(ChipDeviceEvent) uint8_t slot[kEventSize];
        VeskStatus status = vesk_message_queue_get(mChipEventQueue, slot, wait);
        LockChipStack();
        // Empties the queue under one hold of the lock. Timers and the stop flag are looked at
        // again only once no event is left.
        while (status == VeskStatusOk) {
            DispatchEvent(reinterpret_cast<const ChipDeviceEvent*>(slot));
            status = vesk_message_queue_get(mChipEventQueue, slot, 0);
        }
    }
    UnlockChipStack();
}

CHIP_ERROR GenericPlatformManagerImpl_Vesk::_StopEventLoopTask() {
    // With no loop running there is nothing to wake, and the call succeeds without posting.
    if (!mShouldRunEventLoop.exchange(false))
        return CHIP_NO_ERROR;
    ChipDeviceEvent event;
    event.Type = DeviceEventType::kNoOp;
    return PostEvent(&event);
}

// Shuts down the system layer. The queue and the lock are kept, and a later _InitChipStack uses
// them again.
void GenericPlatformManagerImpl_Vesk::_Shutdown() {
    ChipLogProgress(DeviceLayer, "Inet Layer shutdown");
    ChipLogProgress(DeviceLayer, "System Layer shutdown");
    System::SystemLayerImpl().Shutdown();
}

}  // namespace chip::DeviceLayer::Internal
