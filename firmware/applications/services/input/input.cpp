#include "applications/services/input/input.h"

#include <atomic>

#include "applications/services/input/input_debounce.h"
#include "applications/services/input/input_i.h"
#include "applications/services/intercom/intercom.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/state.h"
#include "vesk_hal/gpio.h"
#include "vesk_hal/qei.h"
#include "vesk_hal/resources.h"

#define TAG "Input"

struct Input {
    VeskPubSub* event_pubsub;  // InputCommonEvent; record "input_events"
    VeskEventLoop* event_loop;
    VeskMessageQueue* input_queue;       // InputCommonEvent, from the service thread and interrupts
    VeskEventLoopTimer* debounce_timer;  // runs only while a key settles
    InputKeyState key_states[input_pins_count];
    VeskState* absolute_state;  // InputAbsoluteState
    IntercomChannel* intercom_ch;
    VeskStateSub* intercom_state_sub;
    std::atomic<uint8_t> intercom_status;  // IntercomStatus, written on the link's changing thread
    // The queue-full policy: the newest event is dropped and counted (interrupts included); the
    // service thread reports each burst with one warning once the queue moves again.
    std::atomic<uint32_t> dropped_total;
    std::atomic<uint32_t> dropped_unreported;
};

namespace {

constexpr uint32_t INPUT_QUEUE_SIZE = 32;
constexpr uint32_t DEBOUNCE_PERIOD_TICKS = 2;
constexpr uint32_t FORWARD_TIMEOUT_MS = 100;

enum : uint32_t {
    InputEventFlagActivity = 1,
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

void input_custom_event(uint32_t events, void* context) {
    Input* input = static_cast<Input*>(context);
    if ((events & InputEventFlagActivity) != 0 &&
        !vesk_event_loop_timer_is_running(input->debounce_timer)) {
        vesk_event_loop_timer_start(input->debounce_timer, DEBOUNCE_PERIOD_TICKS);
    }
}

void input_encoder_delta(int16_t delta, void* context) {
    InputCommonEvent event{};
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    input_queue_put(static_cast<Input*>(context), &event);
}

void input_forward(Input* input, const InputCommonEvent* event) {
    while (input->intercom_status.load() == IntercomStatusOk) {
        if (intercom_tx(input->intercom_ch, event, sizeof *event, FORWARD_TIMEOUT_MS) ==
            sizeof *event) {
            return;
        }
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
    input_forward(input, &event);
}

void input_intercom_state_changed(const void* item, void* context) {
    static_cast<Input*>(context)->intercom_status.store(*static_cast<const uint8_t*>(item));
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
    input->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdInput, nullptr, nullptr);
    input->intercom_state_sub =
        vesk_state_subscribe(link_state, input_intercom_state_changed, input);
    for (size_t i = 0; i < input_pins_count; i++) {
        if (input->key_states[i].level) {
            input_send(input, input->key_states[i].pin, InputActionPress);
        }
    }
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
