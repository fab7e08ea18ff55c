#pragma once

// The key debounce pass, run every 2 ms while a key settles. Pure code: the caller supplies the
// pin reads and receives the changes.

#include <stddef.h>
#include <stdint.h>

struct InputPin;

constexpr uint16_t INPUT_DEBOUNCE_COUNT_MAX = 10;

typedef struct {
    const InputPin* pin;
    uint16_t debounce_count;  // consecutive-sample integrator, 0..INPUT_DEBOUNCE_COUNT_MAX
    bool level;               // true = pressed/selected, as last reported
} InputKeyState;

// True when the pin reads low (pressed or selected).
typedef bool (*InputDebounceRead)(const InputPin* pin, void* context);
// A key changed: key->level has been updated to pressed.
typedef void (*InputDebounceReport)(InputKeyState* key, bool pressed, void* context);

// One pass over keys in table order. A key that is stable is reported only if no key before it
// in this pass is still settling. Returns whether any key is still settling.
bool input_debounce_pass(InputKeyState* keys, size_t count, InputDebounceRead read,
                         InputDebounceReport report, void* context);
