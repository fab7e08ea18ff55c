/*
 * Switches peripheral clock gates on and off and remembers the state of each one. A constant table
 * maps bus ids to chip gates, and both public switches go through one routine that compares the
 * request with the remembered state. Enables and disables must therefore alternate for an id that
 * has a gate.
 */
#include "vesk_hal/bus.h"

#include <array>

#include "core/check.h"
#include "core/critical.h"
#include "vesk_chip_clock.h"

namespace {

constexpr int GATE_NONE = -1;

constexpr std::array<int, VeskHalBusMax> gate_table() {
    std::array<int, VeskHalBusMax> t{};
    // Value initialisation leaves zeros, which differ from GATE_NONE, so unmapped ids must be
    // marked explicitly.
    t.fill(GATE_NONE);
    t[VeskHalBusUSART1_PCLK] = VESK_CHIP_GATE_USART0_PCLK;
    t[VeskHalBusUSART1_SCLK] = VESK_CHIP_GATE_USART0_SCLK;
    t[VeskHalBusUSART2_PCLK] = VESK_CHIP_GATE_UART1_PCLK;
    t[VeskHalBusUSART2_SCLK] = VESK_CHIP_GATE_UART1_SCLK;
    t[VeskHalBusUlpPCLK_UART] = VESK_CHIP_GATE_ULP_UART_PCLK;
    t[VeskHalBusUlpSCLK_UART] = VESK_CHIP_GATE_ULP_UART_SCLK;
    t[VeskHalBusULPSS_CLK] = VESK_CHIP_GATE_ULPSS;
    t[VeskHalBusUDMA_HCLK] = VESK_CHIP_GATE_UDMA;
    t[VeskHalBusMCPWM_PCLK] = VESK_CHIP_GATE_MCPWM;
    t[VeskHalBusQE_PCLK] = VESK_CHIP_GATE_QEI;
    t[VeskHalBusEGPIO_PCLK] = VESK_CHIP_GATE_EGPIO;
    t[VeskHalBusUlpPCLK_EGPIO] = VESK_CHIP_GATE_ULP_EGPIO;
    t[VeskHalBusHWRNG_PCLK] = VESK_CHIP_GATE_HWRNG;
    return t;
}

// Gate of each bus id, or GATE_NONE.
constexpr std::array<int, VeskHalBusMax> BUS_GATES = gate_table();

// What this firmware has switched on: each gate has exactly one owner.
bool bus_enabled[VeskHalBusMax];

void bus_set(VeskHalBus bus, bool on) {
    vesk_check(bus < VeskHalBusMax);
    // Ids without a gate return before the state check, so repeated enables of them pass and they
    // keep reading as off.
    if (BUS_GATES[bus] == GATE_NONE) {
        return;
    }
    // The test, the flag and the gate change form one step, so an interrupt cannot switch the same
    // gate in between.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    const bool was_on = bus_enabled[bus];
    if (was_on != on) {
        bus_enabled[bus] = on;
        vesk_chip_clock_gate_set(static_cast<VeskChipGate>(BUS_GATES[bus]), on);
    }
    __vesk_critical_exit(critical);
    vesk_check(was_on != on);
}

}  // namespace

void vesk_hal_bus_enable(VeskHalBus bus) {
    bus_set(bus, true);
}

void vesk_hal_bus_disable(VeskHalBus bus) {
    bus_set(bus, false);
}

bool vesk_hal_bus_is_enabled(VeskHalBus bus) {
    return bus < VeskHalBusMax && bus_enabled[bus];
}
