#pragma once

#include <cstdint>

/** Core clock in Hz (the CMSIS name): the reset clock until vesk_hal_clock_init_early. */
extern "C" uint32_t SystemCoreClock;

/** Core 180 MHz from the SoC PLL (40 MHz reference), interface PLL 160 MHz. Before the kernel. */
void vesk_hal_clock_init_early(void);

/** Logs "Init OK"; the tree itself is set up early. Thread context. */
void vesk_hal_clock_init(void);
