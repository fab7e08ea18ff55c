/*
 * Shows on the status light how long the update button has been held at start. The hook opens the
 * services it needs and subscribes to button and link events, whose callbacks only set flags on
 * the hook's thread. If the button is down, a small state machine waits on those flags: orange
 * blinking for up to three seconds, then steady red until the link is up, then off. Subscriptions
 * and records are given back on both paths.
 */
#include "applications/services/startup_dfu_hook/startup_dfu_hook.h"

#include <stdint.h>

#include "applications/services/input/input.h"
#include "applications/services/intercom/intercom.h"
#include "applications/services/status_lights/status_lights.h"
#include "core/check.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/state.h"
#include "core/status.h"
#include "core/thread.h"
#include "vesk_hal/resources.h"

namespace {

// Single bits, so both can be pending together; Any is their union, 1 | 2 = 3.
enum : uint32_t {
    StartupDfuHookFlagButtonRelease = 1,
    StartupDfuHookFlagIntercomSync = 2,
    StartupDfuHookFlagAny = 3,
};

typedef enum {
    StartupDfuHookStateDfuWarn = 0,
    StartupDfuHookStateDfuEnter = 1,
    StartupDfuHookStateAbort = 2,
    StartupDfuHookStateExit = 3,
} StartupDfuHookState;

constexpr uint32_t DFU_WARN_TIMEOUT_MS = 3000;
constexpr Color COLOR_WARNING_ORANGE = {0x00, 0xA5, 0xFF, 0xFF};
constexpr Color COLOR_UPDATE_RED = {0x00, 0x00, 0xFF, 0xFF};
constexpr Color COLOR_OFF = {0x00, 0x00, 0x00, 0xFF};

struct StartupDfuHook {
    Input* input;
    Intercom* intercom;
    StatusLights* status_lights;
    VeskPubSub* input_events;
    VeskPubSubSubscription* input_events_subscription;
    VeskStateSub* intercom_state_subscription;
};

// Runs for each input event but reacts only to the release of the update button. The context is
// the waiting thread's id, not the hook object, so the callback touches no state of the hook.
void startup_dfu_hook_input_event(const void* message, void* context) {
    const InputCommonEvent* event = static_cast<const InputCommonEvent*>(message);
    if (event->device == InputDeviceButton && event->button_event.button == dfu_boot_button &&
        event->button_event.action == InputActionRelease) {
        vesk_thread_flags_set(static_cast<VeskThreadId>(context), StartupDfuHookFlagButtonRelease);
    }
}

// Other link states are ignored: an error does not end the waiting.
void startup_dfu_hook_intercom_state(const void* item, void* context) {
    if (*static_cast<const uint8_t*>(item) == IntercomStatusOk) {
        vesk_thread_flags_set(static_cast<VeskThreadId>(context), StartupDfuHookFlagIntercomSync);
    }
}

// The subscriptions are made before startup_dfu_hook_should_run reads the button. A release after
// that read therefore sets the flag; the other way round, one falling in between would be lost and
// the warning would run its full time.
void startup_dfu_hook_construct(StartupDfuHook* hook) {
    hook->input = static_cast<Input*>(vesk_record_open(RECORD_INPUT));
    hook->intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    hook->status_lights = static_cast<StatusLights*>(vesk_record_open(RECORD_STATUS_LIGHTS));
    hook->input_events = static_cast<VeskPubSub*>(vesk_record_open(RECORD_INPUT_EVENTS));
    VeskThreadId self = vesk_thread_get_current_id();
    hook->input_events_subscription =
        vesk_pubsub_subscribe(hook->input_events, startup_dfu_hook_input_event, self);
    hook->intercom_state_subscription = vesk_state_subscribe(intercom_get_state(hook->intercom),
                                                             startup_dfu_hook_intercom_state, self);
}

// Unsubscribes first, while the objects behind the subscriptions are still held open, so no
// callback can set flags on this thread once the hook has ended. The records are then closed in
// reverse order of opening.
void startup_dfu_hook_destruct(StartupDfuHook* hook) {
    vesk_pubsub_unsubscribe(hook->input_events, hook->input_events_subscription);
    vesk_state_unsubscribe(hook->intercom_state_subscription);
    vesk_record_close(RECORD_INPUT_EVENTS);
    vesk_record_close(RECORD_STATUS_LIGHTS);
    vesk_record_close(RECORD_INTERCOM);
    vesk_record_close(RECORD_INPUT);
}

// Reads the current state instead of waiting for an event: a button held since power-up need not
// produce a new press.
bool startup_dfu_hook_should_run(StartupDfuHook* hook) {
    return (input_get_absolute_state(hook->input).buttons & dfu_boot_button_mask) != 0;
}

// The states run Warn, Enter, Abort, Exit, or Warn, Abort, Exit when a flag arrives within three
// seconds. Both ways pass through Abort, so the light is off when this returns.
void startup_dfu_hook_run(StartupDfuHook* hook) {
    StartupDfuHookState state = StartupDfuHookStateDfuWarn;
    while (state != StartupDfuHookStateExit) {
        switch (state) {
            case StartupDfuHookStateDfuWarn: {
                status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink,
                                         COLOR_WARNING_ORANGE);
                const uint32_t flags = vesk_thread_flags_wait(StartupDfuHookFlagAny,
                                                              VeskFlagWaitAny, DFU_WARN_TIMEOUT_MS);
                // Timeout is the one error result expected here, so it is compared before the
                // general error check, which stops on any other.
                if (flags == VeskFlagErrorTimeout) {
                    state = StartupDfuHookStateDfuEnter;
                } else {
                    vesk_check((flags & VeskFlagError) == 0);
                    state = StartupDfuHookStateAbort;
                }
                break;
            }
            case StartupDfuHookStateDfuEnter: {
                status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor,
                                         COLOR_UPDATE_RED);
                // Only the link flag is waited for and without a limit: once the light is red,
                // letting go of the button changes nothing.
                const uint32_t flags = vesk_thread_flags_wait(StartupDfuHookFlagIntercomSync,
                                                              VeskFlagWaitAny, VeskWaitForever);
                vesk_check((flags & VeskFlagError) == 0);
                state = StartupDfuHookStateAbort;
                break;
            }
            case StartupDfuHookStateAbort:
                status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, COLOR_OFF);
                state = StartupDfuHookStateExit;
                break;
            default:
                vesk_crash("Invalid StartupDfuHookState value");
        }
    }
}

}  // namespace

// The hook object can live on the stack because this call blocks until the state machine has ended
// and the callbacks are unsubscribed.
void startup_dfu_hook_on_system_start(void) {
    StartupDfuHook hook{};
    startup_dfu_hook_construct(&hook);
    if (startup_dfu_hook_should_run(&hook)) {
        startup_dfu_hook_run(&hook);
    }
    startup_dfu_hook_destruct(&hook);
}
