// Pads, pin multiplexer, pin interrupts, and the board around them (buttons, slide switch, knob,
// link cable).
#include <stdio.h>

#include "periph_private.h"
#include "vesk_cpu.h"

namespace vesk_chip {

namespace {

constexpr uint32_t BANK_PINS[VESK_CHIP_GPIO_BANK_COUNT] = {
    VESK_CHIP_GPIO_HP_PINS, VESK_CHIP_GPIO_ULP_PINS, VESK_CHIP_GPIO_UULP_PINS};

// USART0's pins (function 2) and the knob's pads.
constexpr uint32_t HP_USART0_RTS = 53;
constexpr uint32_t HP_USART0_TX = 54;
constexpr uint32_t HP_USART0_RX = 55;
constexpr uint32_t HP_USART0_CTS = 56;
constexpr uint32_t USART0_FUNCTION = 2;
constexpr uint32_t ULP_KNOB_A = 9;
constexpr uint32_t ULP_KNOB_B = 10;

struct BoardPin {
    int bank;
    uint32_t pin;
};
// Indexed by VeskChipButton: the control socket's "back" is index 1 and so UULP pin 3.
constexpr BoardPin BUTTON_PINS[VeskChipButtonCount] = {
    {VESK_CHIP_GPIO_BANK_UULP, 1}, {VESK_CHIP_GPIO_BANK_UULP, 3}, {VESK_CHIP_GPIO_BANK_UULP, 2}};
constexpr BoardPin SWITCH_PINS[VeskChipSwitchCount] = {{VESK_CHIP_GPIO_BANK_HP, 50},
                                                       {VESK_CHIP_GPIO_BANK_ULP, 7},
                                                       {VESK_CHIP_GPIO_BANK_UULP, 0},
                                                       {VESK_CHIP_GPIO_BANK_ULP, 6},
                                                       {VESK_CHIP_GPIO_BANK_HP, 51}};

// Functions that take a bank and pin from outside test this before they index the pin tables.
bool valid(int bank, uint32_t pin) {
    if (bank >= 0 && bank < VESK_CHIP_GPIO_BANK_COUNT && pin < BANK_PINS[bank]) {
        return true;
    }
    fprintf(stderr, "chip model: no pin %u in bank %d\n", pin, bank);
    return false;
}

// What the chip itself reads: a pad with its receiver off gives low whatever its level is.
bool read_input(const Chip& c, int bank, uint32_t pin) {
    return c.pins[bank][pin].receiver && pin_level(c, bank, pin);
}

void raise_line(int bank, uint32_t slot) {
    switch (bank) {
        case VESK_CHIP_GPIO_BANK_HP:
            // HP slots have an interrupt line each, slot 3 being VESK_CHIP_GPIO_HP_IRQN0 + 3. The
            // other two banks have one line per bank, so the pending bits must tell which slot
            // fired.
            vesk_cpu_irq_set_pending(VESK_CHIP_GPIO_HP_IRQN0 + static_cast<int>(slot));
            break;
        case VESK_CHIP_GPIO_BANK_ULP:
            vesk_cpu_irq_set_pending(VESK_CHIP_GPIO_ULP_IRQN);
            break;
        default:
            vesk_cpu_irq_set_pending(VESK_CHIP_GPIO_UULP_IRQN);
            break;
    }
}

// Edge detector for one slot. With rise alone armed and last low, a high level updates last, sets
// the slot's pending bit and raises the line; the next low just updates last, which makes another
// rise detectable. Repeated calls at the same level do nothing, so pins_changed() may run after
// any change.
void evaluate(Chip& c, int bank, uint32_t slot, IntSlot& s) {
    if (!s.rise && !s.fall) {
        return;
    }
    const bool level = read_input(c, bank, s.pin);
    if (level == s.last) {
        return;
    }
    s.last = level;
    if ((level && s.rise) || (!level && s.fall)) {
        c.pending[bank] |= 1u << slot;
        raise_line(bank, slot);
    }
}

// Sets the level without looking for edges; the caller holds the mutex and calls pins_changed()
// afterwards.
void drive(Chip& c, const BoardPin& p, int level) {
    c.pins[p.bank][p.pin].drive = static_cast<int8_t>(level);
}

}  // namespace

bool pin_on_function(const Chip& c, int bank, uint32_t pin, uint32_t function) {
    return c.pins[bank][pin].function == function;
}

bool pin_level(const Chip& c, int bank, uint32_t pin) {
    // The first match wins: link signals and knob phases, then what the outside drives, then the
    // pull. An undriven pin without a pull-up reads low.
    const PinState& p = c.pins[bank][pin];
    if (bank == VESK_CHIP_GPIO_BANK_HP) {
        const bool usart0 = p.function == USART0_FUNCTION;
        switch (pin) {
            case HP_USART0_CTS:
                // The peer's RTS: asserted (low) while it grants credit.
                if (c.wire.connected) {
                    return c.wire.tx_credit == 0;
                }
                break;
            case HP_USART0_RX:
                if (c.wire.connected) {
                    return true;  // an idle line is high
                }
                break;
            case HP_USART0_RTS:
                // The chip's own output applies while the pad is on USART0 and not an input;
                // otherwise the general rules below decide.
                if (usart0 && p.mode != VESK_CHIP_GPIO_MODE_INPUT) {
                    return !uart_rts_asserted(c);
                }
                break;
            case HP_USART0_TX:
                if (usart0 && p.mode != VESK_CHIP_GPIO_MODE_INPUT) {
                    return true;
                }
                break;
            default:
                break;
        }
    }
    if (bank == VESK_CHIP_GPIO_BANK_ULP && (pin == ULP_KNOB_A || pin == ULP_KNOB_B)) {
        // Pin 9 gives phase 0 and pin 10 phase 1.
        return qei_phase_level(c, pin - ULP_KNOB_A);
    }
    if (p.drive != VESK_CHIP_PIN_RELEASE) {
        return p.drive != 0;
    }
    return p.pull == VESK_CHIP_GPIO_PULL_UP;
}

// Tests all interrupt slots, since one change can move several pins. The caller holds the mutex.
// The first two banks have slots that can be pointed at a chosen pin; UULP has one fixed slot per
// pin.
void pins_changed(Chip& c) {
    for (int bank = 0; bank < 2; bank++) {
        for (uint32_t slot = 0; slot < VESK_CHIP_GPIO_INT_SLOTS; slot++) {
            evaluate(c, bank, slot, c.slots[bank][slot]);
        }
    }
    for (uint32_t pin = 0; pin < VESK_CHIP_GPIO_UULP_PINS; pin++) {
        evaluate(c, VESK_CHIP_GPIO_BANK_UULP, pin, c.uulp[pin]);
    }
}

}  // namespace vesk_chip

using namespace vesk_chip;

extern "C" {

void vesk_chip_gpio_pad_configure(int bank, uint32_t pin, uint32_t pull, bool high_speed,
                                  bool receiver) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!valid(bank, pin)) {
        return;
    }
    PinState& p = c.pins[bank][pin];
    p.pull = static_cast<uint8_t>(pull);
    p.high_speed = high_speed;
    p.receiver = receiver;
    // A new pull or receiver setting can change what the chip reads, and an armed slot sees that
    // as an edge.
    pins_changed(c);
}

void vesk_chip_gpio_set_mode(int bank, uint32_t pin, uint32_t mode, uint32_t function) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!valid(bank, pin)) {
        return;
    }
    PinState& p = c.pins[bank][pin];
    p.mode = static_cast<uint8_t>(mode);
    p.function = static_cast<uint8_t>(function & 0xFu);
    pins_changed(c);
    light_changed(c);
}

void vesk_chip_gpio_route_ulp_to_hp(uint32_t ulp_pin, uint32_t function) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!valid(VESK_CHIP_GPIO_BANK_ULP, ulp_pin)) {
        return;
    }
    c.ulp_route[ulp_pin] = static_cast<int8_t>(function & 0xFu);
}

bool vesk_chip_gpio_read(int bank, uint32_t pin) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return valid(bank, pin) && read_input(c, bank, pin);
}

void vesk_chip_gpio_int_configure(int bank, uint32_t slot, uint32_t pin, bool rise, bool fall) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (bank == VESK_CHIP_GPIO_BANK_UULP || slot >= VESK_CHIP_GPIO_INT_SLOTS || !valid(bank, pin)) {
        fprintf(stderr, "chip model: no interrupt slot %u in bank %d\n", slot, bank);
        return;
    }
    IntSlot& s = c.slots[bank][slot];
    s.pin = pin;
    s.rise = rise;
    s.fall = fall;
    // Start from the present level, so that arming a fall on a pin that is already low does not
    // raise an interrupt at once.
    s.last = read_input(c, bank, pin);
}

void vesk_chip_gpio_uulp_int_configure(uint32_t pin, bool rise, bool fall) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!valid(VESK_CHIP_GPIO_BANK_UULP, pin)) {
        return;
    }
    // The pin number doubles as the slot, so it is also the bit number in pending.
    IntSlot& s = c.uulp[pin];
    s.pin = pin;
    s.rise = rise;
    s.fall = fall;
    s.last = read_input(c, VESK_CHIP_GPIO_BANK_UULP, pin);
}

uint32_t vesk_chip_gpio_int_pending(int bank) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return bank >= 0 && bank < VESK_CHIP_GPIO_BANK_COUNT ? c.pending[bank] : 0;
}

void vesk_chip_gpio_int_ack(int bank, uint32_t slot) {
    Chip& c = chip();
    Lock lock(c.mutex);
    // Shifting a 32-bit value by 32 or more is undefined, hence the limit on slot. The bits of
    // other slots stay set.
    if (bank >= 0 && bank < VESK_CHIP_GPIO_BANK_COUNT && slot < 32) {
        c.pending[bank] &= ~(1u << slot);
    }
}

}  // extern "C"

void vesk_chip_pin_drive(int bank, uint32_t pin, int level) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (!valid(bank, pin)) {
        return;
    }
    // A negative level releases the pin and a positive one counts as high: -5 releases, 7 drives
    // 1.
    c.pins[bank][pin].drive = static_cast<int8_t>(level < 0 ? VESK_CHIP_PIN_RELEASE : level != 0);
    pins_changed(c);
}

bool vesk_chip_pin_level(int bank, uint32_t pin) {
    Chip& c = chip();
    Lock lock(c.mutex);
    // Unlike vesk_chip_gpio_read(), this looks at the pad itself, so a receiver that is off does
    // not hide the level.
    return valid(bank, pin) && pin_level(c, bank, pin);
}

void vesk_chip_button_set(VeskChipButton button, bool pressed) {
    if (button < 0 || button >= VeskChipButtonCount) {
        return;
    }
    Chip& c = chip();
    Lock lock(c.mutex);
    // A closed contact pulls its pin low, so pressed is 0.
    drive(c, BUTTON_PINS[button], pressed ? 0 : 1);
    pins_changed(c);
}

void vesk_chip_switch_set(VeskChipSwitchPosition position) {
    if (position < 0 || position >= VeskChipSwitchCount) {
        return;
    }
    Chip& c = chip();
    Lock lock(c.mutex);
    // A slide switch breaks the old contact before it makes the new one.
    drive(c, SWITCH_PINS[c.switch_position], 1);
    // Evaluated between the two drives, so that the old pin's rise is noticed before the new pin's
    // fall. From "off" to "apps", UULP pin 0 rises and then ULP pin 6 falls. Choosing the current
    // position again produces both edges on the same pin.
    pins_changed(c);
    drive(c, SWITCH_PINS[position], 0);
    c.switch_position = position;
    pins_changed(c);
}
