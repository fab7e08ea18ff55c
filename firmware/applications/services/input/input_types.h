#pragma once

#include <cstdint>

/** What produced an input event. */
enum InputDevice : uint8_t {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
    InputDeviceMAX = 3,
};

/** The front buttons. */
enum InputButton : uint8_t {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
    InputButtonMAX = 3,
};

/** Positions of the slide switch. */
enum InputSwitchPosition : uint8_t {
    InputSwitchPositionBusy = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,
};

/** What happened to a button. */
enum InputAction : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
};

/** One bit per button: 1 << InputButton. */
enum InputButtonMask : uint8_t {
    InputButtonMaskOk = 1,
    InputButtonMaskBack = 2,
    InputButtonMaskStart = 4,
};
