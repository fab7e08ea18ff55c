/*
 * Configures pins and dispatches their edge interrupts to registered callbacks. Setup calls
 * validate the pin and then program the pad with interrupts masked. Registration stores a callback
 * in a slot table shared with the line handlers and then selects the edges; when an edge fires,
 * the handler finds the slot, runs the callback and acknowledges the interrupt. HP slots have a
 * CPU line each, while the ULP slots share one line and the UULP pins another, so those two
 * handlers scan a pending mask.
 */
#include "vesk_hal/gpio.h"

#include <initializer_list>

#include "core/check.h"
#include "core/critical.h"
#include "vesk_chip_gpio.h"
#include "vesk_cpu.h"

namespace {

constexpr uint32_t SLOT_COUNT = VESK_CHIP_GPIO_INT_SLOTS;
constexpr uint32_t UULP_SLOT_COUNT = 4;  // pins 0..3; the chip's pin 4 is not on this board
constexpr uint32_t UULP_PIN_NOT_PRESENT = 4;
// Indexed by GpioType, so the order must follow that enum.
constexpr uint32_t BANK_PINS[] = {VESK_CHIP_GPIO_HP_PINS, VESK_CHIP_GPIO_ULP_PINS,
                                  VESK_CHIP_GPIO_UULP_PINS};

// A slot of the HP or ULP table. The slot number is unrelated to the pin number: it is the order
// of registration within the bank.
struct GpioHpUlpInterrupt {
    const GpioPin* gpio;
    GpioExtiCallback callback;  // null: the slot is free
    void* context;
};

// Needs no pin, because the index in the UULP table is the pin number itself.
struct GpioUulpInterrupt {
    GpioExtiCallback callback;
    void* context;
};

struct GpioInterrupt {
    GpioHpUlpInterrupt hp[SLOT_COUNT];
    GpioHpUlpInterrupt ulp[SLOT_COUNT];
    GpioUulpInterrupt uulp[UULP_SLOT_COUNT];
};

GpioInterrupt gpio_interrupt;

// The type is checked before it indexes BANK_PINS; a bad type would otherwise read past the table.
void check_pin(const GpioPin* pin) {
    vesk_check(pin != nullptr);
    vesk_check(pin->type <= GpioTypeUulp);
    vesk_check(pin->pin < BANK_PINS[pin->type]);
}

void call(GpioExtiCallback callback, void* context) {
    if (callback != nullptr) {
        callback(context);
    }
}

// A CPU handler receives no argument, so the slot number is baked in as a template parameter,
// giving one function per HP line.
template <uint32_t SLOT>
void hp_line_handler(void) {
    const GpioHpUlpInterrupt& s = gpio_interrupt.hp[SLOT];
    call(s.callback, s.context);
    vesk_chip_gpio_int_ack(VESK_CHIP_GPIO_BANK_HP, SLOT);
}

constexpr void (*HP_LINE_HANDLERS[SLOT_COUNT])(void) = {
    hp_line_handler<0>, hp_line_handler<1>, hp_line_handler<2>, hp_line_handler<3>,
    hp_line_handler<4>, hp_line_handler<5>, hp_line_handler<6>, hp_line_handler<7>,
};

// The pending mask is read once and scanned upwards: 0b101 runs slot 0, then slot 2. A slot is
// acknowledged right after its own callback.
void ulp_line_handler(void) {
    const uint32_t pending = vesk_chip_gpio_int_pending(VESK_CHIP_GPIO_BANK_ULP);
    for (uint32_t slot = 0; slot < SLOT_COUNT; slot++) {
        if ((pending & (1u << slot)) != 0) {
            call(gpio_interrupt.ulp[slot].callback, gpio_interrupt.ulp[slot].context);
            vesk_chip_gpio_int_ack(VESK_CHIP_GPIO_BANK_ULP, slot);
        }
    }
}

void uulp_line_handler(void) {
    const uint32_t pending = vesk_chip_gpio_int_pending(VESK_CHIP_GPIO_BANK_UULP);
    for (uint32_t pin = 0; pin < UULP_SLOT_COUNT; pin++) {
        if ((pending & (1u << pin)) != 0) {
            call(gpio_interrupt.uulp[pin].callback, gpio_interrupt.uulp[pin].context);
            vesk_chip_gpio_int_ack(VESK_CHIP_GPIO_BANK_UULP, pin);
        }
    }
    // Checked after the four real pins have been served, since the crash ends normal running.
    if ((pending & (1u << UULP_PIN_NOT_PRESENT)) != 0) {
        vesk_crash("Not present");
    }
}

void group_line_handler(void) {
    vesk_crash("Not implemented");
}

// RiseFall sets both flags, Rise or Fall just one. The UULP bank is configured by pin alone, so
// its slot argument goes unused.
void select_edges(int bank, uint32_t slot, uint32_t pin, GpioCondition cond) {
    const bool rise = cond == GpioConditionRise || cond == GpioConditionRiseFall;
    const bool fall = cond == GpioConditionFall || cond == GpioConditionRiseFall;
    if (bank == VESK_CHIP_GPIO_BANK_UULP) {
        vesk_chip_gpio_uulp_int_configure(pin, rise, fall);
    } else {
        vesk_chip_gpio_int_configure(bank, slot, pin, rise, fall);
    }
}

}  // namespace

void vesk_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    check_pin(pin);
    vesk_check(mode <= GpioModeOutputOpenDrain);
    vesk_check(pull <= GpioPullDown);
    vesk_check(speed <= GpioSpeedHigh);
    vesk_check(alt_fn <= 15);
    // A UULP pin with a pull requested is a failed check.
    vesk_check(pin->type != GpioTypeUulp || pull == GpioPullNo);
    // Pad and mode are set as one step, so an interrupt can't see the pin half configured or
    // change it in between.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    vesk_chip_gpio_pad_configure(pin->type, pin->pin, pull, speed == GpioSpeedHigh, true);
    vesk_chip_gpio_set_mode(pin->type, pin->pin, mode, alt_fn);
    __vesk_critical_exit(critical);
}

void vesk_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    vesk_hal_gpio_init_ex(pin, mode, pull, speed, 0);
}

void vesk_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    vesk_hal_gpio_init_ex(pin, mode, GpioPullNo, GpioSpeedLow, 0);
}

bool vesk_hal_gpio_read(const GpioPin* pin) {
    check_pin(pin);
    return vesk_chip_gpio_read(pin->type, pin->pin);
}

void vesk_hal_gpio_enable_ulp_on_hp(const GpioPin* pin, GpioAltFn alt_fn) {
    check_pin(pin);
    vesk_check(pin->type == GpioTypeUlp);
    vesk_check(alt_fn <= 15);
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    vesk_chip_gpio_route_ulp_to_hp(pin->pin, alt_fn);
    __vesk_critical_exit(critical);
}

void vesk_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition cond,
                                    GpioExtiCallback callback, void* context) {
    check_pin(pin);
    // A null callback marks a free slot, so storing one would let the next registration take the
    // same slot.
    vesk_check(callback != nullptr);
    vesk_check(cond <= GpioConditionRiseFall);
    if (pin->type == GpioTypeUulp) {
        vesk_check(pin->pin < UULP_SLOT_COUNT);
        const __VeskCriticalInfo critical = __vesk_critical_enter();
        // Registering a UULP pin again replaces its earlier callback, whereas an HP or ULP pin
        // registered twice takes two slots.
        gpio_interrupt.uulp[pin->pin] = {callback, context};
        select_edges(VESK_CHIP_GPIO_BANK_UULP, pin->pin, pin->pin, cond);
        __vesk_critical_exit(critical);
        return;
    }
    GpioHpUlpInterrupt* slots = pin->type == GpioTypeHp ? gpio_interrupt.hp : gpio_interrupt.ulp;
    // The search and the claim share one critical section; otherwise two callers could find the
    // same free slot.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    uint32_t slot = 0;
    while (slot < SLOT_COUNT && slots[slot].callback != nullptr) {
        slot++;
    }
    if (slot == SLOT_COUNT) {
        vesk_crash("Maximum HP/ULP interrupt count exceeded");
    }
    // The slot is filled before its edges are selected, so the first edge already finds its
    // callback.
    slots[slot] = {pin, callback, context};
    select_edges(pin->type, slot, pin->pin, cond);
    __vesk_critical_exit(critical);
}

void vesk_hal_gpio_interrupts_enable(uint32_t hw_priority) {
    for (uint32_t slot = 0; slot < SLOT_COUNT; slot++) {
        // HP interrupt numbers are consecutive: slot 3 uses VESK_CHIP_GPIO_HP_IRQN0 + 3 and the
        // handler built for slot 3.
        const int irqn = VESK_CHIP_GPIO_HP_IRQN0 + static_cast<int>(slot);
        vesk_cpu_irq_set_handler(irqn, HP_LINE_HANDLERS[slot]);
        vesk_cpu_irq_set_priority(irqn, hw_priority);
        vesk_cpu_irq_enable(irqn);
    }
    vesk_cpu_irq_set_handler(VESK_CHIP_GPIO_ULP_IRQN, ulp_line_handler);
    vesk_cpu_irq_set_priority(VESK_CHIP_GPIO_ULP_IRQN, hw_priority);
    vesk_cpu_irq_enable(VESK_CHIP_GPIO_ULP_IRQN);
    vesk_cpu_irq_set_handler(VESK_CHIP_GPIO_UULP_IRQN, uulp_line_handler);
    vesk_cpu_irq_set_priority(VESK_CHIP_GPIO_UULP_IRQN, hw_priority);
    vesk_cpu_irq_enable(VESK_CHIP_GPIO_UULP_IRQN);
    // The group lines are never enabled on this board; one that fires anyway is a fault.
    for (int irqn : {VESK_CHIP_GPIO_HP_GROUP0_IRQN, VESK_CHIP_GPIO_HP_GROUP1_IRQN,
                     VESK_CHIP_GPIO_ULP_GROUP_IRQN}) {
        vesk_cpu_irq_set_handler(irqn, group_line_handler);
    }
}
