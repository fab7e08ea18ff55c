#include "applications/services/input/input.h"

#include <atomic>

#include "applications/services/input/input_debounce.h"
#include "applications/services/input/input_i.h"
#include "applications/services/intercom/intercom.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/state.h"
#include "vesk_hal/gpio.h"
#include "vesk_hal/qei.h"
#include "vesk_hal/resources.h"

#define TAG "Input"

constexpr size_t INPUT_BACKLOG_SIZE = 32;

struct Input {
    VeskPubSub* event_pubsub;  // InputCommonEvent; record "input_events"
    VeskEventLoop* event_loop;
    VeskMessageQueue* input_queue;       // InputCommonEvent, from the service thread and interrupts
    VeskEventLoopTimer* debounce_timer;  // runs only while a key settles
    InputKeyState key_states[input_pins_count];
    VeskState* absolute_state;     // InputAbsoluteState
    Intercom* intercom;            // the link, or null while none is attached
    IntercomChannel* intercom_ch;  // opened on the service thread once the link is Ok, else null
    VeskStateSub* intercom_state_sub;
    std::atomic<uint8_t> intercom_status;  // IntercomStatus, written on the link's changing thread
    // Events published before the link was Ok, forwarded once it is (service thread only).
    InputCommonEvent backlog[INPUT_BACKLOG_SIZE];
    size_t backlog_count;
    // The other side did not take an event within the bounded retries: later events get one short
    // try each until one goes through (service thread only).
    bool forward_stalled;
    uint32_t forward_dropped;  // events not taken since the stall began
    // The queue-full policy: the newest event is dropped and counted (interrupts included); the
    // service thread reports each burst with one warning once the queue moves again.
    std::atomic<uint32_t> dropped_total;
    std::atomic<uint32_t> dropped_unreported;
};

namespace {

constexpr uint32_t INPUT_QUEUE_SIZE = 32;
constexpr uint32_t DEBOUNCE_PERIOD_MS = 2;
constexpr uint32_t FORWARD_TIMEOUT_MS = 100;
// Half a second for an event the other side is slow to take; while it takes none, 10 ms each, so
// that debouncing and local publishing go on.
constexpr uint32_t FORWARD_ATTEMPTS_MAX = 5;
constexpr uint32_t FORWARD_STALLED_TIMEOUT_MS = 10;

enum : uint32_t {
    InputEventFlagActivity = 1,
    InputEventFlagLinkOk = 2,  // the link has become operational
};

void input_queue_put(Input* input, const InputCommonEvent* event) {
    if (vesk_message_queue_put(input->input_queue, event, 0) != VeskStatusOk) {
        input->dropped_total.fetch_add(1, std::memory_order_relaxed);
        input->dropped_unreported.fetch_add(1, std::memory_order_relaxed);
    }
}

void input_send(Input* input, const InputPin* pin, InputAction action) {
    InputCommonEvent event{};
    event.device = pin->device;
    if (pin->device == InputDeviceButton) {
        const InputButton button = static_cast<InputButton>(pin->key);
        const uint8_t mask = static_cast<uint8_t>(1u << button);
        InputAbsoluteState* state =
            static_cast<InputAbsoluteState*>(vesk_state_acquire(input->absolute_state));
        state->buttons = action == InputActionPress ? static_cast<uint8_t>(state->buttons | mask)
                                                    : static_cast<uint8_t>(state->buttons & ~mask);
        vesk_state_release(input->absolute_state);
        event.button_event.button = button;
        event.button_event.action = action;
    } else {
        vesk_check(pin->device == InputDeviceSwitch);
        // Only the newly selected position counts; the old position's pin going high is no event.
        if (action != InputActionPress) {
            return;
        }
        const InputSwitchPosition position = static_cast<InputSwitchPosition>(pin->key);
        InputAbsoluteState* state =
            static_cast<InputAbsoluteState*>(vesk_state_acquire(input->absolute_state));
        state->switch_position = position;
        vesk_state_release(input->absolute_state);
        event.switch_position = position;
    }
    input_queue_put(input, &event);
}

bool input_pin_is_pressed(const InputPin* pin, void* context) {
    (void)context;
    return !vesk_hal_gpio_read(pin->gpio);
}

void input_key_changed(InputKeyState* key, bool pressed, void* context) {
    input_send(static_cast<Input*>(context), key->pin,
               pressed ? InputActionPress : InputActionRelease);
}

void input_debounce_timer_callback(void* context) {
    Input* input = static_cast<Input*>(context);
    if (!input_debounce_pass(input->key_states, input_pins_count, input_pin_is_pressed,
                             input_key_changed, input)) {
        vesk_event_loop_timer_stop(input->debounce_timer);
    }
}

void input_key_interrupt(void* context) {
    vesk_event_loop_set_custom_event(static_cast<Input*>(context)->event_loop,
                                     InputEventFlagActivity);
}

void input_encoder_delta(int16_t delta, void* context) {
    InputCommonEvent event{};
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    input_queue_put(static_cast<Input*>(context), &event);
}

bool input_link_is_ok(Input* input) {
    return input->intercom_status.load() == IntercomStatusOk;
}

// Bounded, so that a peer that never takes the channel cannot hold debouncing up for good.
void input_forward(Input* input, const InputCommonEvent* event) {
    const uint32_t attempts = input->forward_stalled ? 1 : FORWARD_ATTEMPTS_MAX;
    const uint32_t timeout_ms =
        input->forward_stalled ? FORWARD_STALLED_TIMEOUT_MS : FORWARD_TIMEOUT_MS;
    for (uint32_t i = 0; i < attempts && input_link_is_ok(input); i++) {
        if (intercom_tx(input->intercom_ch, event, sizeof *event, timeout_ms) == sizeof *event) {
            if (input->forward_stalled) {
                vesk_log_print_format(VeskLogLevelWarn, TAG,
                                      "Other side takes events again; %lu were dropped",
                                      static_cast<unsigned long>(input->forward_dropped));
            }
            input->forward_stalled = false;
            input->forward_dropped = 0;
            return;
        }
    }
    if (!input_link_is_ok(input)) {
        return;
    }
    if (!input->forward_stalled) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Other side is not taking events");
    }
    input->forward_stalled = true;
    input->forward_dropped++;
}

// Until the channel is open, events are kept for it (the newest dropped when full); after a link
// failure they are only published.
void input_forward_or_keep(Input* input, const InputCommonEvent* event) {
    const uint8_t status = input->intercom_status.load();
    if (input->intercom_ch != nullptr) {
        input_forward(input, event);
    } else if ((status == IntercomStatusUnknown || status == IntercomStatusOk) &&
               input->backlog_count < INPUT_BACKLOG_SIZE) {
        input->backlog[input->backlog_count++] = *event;
    }
}

void input_queue_handler(void* object, void* context) {
    (void)object;
    Input* input = static_cast<Input*>(context);
    InputCommonEvent event;
    vesk_check(vesk_message_queue_get(input->input_queue, &event, 0) == VeskStatusOk);
    const uint32_t dropped = input->dropped_unreported.exchange(0);
    if (dropped != 0) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Queue full: %lu events dropped",
                              static_cast<unsigned long>(dropped));
    }
    vesk_pubsub_publish(input->event_pubsub, &event);
    input_forward_or_keep(input, &event);
}

// Opens the channel (the link is up, so the ChannelReady goes out at once), forwards what was
// kept and announces every held key again.
void input_link_ok(Input* input) {
    if (input->intercom_ch != nullptr || !input_link_is_ok(input)) {
        return;
    }
    input->intercom_ch =
        intercom_channel_open(input->intercom, IntercomChannelIdInput, nullptr, nullptr);
    for (size_t i = 0; i < input->backlog_count; i++) {
        input_forward(input, &input->backlog[i]);
    }
    input->backlog_count = 0;
    for (size_t i = 0; i < input_pins_count; i++) {
        if (input->key_states[i].level) {
            input_send(input, input->key_states[i].pin, InputActionPress);
        }
    }
}

void input_intercom_state_changed(const void* item, void* context) {
    Input* input = static_cast<Input*>(context);
    const uint8_t status = *static_cast<const uint8_t*>(item);
    input->intercom_status.store(status);
    if (status == IntercomStatusOk) {
        vesk_event_loop_set_custom_event(input->event_loop, InputEventFlagLinkOk);
    }
}

void input_custom_event(uint32_t events, void* context) {
    Input* input = static_cast<Input*>(context);
    if ((events & InputEventFlagLinkOk) != 0) {
        input_link_ok(input);
    }
    if ((events & InputEventFlagActivity) != 0 &&
        !vesk_event_loop_timer_is_running(input->debounce_timer)) {
        vesk_event_loop_timer_start(input->debounce_timer, vesk_ms_to_ticks(DEBOUNCE_PERIOD_MS));
    }
}

}  // namespace

Input* input_alloc(void) {
    Input* input = new Input{};
    input->intercom_status.store(IntercomStatusUnknown);
    input->event_pubsub = vesk_pubsub_alloc();
    input->input_queue = vesk_message_queue_alloc(INPUT_QUEUE_SIZE, sizeof(InputCommonEvent));
    input->event_loop = vesk_event_loop_alloc();
    input->debounce_timer = vesk_event_loop_timer_alloc(
        input->event_loop, input_debounce_timer_callback, VeskEventLoopTimerTypePeriodic, input);
    input->absolute_state = vesk_state_alloc(sizeof(InputAbsoluteState));

    for (size_t i = 0; i < input_pins_count; i++) {
        const InputPin* pin = &input_pins[i];
        InputKeyState* key = &input->key_states[i];
        key->pin = pin;
        key->level = input_pin_is_pressed(pin, nullptr);
        if (key->level) {
            key->debounce_count = INPUT_DEBOUNCE_COUNT_MAX;
            input_send(input, pin, InputActionPress);
        }
        vesk_hal_gpio_add_int_callback(pin->gpio, pin->cond, input_key_interrupt, input);
    }
    // Published only now: a reader that opens "input" (the start-up update hook) must find the
    // keys held at power-up in the absolute state.
    vesk_record_create(RECORD_INPUT, input);
    vesk_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    return input;
}

void input_attach_intercom(Input* input, Intercom* intercom, VeskState* link_state) {
    input->intercom = intercom;
    input->intercom_state_sub =
        vesk_state_subscribe(link_state, input_intercom_state_changed, input);
}

void input_run(Input* input) {
    vesk_event_loop_set_custom_event_callback(input->event_loop, input_custom_event, input);
    vesk_event_loop_subscribe_message_queue(input->event_loop, input->input_queue,
                                            VeskEventLoopEventIn, input_queue_handler, input);
    vesk_hal_qei_set_delta_pos_callback(input_encoder_delta, input);
    vesk_hal_qei_init();
    for (;;) {
        vesk_event_loop_run(input->event_loop);
    }
}

uint32_t input_get_dropped_count(Input* input) {
    return input->dropped_total.load(std::memory_order_relaxed);
}

InputAbsoluteState input_get_absolute_state(Input* input) {
    vesk_check(input != nullptr);
    InputAbsoluteState state;
    vesk_state_get(input->absolute_state, &state);
    return state;
}

int32_t input_srv(void* context) {
    (void)context;
    Input* input = input_alloc();
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    input_attach_intercom(input, intercom, intercom_get_state(intercom));
    input_run(input);
}
