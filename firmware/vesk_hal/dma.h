#pragma once

#include <cstdint>

/** A port's DMA channel field when it has none. */
constexpr uint16_t VESK_HAL_DMA_CHANNEL_NONE = 0xFFFF;
/** The most units one transfer can carry. */
constexpr uint32_t VESK_HAL_DMA_TRANSFER_MAX = 1024;

/** Completion of a channel's transfer; runs in interrupt context and must not block. */
typedef void (*VeskHalDmaCallback)(void* context);

/** Switches the DMA clock on and its completion interrupt in. Once, at bring-up. */
void vesk_hal_dma_init(void);

/** Sets the channel's completion callback (null removes it). Masks interrupts; any context. */
void vesk_hal_dma_attach(uint16_t channel, VeskHalDmaCallback callback, void* context);

/** Stops the channel's transfer, if any, without a completion. Any context. */
void vesk_hal_dma_cancel(uint16_t channel);

/** Starts a byte-wide transfer of 1..1024 bytes; returns at once, completion calls the channel's
 *  callback. A running transfer on the channel or a transfer the engine rejects is a failed
 *  check. Any context. */
void vesk_hal_dma_transfer(uint16_t channel, const volatile void* src, volatile void* dst,
                           uint32_t size, bool src_increment, bool dst_increment);
