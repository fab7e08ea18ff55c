#pragma once

// The RGB status light: one animation at a time, stepped on the service thread, with a global
// brightness. Commands come from the "StatusLights" channel and from local callers.

#include <stdint.h>

#include "toolbox/color.h"

#define RECORD_STATUS_LIGHTS "status_lights"

typedef enum : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetNotification = 5,
    StatusLightsPresetsCount = 6,
} StatusLightsPreset;

typedef enum : uint8_t {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
} StatusLightsCommandId;

// Queue element and the 6-byte payload of one "StatusLights" frame. Fields are raw wire bytes
// until the service has checked them.
typedef struct {
    StatusLightsCommandId id;
    union {
        struct {
            StatusLightsPreset preset;
            Color color;
        } run_preset;
        struct {
            uint8_t brightness;  // percent, 0..100
        } set_brightness;
    };
} StatusLightsCommand;
static_assert(sizeof(StatusLightsCommand) == 6, "StatusLightsCommand is a 6-byte wire payload");

typedef struct StatusLights StatusLights;

// Service entry of "StatusLightsSrv": allocates, publishes record "status_lights", runs forever.
int32_t status_lights_srv(void* context);

// Starts preset with color on the service thread. Any thread (not interrupts); blocks while the
// command queue is full. A preset outside the table is a failed check.
void status_lights_run_preset(StatusLights* status_lights, StatusLightsPreset preset, Color color);
