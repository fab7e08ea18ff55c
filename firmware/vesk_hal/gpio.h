#pragma once

#include <cstdint>

/** Pin banks: high-power, ultra-low-power and the always-on domain. */
enum GpioType : uint8_t {
    GpioTypeHp = 0,
    GpioTypeUlp = 1,
    GpioTypeUulp = 2,
};

/** A pin: bank and number within it. Pins are constant records named by role (resources.h). */
struct GpioPin {
    GpioType type;
    uint8_t pin;
};

enum GpioMode : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
};

enum GpioPull : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
};

enum GpioSpeed : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedHigh = 1,
};

/** Pin multiplexer function 0..15: 2 USART0, 3 quadrature decoder, 6 UART1 and SoC signals on
 *  ULP pads, 9 UART1 transmit and ULP signals on SoC pads, 10 PWM. */
typedef uint8_t GpioAltFn;

enum GpioCondition : uint8_t {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
};

/** Pin edge callback; runs in interrupt context and must only signal. */
typedef void (*GpioExtiCallback)(void* context);

/** Pad pull, speed and receiver, then mode and function. UULP pins take only GpioPullNo. Masks
 *  interrupts; any context. */
void vesk_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);

/** vesk_hal_gpio_init_ex with function 0. */
void vesk_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);

/** No pull, low speed, function 0. */
void vesk_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);

/** Input level, true = high. Any context. */
bool vesk_hal_gpio_read(const GpioPin* pin);

/** Routes a ULP pin's signal onto its HP pad with alt_fn. Masks interrupts; any context. */
void vesk_hal_gpio_enable_ulp_on_hp(const GpioPin* pin, GpioAltFn alt_fn);

/** Calls callback(context) in interrupt context on the pin's edges per cond. HP and ULP pins take
 *  the first of their bank's 8 free slots (none left: "Maximum HP/ULP interrupt count exceeded");
 *  UULP pins 0..3 have one slot each. Masks interrupts; any context. */
void vesk_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition cond,
                                    GpioExtiCallback callback, void* context);

/** Installs the pin-interrupt handlers and enables the eight HP lines, the ULP line and the UULP
 *  line at hw_priority. Bring-up. */
void vesk_hal_gpio_interrupts_enable(uint32_t hw_priority);
