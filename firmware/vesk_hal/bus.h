#pragma once

#include <cstdint>

/** Peripheral clock gates. Ids not named here have no gate on this chip. */
enum VeskHalBus : uint32_t {
    VeskHalBusUSART1_PCLK = 0,
    VeskHalBusUSART1_SCLK = 1,
    VeskHalBusUSART2_PCLK = 2,
    VeskHalBusUSART2_SCLK = 3,
    VeskHalBusCT_PCLK = 4,
    VeskHalBusSSIMST_PCLK = 5,
    VeskHalBusSSIMST_SCLK = 6,
    VeskHalBusSSISLAVE_PCLK = 7,
    VeskHalBusSSISLAVE_SCLK = 8,
    VeskHalBusQSPI_CLK = 9,
    VeskHalBusQSPI_HCLK = 10,
    VeskHalBusI2SM_PCLK = 11,
    VeskHalBusI2SM_SCLK = 12,
    VeskHalBusGSPI_M1_HCLK = 13,
    VeskHalBusSD_MEM_HCLK = 14,
    VeskHalBusGPDMA_HCLK = 15,
    VeskHalBusUDMA_HCLK = 16,
    VeskHalBusEGPIO_PCLK = 17,
    VeskHalBusI2C1_PCLK = 18,
    VeskHalBusI2C2_PCLK = 19,
    VeskHalBusMCPWM_PCLK = 20,
    VeskHalBusQE_PCLK = 21,
    VeskHalBusCRC_PCLK = 22,
    VeskHalBusHWRNG_PCLK = 23,
    VeskHalBusEFUSE_PCLK = 24,
    VeskHalBusSYSRTC_PCLK = 25,
    VeskHalBusUlpPCLK_UART = 64,
    VeskHalBusUlpSCLK_UART = 65,
    VeskHalBusULPSS_CLK = 66,
    VeskHalBusUlpPCLK_EGPIO = 67,
    VeskHalBusUlpPCLK_I2C = 68,
    VeskHalBusUlpPCLK_SSI = 69,
    VeskHalBusUlpPCLK_TIMER = 70,
    VeskHalBusUlpPCLK_ADC = 71,
    VeskHalBusMax = 107,
};

/** Switches the gate on; a failed check above 106 or if it is on already. Any context. */
void vesk_hal_bus_enable(VeskHalBus bus);

/** Switches the gate off; a failed check above 106 or if it is off already. Any context. */
void vesk_hal_bus_disable(VeskHalBus bus);

/** Whether the gate is on (false for ids without a gate). Any context. */
bool vesk_hal_bus_is_enabled(VeskHalBus bus);
