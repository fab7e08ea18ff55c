#pragma once

#include <cstddef>
#include <cstdint>

#include "applications/services/input/input_types.h"
#include "vesk_hal/gpio.h"

// The board's pins, named by role.
inline constexpr GpioPin gpio_sw_off = {GpioTypeUulp, 0};
inline constexpr GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
inline constexpr GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
inline constexpr GpioPin gpio_sw_back = {GpioTypeUulp, 3};
inline constexpr GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
inline constexpr GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};
inline constexpr GpioPin gpio_sw_apps = {GpioTypeUlp, 6};
inline constexpr GpioPin gpio_sw_status = {GpioTypeUlp, 7};
inline constexpr GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
inline constexpr GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
inline constexpr GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
inline constexpr GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
inline constexpr GpioPin gpio_pwm_red = {GpioTypeHp, 7};
inline constexpr GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
inline constexpr GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
inline constexpr GpioPin gpio_pwm_green = {GpioTypeHp, 11};
inline constexpr GpioPin gpio_pwm_blue = {GpioTypeHp, 15};
inline constexpr GpioPin gpio_sw_busy = {GpioTypeHp, 50};
inline constexpr GpioPin gpio_sw_settings = {GpioTypeHp, 51};
inline constexpr GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
inline constexpr GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
inline constexpr GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
inline constexpr GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
inline constexpr GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
inline constexpr GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
inline constexpr GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
inline constexpr GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};

// Spare pins, not connected on the board.
inline constexpr GpioPin gpio_6 = {GpioTypeHp, 6};
inline constexpr GpioPin gpio_12 = {GpioTypeHp, 12};
inline constexpr GpioPin gpio_25 = {GpioTypeHp, 25};
inline constexpr GpioPin gpio_26 = {GpioTypeHp, 26};
inline constexpr GpioPin gpio_27 = {GpioTypeHp, 27};
inline constexpr GpioPin gpio_28 = {GpioTypeHp, 28};
inline constexpr GpioPin gpio_29 = {GpioTypeHp, 29};
inline constexpr GpioPin gpio_46 = {GpioTypeHp, 46};
inline constexpr GpioPin gpio_48 = {GpioTypeHp, 48};
inline constexpr GpioPin gpio_49 = {GpioTypeHp, 49};
inline constexpr GpioPin gpio_52 = {GpioTypeHp, 52};
inline constexpr GpioPin gpio_57 = {GpioTypeHp, 57};

inline constexpr const GpioPin* unused_pins[] = {
    &gpio_6,  &gpio_12, &gpio_25, &gpio_26, &gpio_27, &gpio_28,
    &gpio_29, &gpio_46, &gpio_48, &gpio_49, &gpio_52, &gpio_57,
};
inline constexpr size_t unused_pins_count = sizeof(unused_pins) / sizeof(unused_pins[0]);

/** A front-panel input: its pin, name, edges and what it is. All inputs are active low. */
struct InputPin {
    const GpioPin* gpio;
    const char* name;
    GpioCondition cond;
    InputDevice device;
    uint8_t key;  // InputButton for a button, InputSwitchPosition for a switch position
};

inline constexpr InputPin input_pins[] = {
    {&gpio_sw_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, InputButtonOk},
    {&gpio_sw_back, "Back", GpioConditionRiseFall, InputDeviceButton, InputButtonBack},
    {&gpio_sw_start_pause, "Start/Pause", GpioConditionRiseFall, InputDeviceButton,
     InputButtonStart},
    {&gpio_sw_busy, "Switch Busy", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionBusy},
    {&gpio_sw_status, "Switch Status", GpioConditionFall, InputDeviceSwitch,
     InputSwitchPositionStatus},
    {&gpio_sw_off, "Switch Off", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionOff},
    {&gpio_sw_apps, "Switch Apps", GpioConditionFall, InputDeviceSwitch, InputSwitchPositionApps},
    {&gpio_sw_settings, "Switch Settings", GpioConditionFall, InputDeviceSwitch,
     InputSwitchPositionSettings},
};
inline constexpr size_t input_pins_count = sizeof(input_pins) / sizeof(input_pins[0]);

// Held at start, this button shows the way into firmware-update mode on the status light.
inline constexpr InputButton dfu_boot_button = InputButtonOk;
inline constexpr InputButtonMask dfu_boot_button_mask = InputButtonMaskOk;

/** Pad clocks, spare pins pulled up, input pins as inputs. Once, before the kernel. */
void vesk_hal_resources_init_early(void);

/** Pin-interrupt lines at hardware priority 5, enabled; logs "Init OK". Once, thread context. */
void vesk_hal_resources_init(void);

/** Every spare pin an input with pull-up. Any context. */
void vesk_hal_resources_pull_unused_pins(void);

/** Every input pin in mode: HP and ULP pins with pull-up, UULP pins without; low speed. */
void vesk_hal_resources_init_input_pins(GpioMode mode);
