#pragma once

// Front-panel input: debounced buttons and slide switch, encoder steps. Each event is published on
// the hub of record "input_events" and forwarded on the "Input" channel while the link is Ok; the
// absolute state (buttons held, switch position) can be read from any thread.

#include <stdint.h>

#include "applications/services/input/input_types.h"

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

// The hub's message and the 4-byte payload of one "Input" frame.
typedef struct {
    InputDevice device;
    uint8_t reserved;
    union {
        struct {
            InputButton button;
            InputAction action;
        } button_event;
        InputSwitchPosition switch_position;
        int16_t encoder_delta;  // steps since the last event of this turn, signed
    };
} InputCommonEvent;
static_assert(sizeof(InputCommonEvent) == 4, "InputCommonEvent is a 4-byte wire payload");

typedef struct {
    uint8_t buttons;                      // InputButtonMask bits of the buttons held
    InputSwitchPosition switch_position;  // last selected
} InputAbsoluteState;
static_assert(sizeof(InputAbsoluteState) == 2, "InputAbsoluteState is 2 bytes");

typedef struct Input Input;

// Service entry of "InputSrv": pins, records "input" and "input_events", then runs forever.
int32_t input_srv(void* context);

// A copy of the absolute state. Any thread (not interrupts); takes the state cell's lock.
InputAbsoluteState input_get_absolute_state(Input* input);
