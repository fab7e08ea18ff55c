// The chip's micro-DMA engine (UDMA0) as its driver sees it.
//
// Model: 32 channels; channels 24/25 carry USART0's receive/transmit requests and 26/27 UART1's.
// Only byte-wide basic transfers between memory and a UART data register are modelled. A finished
// transfer sets the channel's done bit and raises VESK_CHIP_UDMA_IRQN. Needs the UDMA clock gate.
#ifndef VESK_CHIP_UDMA_H
#define VESK_CHIP_UDMA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CHIP_UDMA_CHANNEL_COUNT 32
#define VESK_CHIP_UDMA_IRQN 33
#define VESK_CHIP_UDMA_MAX_COUNT 1024

/// One basic transfer: count units of width bytes from src to dst.
typedef struct {
    const volatile void* src;  // first source address
    volatile void* dst;        // first destination address
    uint32_t count;            // units to move, 1..VESK_CHIP_UDMA_MAX_COUNT
    uint8_t width;             // bytes per unit; only 1 is modelled
    bool src_increment;        // the source advances per unit
    bool dst_increment;        // the destination advances per unit
} VeskChipUdmaTransfer;

/// Starts a transfer on channel; false if the engine rejects it (bad set-up, no clock, busy).
bool vesk_chip_udma_start(uint32_t channel, const VeskChipUdmaTransfer* transfer);
/// Stops the channel's transfer, if any; its done bit is not set.
void vesk_chip_udma_cancel(uint32_t channel);
/// Whether the channel has a transfer in progress.
bool vesk_chip_udma_busy(uint32_t channel);
/// Done bits of the channels finished since the last call, cleared by reading. Any context.
uint32_t vesk_chip_udma_take_done(void);

#ifdef __cplusplus
}
#endif

#endif
