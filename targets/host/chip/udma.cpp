// The micro-DMA engine: channel bookkeeping and the peripheral request lines of the UARTs.
#include <stdio.h>

#include "periph_private.h"
#include "vesk_cpu.h"

namespace vesk_chip {

namespace {

// Which UART request drives a channel: USART0 rx/tx on 24/25, UART1 rx/tx on 26/27.
struct Request {
    int uart;  // -1: no peripheral request on this channel
    bool rx;
};

// True in rx means the UART is the source and memory the destination, so channel 25 gives USART0
// with data going out. The uart value of -1 is what vesk_chip_udma_start refuses and
// vesk_chip_udma_cancel skips.
Request request_of(uint32_t channel) {
    switch (channel) {
        case 24:
            return {VESK_CHIP_UART_USART0, true};
        case 25:
            return {VESK_CHIP_UART_USART0, false};
        case 26:
            return {VESK_CHIP_UART_UART1, true};
        case 27:
            return {VESK_CHIP_UART_UART1, false};
        default:
            return {-1, false};
    }
}

bool reject(uint32_t channel, const char* why) {
    fprintf(stderr, "chip model: UDMA channel %u rejected: %s\n", channel, why);
    return false;
}

}  // namespace

// Takes no lock itself, unlike the extern "C" functions, which touch the same fields under
// c.mutex. A channel that is not busy is ignored, so a completion reported after a cancel, or a
// second time, leaves no done bit and pends no interrupt.
void udma_finish(Chip& c, int channel) {
    if (channel < 0 || channel >= VESK_CHIP_UDMA_CHANNEL_COUNT || !c.udma_busy[channel]) {
        return;
    }
    c.udma_busy[channel] = false;
    // Bits of several channels gather here until vesk_chip_udma_take_done collects them; channel
    // 25 adds 0x02000000. The bit is set before the interrupt is pended so that the handler finds
    // it.
    c.udma_done |= 1u << channel;
    vesk_cpu_irq_set_pending(VESK_CHIP_UDMA_IRQN);
}

}  // namespace vesk_chip

using namespace vesk_chip;

extern "C" {

bool vesk_chip_udma_start(uint32_t channel, const VeskChipUdmaTransfer* t) {
    Chip& c = chip();
    Lock lock(c.mutex);
    // Comes first because channel indexes udma_busy and t is dereferenced further down.
    if (channel >= VESK_CHIP_UDMA_CHANNEL_COUNT || t == nullptr) {
        return reject(channel, "no such channel");
    }
    if (!c.gates[VESK_CHIP_GATE_UDMA]) {
        return reject(channel, "the UDMA clock is off");
    }
    if (c.udma_busy[channel]) {
        return reject(channel, "a transfer is in progress");
    }
    if (t->width != 1 || t->count == 0 || t->count > VESK_CHIP_UDMA_MAX_COUNT) {
        return reject(channel, "only 1..1024 byte-wide units are modelled");
    }
    const Request r = request_of(channel);
    if (r.uart < 0) {
        return reject(channel, "no peripheral request on this channel");
    }
    // The UART end must be the data register at a fixed address and the memory end must step. On
    // channel 24 that means src is the register without increment and dst increments.
    const volatile void* fixed = vesk_chip_uart_data_register(r.uart);
    const bool shape_ok = r.rx ? (t->src == fixed && !t->src_increment && t->dst_increment)
                               : (t->dst == fixed && !t->dst_increment && t->src_increment);
    if (!shape_ok) {
        return reject(channel, "addresses do not match the channel's UART data register");
    }
    // Marked busy before the UART gets the transfer, because udma_finish drops completions of idle
    // channels. A refusal takes the mark back.
    c.udma_busy[channel] = true;
    if (!uart_dma_start(c, r.uart, r.rx, static_cast<int>(channel), *t)) {
        c.udma_busy[channel] = false;
        return reject(channel, "the UART does not take it");
    }
    return true;
}

void vesk_chip_udma_cancel(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (channel >= VESK_CHIP_UDMA_CHANNEL_COUNT || !c.udma_busy[channel]) {
        return;
    }
    // Only the busy mark goes; a done bit left by an earlier transfer stays for
    // vesk_chip_udma_take_done.
    c.udma_busy[channel] = false;
    const Request r = request_of(channel);
    if (r.uart >= 0) {
        uart_dma_cancel(c, r.uart, r.rx);
    }
}

bool vesk_chip_udma_busy(uint32_t channel) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return channel < VESK_CHIP_UDMA_CHANNEL_COUNT && c.udma_busy[channel];
}

// Bit n stands for channel n. Reading and clearing share one lock, so two callers cannot both
// receive the same completion.
uint32_t vesk_chip_udma_take_done(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    const uint32_t done = c.udma_done;
    c.udma_done = 0;
    return done;
}

}  // extern "C"
