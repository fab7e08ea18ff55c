// The chip's pads, pin multiplexer and pin interrupts (HP, ULP and UULP banks) as their driver
// sees them.
//
// Model: a pin's level is what drives it (a peripheral function on it, the board or the link
// wire outside), else its pull (up reads high; down and none read low). HP and ULP pins
// interrupt through 8 slots per bank, each watching one pin; UULP pins 0..4 through one detector
// each. A slot's edge sets its pending bit and raises its line until acknowledged.
#ifndef VESK_CHIP_GPIO_H
#define VESK_CHIP_GPIO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CHIP_GPIO_BANK_HP 0
#define VESK_CHIP_GPIO_BANK_ULP 1
#define VESK_CHIP_GPIO_BANK_UULP 2
#define VESK_CHIP_GPIO_BANK_COUNT 3

#define VESK_CHIP_GPIO_HP_PINS 80
#define VESK_CHIP_GPIO_ULP_PINS 12
#define VESK_CHIP_GPIO_UULP_PINS 5

#define VESK_CHIP_GPIO_INT_SLOTS 8
/// HP slot n raises line VESK_CHIP_GPIO_HP_IRQN0 + n.
#define VESK_CHIP_GPIO_HP_IRQN0 52
#define VESK_CHIP_GPIO_HP_GROUP0_IRQN 50
#define VESK_CHIP_GPIO_HP_GROUP1_IRQN 51
#define VESK_CHIP_GPIO_ULP_IRQN 18
#define VESK_CHIP_GPIO_ULP_GROUP_IRQN 19
#define VESK_CHIP_GPIO_UULP_IRQN 21

#define VESK_CHIP_GPIO_MODE_INPUT 0
#define VESK_CHIP_GPIO_MODE_PUSH_PULL 1
#define VESK_CHIP_GPIO_MODE_OPEN_DRAIN 2

#define VESK_CHIP_GPIO_PULL_NONE 0
#define VESK_CHIP_GPIO_PULL_UP 1
#define VESK_CHIP_GPIO_PULL_DOWN 2

/// Pad settings: pull (VESK_CHIP_GPIO_PULL_*), drive speed, input receiver.
void vesk_chip_gpio_pad_configure(int bank, uint32_t pin, uint32_t pull, bool high_speed,
                                  bool receiver);
/// Direction (VESK_CHIP_GPIO_MODE_*) and multiplexer function 0..15.
void vesk_chip_gpio_set_mode(int bank, uint32_t pin, uint32_t mode, uint32_t function);
/// Routes a ULP pin's signal onto its HP pad with the given function.
void vesk_chip_gpio_route_ulp_to_hp(uint32_t ulp_pin, uint32_t function);
/// Input level of the pin (true = high); low while its receiver is off.
bool vesk_chip_gpio_read(int bank, uint32_t pin);

/// Points HP or ULP slot at pin and selects its edges (both false disables the slot).
void vesk_chip_gpio_int_configure(int bank, uint32_t slot, uint32_t pin, bool rise, bool fall);
/// Selects the edges of UULP pin's detector.
void vesk_chip_gpio_uulp_int_configure(uint32_t pin, bool rise, bool fall);
/// Pending bits of the bank's slots (UULP: one bit per pin). Any context.
uint32_t vesk_chip_gpio_int_pending(int bank);
/// Acknowledges one slot (UULP: pin). Any context.
void vesk_chip_gpio_int_ack(int bank, uint32_t slot);

#ifdef __cplusplus
}
#endif

#endif
