// The chip's clock tree as its drivers see it: peripheral clock gates and the PLLs.
//
// Model: a gate is a bit; a peripheral whose gate is off ignores register writes and reads as
// reset. The core clock is fixed at VESK_CPU_CORE_CLOCK_HZ (the cycle counter's rate); the PLL
// set-up is recorded so that a wrong value shows up in the UART baud and the PWM period.
#ifndef VESK_CHIP_CLOCK_H
#define VESK_CHIP_CLOCK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Peripheral clock gates of the modelled blocks.
typedef enum {
    VESK_CHIP_GATE_USART0_PCLK = 0,
    VESK_CHIP_GATE_USART0_SCLK,
    VESK_CHIP_GATE_UART1_PCLK,
    VESK_CHIP_GATE_UART1_SCLK,
    VESK_CHIP_GATE_ULP_UART_PCLK,
    VESK_CHIP_GATE_ULP_UART_SCLK,
    VESK_CHIP_GATE_ULPSS,
    VESK_CHIP_GATE_UDMA,
    VESK_CHIP_GATE_MCPWM,
    VESK_CHIP_GATE_QEI,
    VESK_CHIP_GATE_EGPIO,
    VESK_CHIP_GATE_ULP_EGPIO,
    VESK_CHIP_GATE_HWRNG,
    VESK_CHIP_GATE_COUNT
} VeskChipGate;

/// Switches one gate. Any context.
void vesk_chip_clock_gate_set(VeskChipGate gate, bool on);
/// Whether the gate is on. Any context.
bool vesk_chip_clock_gate_get(VeskChipGate gate);

/// Programs the SoC PLL (core clock) and the interface PLL, in Hz. Any context.
void vesk_chip_clock_set_plls(uint32_t soc_pll_hz, uint32_t interface_pll_hz);
/// The core clock in Hz as the PLL now runs. Any context.
uint32_t vesk_chip_clock_core_hz(void);

#ifdef __cplusplus
}
#endif

#endif
