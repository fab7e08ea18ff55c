#pragma once

// The status light's animations and the table that gives each preset its animation, step period,
// step limit and brightness rule. Pure code: any thread, no locks.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/status_lights/status_lights.h"
#include "toolbox/color.h"

// One animation: alloc makes its object from the command color (heap), run produces the next color.
typedef struct {
    void* (*alloc)(Color color);
    void (*free)(void* instance);
    void (*run)(void* instance, Color* output);
    uint32_t period_ms;        // step period, never 0
    uint32_t repeat_count;     // steps before it ends by itself; 0 runs forever
    bool override_brightness;  // steps are shown at full brightness whatever the setting
} StatusLightsPresetBase;

typedef struct {
    Color color;
} StaticColor;

typedef struct {
    Color color;
    bool is_on;  // the color was shown by the last step
} Blink;

typedef struct {
    uint8_t tick;  // steps taken, wrapping at 256
    Color color;
} Fade;

typedef struct {
    ColorHsv color;
} RainbowGradient;

// Indexed by StatusLightsPreset; the Off entry is null.
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

// One 8-bit component at brightness (clamped to 0.0..1.0) as a 16-bit PWM fraction: 0 stays 0,
// anything else is c * brightness^1.85 * 257 + 4.5, so a lit component never drops below 4.
uint16_t status_lights_scale_component(uint8_t component, float brightness);
