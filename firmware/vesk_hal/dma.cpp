/*
 * Starts and cancels byte-wide transfers on the UDMA engine and passes completions to the callback
 * attached to the channel. A driver attaches its callback first and then starts transfers; the
 * interrupt handler collects the finished channels and looks them up in a table shared with the
 * attach call. Bring-up has to install the handler before completions can be delivered.
 */
#include "vesk_hal/dma.h"

#include "core/check.h"
#include "core/critical.h"
#include "vesk_chip_udma.h"
#include "vesk_cpu.h"
#include "vesk_hal/bus.h"

namespace {

// Link completions come every 0.91 ms per direction: as urgent as the pin lines.
constexpr uint32_t DMA_IRQ_PRIORITY = 5;

struct DmaChannel {
    VeskHalDmaCallback callback;
    void* context;
};

// Zeroed at start, so a completion on a channel with no callback is dropped.
DmaChannel channels[VESK_CHIP_UDMA_CHANNEL_COUNT];

void dma_irq_handler(void) {
    // One interrupt can report several channels, served lowest bit first: 0b1010 serves channel 1,
    // leaves 0b1000, then serves channel 3.
    uint32_t done = vesk_chip_udma_take_done();
    while (done != 0) {
        const uint32_t channel = static_cast<uint32_t>(__builtin_ctz(done));
        done &= done - 1;
        const DmaChannel& c = channels[channel];
        if (c.callback != nullptr) {
            c.callback(c.context);
        }
    }
}

}  // namespace

void vesk_hal_dma_init(void) {
    vesk_hal_bus_enable(VeskHalBusUDMA_HCLK);
    vesk_cpu_irq_set_handler(VESK_CHIP_UDMA_IRQN, dma_irq_handler);
    vesk_cpu_irq_set_priority(VESK_CHIP_UDMA_IRQN, DMA_IRQ_PRIORITY);
    vesk_cpu_irq_clear_pending(VESK_CHIP_UDMA_IRQN);
    vesk_cpu_irq_enable(VESK_CHIP_UDMA_IRQN);
}

void vesk_hal_dma_attach(uint16_t channel, VeskHalDmaCallback callback, void* context) {
    vesk_check(channel < VESK_CHIP_UDMA_CHANNEL_COUNT);
    // Masked so the handler can't pair a new callback with the previous context.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    channels[channel] = {callback, context};
    __vesk_critical_exit(critical);
}

void vesk_hal_dma_cancel(uint16_t channel) {
    vesk_check(channel < VESK_CHIP_UDMA_CHANNEL_COUNT);
    vesk_chip_udma_cancel(channel);
}

void vesk_hal_dma_transfer(uint16_t channel, const volatile void* src, volatile void* dst,
                           uint32_t size, bool src_increment, bool dst_increment) {
    vesk_check(channel < VESK_CHIP_UDMA_CHANNEL_COUNT);
    vesk_check(src != nullptr && dst != nullptr);
    vesk_check(size >= 1 && size <= VESK_HAL_DMA_TRANSFER_MAX);
    const VeskChipUdmaTransfer transfer = {src, dst, size, 1, src_increment, dst_increment};
    vesk_check(vesk_chip_udma_start(channel, &transfer));
}
