// The stack's system layer on the firmware: the sorted timer pool of the stack, woken through the
// platform manager's loop, and work handed to the loop as lambda events.
#pragma once

#include "chip/system/layer.h"

namespace chip::System {

class LayerImplVesk final : public LayerImplTimerList {
  public:
    static constexpr size_t kWorkPoolSize = kTimerPoolSize;

    CHIP_ERROR Init() override;
    // Runs onComplete(this, appState) on the loop thread after the events queued before it.
    CHIP_ERROR ScheduleWork(TimerCompleteCallback onComplete, void* appState) override;
    // Loop thread, stack lock held: runs due timers and re-arms the platform timer.
    CHIP_ERROR HandlePlatformTimer() { return HandleExpiredTimers(); }

  protected:
    void StartPlatformTimer(Clock::Timeout delay) override;

  private:
    struct WorkNode {
        LayerImplVesk* layer;
        TimerCompleteCallback callback;
        void* appState;
        bool used;
    };
    static void RunWork(void* context);

    WorkNode mWorkPool[kWorkPoolSize] = {};
};

// The firmware's one system layer.
LayerImplVesk& SystemLayerImpl();

}  // namespace chip::System
