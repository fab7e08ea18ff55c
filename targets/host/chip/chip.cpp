// The simulated chip's peripheral blocks: shared state, clock tree and clock gates.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "periph_private.h"
#include "vesk_cpu.h"
#include "vesk_cpu_host.h"

namespace vesk_chip {

namespace {

// The board: the input pins sit on pull-ups, the selected switch position pulls its pin low.
struct BoardPin {
    int bank;
    uint32_t pin;
};
// The same eight pins appear in BUTTON_PINS and SWITCH_PINS in gpio.cpp; a pin added there belongs
// here too, so that it starts as an open contact.
constexpr BoardPin BOARD_INPUT_PINS[] = {
    {VESK_CHIP_GPIO_BANK_UULP, 0}, {VESK_CHIP_GPIO_BANK_UULP, 1}, {VESK_CHIP_GPIO_BANK_UULP, 2},
    {VESK_CHIP_GPIO_BANK_UULP, 3}, {VESK_CHIP_GPIO_BANK_ULP, 6},  {VESK_CHIP_GPIO_BANK_ULP, 7},
    {VESK_CHIP_GPIO_BANK_HP, 50},  {VESK_CHIP_GPIO_BANK_HP, 51},
};

}  // namespace

Chip::Chip() : core_hz(VESK_CPU_CORE_CLOCK_HZ), start_ns(vesk_cpu_monotonic_ns()) {
    uart[VESK_CHIP_UART_USART0].gates[0] = VESK_CHIP_GATE_USART0_PCLK;
    uart[VESK_CHIP_UART_USART0].gates[1] = VESK_CHIP_GATE_USART0_SCLK;
    uart[VESK_CHIP_UART_USART0].gate_count = 2;
    uart[VESK_CHIP_UART_UART1].gates[0] = VESK_CHIP_GATE_UART1_PCLK;
    uart[VESK_CHIP_UART_UART1].gates[1] = VESK_CHIP_GATE_UART1_SCLK;
    uart[VESK_CHIP_UART_UART1].gate_count = 2;
    uart[VESK_CHIP_UART_ULP].gates[0] = VESK_CHIP_GATE_ULP_UART_PCLK;
    uart[VESK_CHIP_UART_ULP].gates[1] = VESK_CHIP_GATE_ULP_UART_SCLK;
    uart[VESK_CHIP_UART_ULP].gates[2] = VESK_CHIP_GATE_ULPSS;
    uart[VESK_CHIP_UART_ULP].gate_count = 3;
    // -1 means no route. Stored routes are masked to 0..15, so none can collide with it.
    for (int8_t& route : ulp_route) {
        route = -1;
    }
    for (const BoardPin& p : BOARD_INPUT_PINS) {
        pins[p.bank][p.pin].drive = 1;
    }
    // Must follow the loop, which has just set this pin to 1. It is the third entry of
    // SWITCH_PINS, which the control socket calls "off".
    pins[VESK_CHIP_GPIO_BANK_UULP][0].drive = 0;  // the switch starts at Off
    // Halt and reset end in _exit, which skips static destructors and atexit handlers, so the log
    // is flushed from a hook.
    vesk_cpu_add_exit_hook(log_flush);
}

Chip& chip() {
    // Never destroyed: the model's threads outlive static destruction at exit.
    alignas(Chip) static unsigned char storage[sizeof(Chip)];
    // A local static is initialised once even when several threads arrive together; the
    // constructor must not call chip() itself.
    static Chip* const instance = new (storage) Chip();
    return *instance;
}

// The thread is detached and its result is lost, so whatever arg points to must stay valid as long
// as fn uses it.
void start_thread(void* (*fn)(void*), void* arg) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, fn, arg) != 0) {
        fputs("chip model: cannot start a thread\n", stderr);
        abort();
    }
    pthread_detach(thread);
}

uint64_t now_ns() {
    return vesk_cpu_monotonic_ns();
}

}  // namespace vesk_chip

using namespace vesk_chip;

extern "C" {

void vesk_chip_clock_gate_set(VeskChipGate gate, bool on) {
    if (gate < 0 || gate >= VESK_CHIP_GATE_COUNT) {
        fprintf(stderr, "chip model: no clock gate %d\n", gate);
        return;
    }
    Chip& c = chip();
    Lock lock(c.mutex);
    // Store first, so that the updates below work from the new state. They run under the mutex
    // taken here, and the UARTs, pins and light are refreshed whichever gate moved.
    c.gates[gate] = on;
    for (int i = 0; i < VESK_CHIP_UART_COUNT; i++) {
        uart_update_irq(c, i);
    }
    pump_notify(c);
    pins_changed(c);
    light_changed(c);
}

bool vesk_chip_clock_gate_get(VeskChipGate gate) {
    if (gate < 0 || gate >= VESK_CHIP_GATE_COUNT) {
        return false;
    }
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.gates[gate];
}

void vesk_chip_clock_set_plls(uint32_t soc_pll_hz, uint32_t interface_pll_hz) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (soc_pll_hz != VESK_CPU_CORE_CLOCK_HZ) {
        // The processor model's clock does not change; the peripherals would drift from it.
        fprintf(stderr, "chip model: SoC PLL set to %u Hz, the core model runs at %u Hz\n",
                soc_pll_hz, VESK_CPU_CORE_CLOCK_HZ);
    }
    // A differing rate is still stored after the warning, so vesk_chip_clock_core_hz() reports the
    // requested value while the cycle counter stays at 180 cycles per microsecond.
    c.core_hz = soc_pll_hz;
    c.interface_pll_hz = interface_pll_hz;
}

uint32_t vesk_chip_clock_core_hz(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.core_hz;
}

}  // extern "C"
