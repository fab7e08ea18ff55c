/*
 * Steps a counter per key towards its sampled pin state and reports a changed level once that
 * counter rests at its limit.
 */
#include "applications/services/input/input_debounce.h"

bool input_debounce_pass(InputKeyState* keys, size_t count, InputDebounceRead read,
                         InputDebounceReport report, void* context) {
    bool settling = false;
    for (size_t i = 0; i < count; i++) {
        InputKeyState* key = &keys[i];
        const bool pressed = read(key->pin, context);
        if (pressed && key->debounce_count < INPUT_DEBOUNCE_COUNT_MAX) {
            // From 0, ten pressed samples reach 10 but still count as settling; the eleventh
            // reports the press.
            key->debounce_count++;
            settling = true;
            continue;
        }
        if (!pressed && key->debounce_count > 0) {
            key->debounce_count--;
            settling = true;
            continue;
        }
        // Stable; a key settling earlier in this pass holds the report back to a later pass.
        if (settling) {
            // Nothing is lost: level stays old and the true result keeps the caller's timer
            // running.
            continue;
        }
        if (key->level != pressed) {
            key->level = pressed;
            report(key, pressed, context);
        }
    }
    return settling;
}
