/*
 * Runs the stack's timers and deferred work on the platform manager's loop. ScheduleWork keeps a
 * callback in a node of a fixed pool and posts an event that points to it; RunWork later frees the
 * node and makes the call.
 */
#include "matter_glue/platform/onp/system_layer_impl_vesk.h"

#include "chip/platform/device_event.h"
#include "chip/platform/platform_manager.h"

namespace chip::System {

LayerImplVesk& SystemLayerImpl() {
    static LayerImplVesk layer;
    return layer;
}

CHIP_ERROR LayerImplVesk::Init() {
    ReturnErrorOnFailure(LayerImplTimerList::Init());
    for (auto& node : mWorkPool)
        node.used = false;
    return CHIP_NO_ERROR;
}

// A request made before initialisation is dropped.
void LayerImplVesk::StartPlatformTimer(Clock::Timeout delay) {
    if (IsInitialized())
        (void)DeviceLayer::PlatformMgr().StartChipTimer(delay);
}

CHIP_ERROR LayerImplVesk::ScheduleWork(TimerCompleteCallback onComplete, void* appState) {
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(onComplete != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    WorkNode* node = nullptr;
    for (auto& n : mWorkPool) {
        if (!n.used) {
            node = &n;
            break;
        }
    }
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    *node = WorkNode{this, onComplete, appState, true};
    DeviceLayer::ChipDeviceEvent event;
    event.Type = DeviceLayer::DeviceEventType::kChipLambdaEvent;
    event.LambdaEvent.Function = RunWork;
    event.LambdaEvent.Context = node;
    const CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
    // Without a posted event RunWork never gets this node, so it must be released here.
    if (err != CHIP_NO_ERROR)
        node->used = false;
    return err;
}

void LayerImplVesk::RunWork(void* context) {
    auto* node = static_cast<WorkNode*>(context);
    // Copied first, since a freed node may be filled again while the callback runs.
    const WorkNode work = *node;
    node->used = false;  // free before the call, so that the work can schedule itself again
    work.callback(work.layer, work.appState);
}

}  // namespace chip::System
