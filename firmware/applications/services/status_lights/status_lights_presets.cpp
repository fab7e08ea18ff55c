/*
 * Produces the colors of the status light, one step at a time, and the table through which a
 * preset is started. A table entry pairs an alloc function, which builds a small heap object from
 * the command color, with a run function that writes the next color and advances that object, and
 * a delete for the same type. Brightness is not applied in the run functions;
 * status_lights_scale_component handles it per component.
 */
#include "applications/services/status_lights/status_lights_presets.h"

#include <math.h>

namespace {

// Firmware allocation never returns null: running out of memory stops the system.
template <typename T>
T* animation_new() {
    return new T{};
}

template <typename T>
void animation_delete(void* instance) {
    delete static_cast<T*>(instance);
}

void* static_color_alloc(Color color) {
    StaticColor* animation = animation_new<StaticColor>();
    animation->color = color;
    return animation;
}

void static_color_run(void* instance, Color* output) {
    *output = static_cast<StaticColor*>(instance)->color;
}

void* blink_alloc(Color color) {
    Blink* animation = animation_new<Blink>();
    animation->color = color;
    animation->is_on = false;
    return animation;
}

void blink_run(void* instance, Color* output) {
    Blink* animation = static_cast<Blink*>(instance);
    *output = animation->color;
    // is_on starts false, so the first step shows the color and the second is dark. An even step
    // count therefore ends dark, as the six steps of the notification do.
    if (animation->is_on) {
        output->r = 0;
        output->g = 0;
        output->b = 0;
    }
    animation->is_on = !animation->is_on;
}

void* fade_alloc(Color color) {
    Fade* animation = animation_new<Fade>();
    animation->tick = 0;
    animation->color = color;
    return animation;
}

void fade_run(void* instance, Color* output) {
    Fade* animation = static_cast<Fade*>(instance);
    const uint8_t t = animation->tick;
    // Wraps from 255 to 0, so a full fade takes 256 steps of 10 ms, or 2.56 s.
    animation->tick = static_cast<uint8_t>(t + 1);
    // A triangle over 256 steps: 1 .. 128, then 127 .. 0.
    const uint8_t level = t < 128 ? static_cast<uint8_t>(t + 1) : static_cast<uint8_t>(255 - t);
    *output = animation->color;
    // Each component is either in the fade or off: color 200, 100, 0 gives level, 0, 0, and a
    // color with all three below 128 stays dark.
    output->r = animation->color.r >= 128 ? level : 0;
    output->g = animation->color.g >= 128 ? level : 0;
    output->b = animation->color.b >= 128 ? level : 0;
}

void* rainbow_gradient_alloc(Color color) {
    (void)color;
    RainbowGradient* animation = animation_new<RainbowGradient>();
    animation->color = ColorHsv{0, 255, 16, 0};
    return animation;
}

void rainbow_gradient_run(void* instance, Color* output) {
    RainbowGradient* animation = static_cast<RainbowGradient*>(instance);
    animation->color.h = static_cast<uint8_t>(animation->color.h + 1);
    *output = color_hsv_to_rgb(animation->color);
}

constexpr StatusLightsPresetBase static_color_preset = {
    static_color_alloc, animation_delete<StaticColor>, static_color_run, 1000, 0, false};
constexpr StatusLightsPresetBase fade_preset = {fade_alloc, animation_delete<Fade>, fade_run, 10, 0,
                                                false};
constexpr StatusLightsPresetBase rainbow_gradient_preset = {
    rainbow_gradient_alloc, animation_delete<RainbowGradient>, rainbow_gradient_run, 16, 0, false};
constexpr StatusLightsPresetBase blink_preset = {
    blink_alloc, animation_delete<Blink>, blink_run, 500, 0, false};
// Three flashes over 3 s, then dark, at full brightness so that it is seen on a dimmed light.
constexpr StatusLightsPresetBase notification_preset = {
    blink_alloc, animation_delete<Blink>, blink_run, 500, 6, true};

}  // namespace

// Position is the StatusLightsPreset value, so enum and table must change together.
const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    nullptr,       &static_color_preset, &fade_preset, &rainbow_gradient_preset,
    &blink_preset, &notification_preset,
};

uint16_t status_lights_scale_component(uint8_t component, float brightness) {
    if (component == 0) {
        return 0;
    }
    // Clamped before powf, which gives NaN for a negative base with a fractional exponent.
    brightness = fminf(fmaxf(brightness, 0.0f), 1.0f);
    const float gain = powf(brightness, 1.85f) * 257.0f;
    const float value = static_cast<float>(component) * gain + 4.0f + 0.5f;
    // Component 255 at full brightness gives 65539.5, beyond uint16_t, where the conversion would
    // be undefined; it is held at 65535.
    return static_cast<uint16_t>(fminf(fmaxf(value, 0.0f), 65535.0f));
}
