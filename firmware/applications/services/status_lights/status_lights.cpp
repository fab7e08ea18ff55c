/*
 * Drives the RGB status light from commands that pick an animation or set the brightness. Commands
 * from the intercom channel and from local callers enter one queue; the event loop takes them out,
 * checks them and runs the matching handler. A running animation is stepped by a periodic timer on
 * the same loop, so animation state needs no lock. Link changes are noted on another thread and
 * reach the loop as event bits: a link that is up opens the channel, one that fails turns the
 * light off.
 */
#include "applications/services/status_lights/status_lights.h"

#include <string.h>

#include "applications/services/intercom/intercom.h"
#include "applications/services/status_lights/status_lights_i.h"
#include "applications/services/status_lights/status_lights_presets.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/state.h"
#include "vesk_hal/pwm.h"

#define TAG "StatusLights"

// After allocation, preset_instance, preset_api, active_color, brightness and repeat_counter are
// touched only from event loop callbacks. Other threads must go through the queue or the event
// bits.
struct StatusLights {
    VeskEventLoop* event_loop;
    VeskMessageQueue* command_queue;  // StatusLightsCommand, from the channel and local callers
    VeskEventLoopTimer* timer;        // steps the running animation
    Intercom* intercom;
    VeskStateSub* intercom_state_sub;
    bool link_was_ok;       // the link has reached Ok; written on the thread changing its status
    void* preset_instance;  // the running animation object, or null
    const StatusLightsPresetBase* preset_api;  // entry of the last preset started; null for Off
    Color active_color;                        // what the animation produced last
    float brightness;                          // 0.0..1.0
    uint32_t repeat_counter;                   // steps taken by the running animation
};

namespace {

constexpr uint32_t COMMAND_QUEUE_SIZE = 8;
constexpr uint8_t BRIGHTNESS_MAX_PERCENT = 100;

// Separate bits, because both may be set before the loop gets to run and then arrive in one call.
enum : uint32_t {
    StatusLightsEventIntercomOk = 1,
    StatusLightsEventIntercomFailed = 2,
};

void status_lights_set_output(Color color, float brightness) {
    vesk_hal_pwm_set_rgb(status_lights_scale_component(color.r, brightness),
                         status_lights_scale_component(color.g, brightness),
                         status_lights_scale_component(color.b, brightness));
}

// Does nothing without a running animation. The outputs keep their last duty: callers decide
// whether to stop them or to go straight on to another preset. preset_api is needed for the free
// and is left in place.
void status_lights_stop_animation(StatusLights* sl) {
    if (sl->preset_instance != nullptr) {
        sl->preset_api->free(sl->preset_instance);
        sl->preset_instance = nullptr;
        vesk_event_loop_timer_stop(sl->timer);
    }
}

// One animation step, called by the timer and once directly at the start. It needs a live
// instance, which is why stopping an animation also stops the timer.
void status_lights_run_pattern(void* context) {
    StatusLights* sl = static_cast<StatusLights*>(context);
    vesk_check(sl->preset_instance != nullptr && sl->preset_api != nullptr);
    const StatusLightsPresetBase* api = sl->preset_api;
    api->run(sl->preset_instance, &sl->active_color);
    // A preset may insist on full brightness; otherwise the set brightness scales its color.
    status_lights_set_output(sl->active_color, api->override_brightness ? 1.0f : sl->brightness);
    // A repeat_count of 0 runs without end. With 3, the direct call is step 1 and two timer ticks
    // make steps 2 and 3, so the animation ends two periods after it began.
    if (api->repeat_count != 0 && ++sl->repeat_counter >= api->repeat_count) {
        // preset_api stays: a later brightness change re-shows the last color.
        status_lights_stop_animation(sl);
        vesk_hal_pwm_stop();
    }
}

// Replaces whatever is running; asking for the same preset again starts it from its first step.
void status_lights_do_run_preset(StatusLights* sl, const StatusLightsCommand* command) {
    const StatusLightsPreset preset = command->run_preset.preset;
    vesk_check(preset < StatusLightsPresetsCount);
    status_lights_stop_animation(sl);
    sl->preset_api = status_lights_preset_list[preset];
    // Off has no table entry. With preset_api null, a later brightness command only stores its
    // value and leaves the outputs alone.
    if (sl->preset_api == nullptr) {
        vesk_hal_pwm_stop();
        return;
    }
    vesk_check(sl->preset_api->period_ms != 0);
    sl->preset_instance = sl->preset_api->alloc(command->run_preset.color);
    sl->repeat_counter = 0;
    vesk_event_loop_timer_start(sl->timer, vesk_ms_to_ticks(sl->preset_api->period_ms));
    // The first step's duty is in place before the outputs start: the duty registers still hold
    // the color shown last, which must not flash up.
    status_lights_run_pattern(sl);
    // A preset with a single step has already ended inside the call above and stopped the outputs;
    // starting them here would light its color again.
    if (sl->preset_instance != nullptr) {
        vesk_hal_pwm_start();
    }
}

// Turns percent into a factor, 50 becoming 0.5, and applies it to the last color at once instead
// of waiting for the next timer step.
void status_lights_do_set_brightness(StatusLights* sl, const StatusLightsCommand* command) {
    vesk_check(command->set_brightness.brightness <= BRIGHTNESS_MAX_PERCENT);
    sl->brightness = static_cast<float>(command->set_brightness.brightness) * 0.01f;
    if (sl->preset_api != nullptr) {
        status_lights_set_output(sl->active_color, sl->brightness);
    }
}

typedef void (*StatusLightsCommandHandler)(StatusLights* sl, const StatusLightsCommand* command);

// Indexed by the command id, so the order must match the ids: run preset first, set brightness
// second. A new command needs its handler here and its own limits in
// status_lights_command_is_valid.
constexpr StatusLightsCommandHandler command_handlers[] = {
    status_lights_do_run_preset,
    status_lights_do_set_brightness,
};
constexpr size_t command_handlers_count = sizeof(command_handlers) / sizeof(command_handlers[0]);

// Commands from the other side are outside input: one that breaks the rules is dropped with a
// warning instead of reaching the handlers' checks.
bool status_lights_command_is_valid(const StatusLightsCommand* command) {
    // Tested first because the id indexes the handler table and tells which part of the command
    // holds meaningful values. Ids without further limits pass.
    if (command->id >= command_handlers_count) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Unknown command id %u dropped",
                              static_cast<unsigned>(command->id));
        return false;
    }
    if (command->id == StatusLightsCommandIdRunPreset &&
        command->run_preset.preset >= StatusLightsPresetsCount) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Unknown preset %u dropped",
                              static_cast<unsigned>(command->run_preset.preset));
        return false;
    }
    if (command->id == StatusLightsCommandIdSetBrightness &&
        command->set_brightness.brightness > BRIGHTNESS_MAX_PERCENT) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Brightness %u%% out of range dropped",
                              static_cast<unsigned>(command->set_brightness.brightness));
        return false;
    }
    return true;
}

// Takes one command for each call. The loop calls this when the queue holds something, so the get
// does not wait, and an empty queue is a failed check. Local commands pass the same validation as
// those from the link.
void status_lights_command_queue_handler(void* object, void* context) {
    (void)object;
    StatusLights* sl = static_cast<StatusLights*>(context);
    StatusLightsCommand command;
    vesk_check(vesk_message_queue_get(sl->command_queue, &command, 0) == VeskStatusOk);
    if (status_lights_command_is_valid(&command)) {
        command_handlers[command.id](sl, &command);
    }
}

void status_lights_custom_event(uint32_t events, void* context) {
    StatusLights* sl = static_cast<StatusLights*>(context);
    // A link that died before this turn would never take the ChannelReady: do not wait for it.
    // Without a link object (a test of the light alone) there is no channel to open.
    if ((events & StatusLightsEventIntercomOk) != 0 &&
        (events & StatusLightsEventIntercomFailed) == 0 && sl->intercom != nullptr) {
        intercom_channel_open(sl->intercom, IntercomChannelIdStatusLights,
                              status_lights_intercom_rx, sl);
    }
    if ((events & StatusLightsEventIntercomFailed) != 0) {
        if (sl->preset_instance != nullptr) {
            status_lights_stop_animation(sl);
            // Without this, a brightness command still in the queue would write the stopped
            // animation's color to the outputs again.
            sl->preset_api = nullptr;
        }
        vesk_hal_pwm_stop();
    }
}

// Runs on the thread that changes the link status, so it only notes the state and posts an event;
// opening the channel and touching the animation are left to the loop.
void status_lights_intercom_state_changed(const void* item, void* context) {
    StatusLights* sl = static_cast<StatusLights*>(context);
    switch (*static_cast<const uint8_t*>(item)) {
        case IntercomStatusUnknown:
            sl->link_was_ok = false;
            break;
        case IntercomStatusOk:
            sl->link_was_ok = true;
            vesk_event_loop_set_custom_event(sl->event_loop, StatusLightsEventIntercomOk);
            break;
        case IntercomStatusErrorSync:
        case IntercomStatusErrorFraming:
        case IntercomStatusErrorTimeout:
            // The other side only ever drove the light over a link that was up; a link that never
            // came up (the start-up update hook's case) leaves the local presets running.
            if (sl->link_was_ok) {
                vesk_event_loop_set_custom_event(sl->event_loop, StatusLightsEventIntercomFailed);
            }
            break;
        default:
            break;
    }
}

// Blocks while the queue is full, with 8 commands waiting. It must not be called from the light's
// own event loop: that loop empties the queue and would wait for itself.
void status_lights_put_command(StatusLights* sl, const StatusLightsCommand* command) {
    vesk_check(vesk_message_queue_put(sl->command_queue, command, VeskWaitForever) == VeskStatusOk);
}

}  // namespace

// The order matters: the loop and its event callback exist before the link subscription, whose
// callback posts to the loop, and the record is published last, as its users may send commands at
// once. Brightness starts at full, so presets are visible before any brightness command arrives.
StatusLights* status_lights_alloc(Intercom* intercom, VeskState* link_state) {
    StatusLights* sl = new StatusLights{};
    sl->brightness = 1.0f;
    sl->intercom = intercom;
    sl->event_loop = vesk_event_loop_alloc();
    vesk_event_loop_set_custom_event_callback(sl->event_loop, status_lights_custom_event, sl);
    sl->command_queue = vesk_message_queue_alloc(COMMAND_QUEUE_SIZE, sizeof(StatusLightsCommand));
    vesk_event_loop_subscribe_message_queue(sl->event_loop, sl->command_queue, VeskEventLoopEventIn,
                                            status_lights_command_queue_handler, sl);
    sl->timer = vesk_event_loop_timer_alloc(sl->event_loop, status_lights_run_pattern,
                                            VeskEventLoopTimerTypePeriodic, sl);
    sl->intercom_state_sub =
        vesk_state_subscribe(link_state, status_lights_intercom_state_changed, sl);
    vesk_record_create(RECORD_STATUS_LIGHTS, sl);
    return sl;
}

// Never returns; should the event loop come back, it is entered again. That is why
// status_lights_srv has no return value after it.
void status_lights_run(StatusLights* status_lights) {
    for (;;) {
        vesk_event_loop_run(status_lights->event_loop);
    }
}

// Accepts only frames of exactly one command. The bytes are copied into a local struct, as data
// need not be aligned for it. Values are not checked here but later on the loop, and a full queue
// holds up the calling thread.
void status_lights_intercom_rx(const uint8_t* data, size_t size, void* context) {
    StatusLights* sl = static_cast<StatusLights*>(context);
    if (size != sizeof(StatusLightsCommand)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Command of %u bytes dropped",
                              static_cast<unsigned>(size));
        return;
    }
    StatusLightsCommand command;
    memcpy(&command, data, sizeof command);
    status_lights_put_command(sl, &command);
}

int32_t status_lights_srv(void* context) {
    (void)context;
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    status_lights_run(status_lights_alloc(intercom, intercom_get_state(intercom)));
}

// Returns once the command is queued, which may be before the light changes. An invalid preset
// fails the check here, on the caller's thread where the mistake is, instead of being dropped
// later with a warning.
void status_lights_run_preset(StatusLights* status_lights, StatusLightsPreset preset, Color color) {
    vesk_check(status_lights != nullptr);
    vesk_check(preset < StatusLightsPresetsCount);
    StatusLightsCommand command{};
    command.id = StatusLightsCommandIdRunPreset;
    command.run_preset.preset = preset;
    command.run_preset.color = color;
    status_lights_put_command(status_lights, &command);
}
