// UART blocks: registers, FIFOs, the UART end of DMA transfers, interrupts and the log output.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include "periph_private.h"
#include "vesk_cpu.h"

namespace vesk_chip {

namespace {

// Models the serial ports: register calls change a port's FIFOs and settings, then re-evaluate its
// interrupt and, where the link is affected, wake the pump and recheck the pins. On USART0,
// transmit bytes wait in the FIFO, topped up from an armed DMA, until they are taken for the wire;
// received bytes go to an armed DMA or else to the FIFO. The other ports hand their output to a
// sink, which captures it, drops it, or queues the ULP port's text for a writer thread. Port state
// is guarded by the chip mutex, while standard output is written without it.
constexpr int UART_IRQN[VESK_CHIP_UART_COUNT] = {38, 39, 12};

// Reports a bad index and returns null, which each caller has to check before using the port.
Uart* port(Chip& c, int index) {
    if (index < 0 || index >= VESK_CHIP_UART_COUNT) {
        fprintf(stderr, "chip model: no UART %d\n", index);
        return nullptr;
    }
    return &c.uart[index];
}

// Returns the most urgent enabled cause: errors, then received data, then an empty transmit FIFO.
// It is computed from the present state, so a lower cause shows as soon as the higher one is dealt
// with. The transmit cause looks at the FIFO alone, not at bytes a DMA still holds.
uint32_t interrupt_id(const Uart& u) {
    if (!uart_clocked(u)) {
        return VESK_CHIP_UART_IIR_NONE;
    }
    if ((u.ier & VESK_CHIP_UART_IER_LINE_STATUS) != 0 && u.lsr_errors != 0) {
        return VESK_CHIP_UART_IIR_LINE_STATUS;
    }
    if ((u.ier & VESK_CHIP_UART_IER_RX_DATA) != 0 && u.rx.count > 0) {
        return VESK_CHIP_UART_IIR_RX_DATA;
    }
    if ((u.ier & VESK_CHIP_UART_IER_TX_EMPTY) != 0 && u.tx.count == 0) {
        return VESK_CHIP_UART_IIR_TX_EMPTY;
    }
    return VESK_CHIP_UART_IIR_NONE;
}

// Removes n bytes from the oldest timing entries, splitting the last one touched: with entries of
// 5 and 3 bytes, dropping 6 removes the first and leaves 2 in the second.
void drop_front_segments(Uart& u, uint32_t n) {
    while (n > 0 && !u.tx_segments.empty()) {
        TxSegment& s = u.tx_segments.front();
        const uint32_t take = s.count < n ? s.count : n;
        s.count -= take;
        n -= take;
        if (s.count == 0) {
            u.tx_segments.pop_front();
        }
    }
}

// The same from the newest end, for queued bytes that will not be sent.
void drop_back_segments(Uart& u, uint32_t n) {
    while (n > 0 && !u.tx_segments.empty()) {
        TxSegment& s = u.tx_segments.back();
        const uint32_t take = s.count < n ? s.count : n;
        s.count -= take;
        n -= take;
        if (s.count == 0) {
            u.tx_segments.pop_back();
        }
    }
}

void add_segment(Uart& u, uint32_t count, uint64_t available_ns) {
    // Merging keeps the byte total right; a push into the full ring would discard the oldest entry
    // together with its count.
    if (u.tx_segments.full()) {
        u.tx_segments.back().count += count;  // only the timing of the newest bytes blurs
    } else {
        u.tx_segments.push_back({count, available_ns});
    }
}

void rx_dma_drain_fifo(Chip& c, Uart& u) {
    while (u.rx_dma_remaining > 0 && u.rx.count > 0) {
        *u.rx_dma_dst++ = u.rx.pop();
        if (--u.rx_dma_remaining == 0) {
            // The port's DMA fields are reset before completion is reported, so the channel number
            // has to be saved first.
            const int channel = u.rx_dma_channel;
            u.rx_dma_channel = -1;
            u.rx_dma_dst = nullptr;
            udma_finish(c, channel);
        }
    }
}

// Output is given up on any error except an interrupted call, since there is nobody to report it
// to.
void write_all(int fd, const char* text, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void* log_writer_main(void*) {
    Chip& c = chip();
    for (;;) {
        {
            // The inner scope releases the chip mutex before the flush, which locks it again and
            // would otherwise deadlock.
            Lock lock(c.mutex);
            c.log_cv.wait(lock, [&c] { return !c.log_pending.empty(); });
        }
        log_flush();
    }
}

void ring_append(Ring<char, OUTPUT_BUFFER_BYTES>& ring, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; i++) {
        ring.push_back(static_cast<char>(bytes[i]));
    }
}

std::mutex g_log_write;  // keeps the writer thread and the exit flush in order

}  // namespace

bool uart_clocked(const Uart& u) {
    const Chip& c = chip();
    // All listed gates must be on; a single one off makes the whole block unclocked.
    for (uint32_t i = 0; i < u.gate_count; i++) {
        if (!c.gates[u.gates[i]]) {
            return false;
        }
    }
    return true;
}

bool uart_active(const Uart& u) {
    return uart_clocked(u) && u.fifo_enabled;
}

uint64_t uart_rx_want(const Chip& c) {
    const Uart& u = c.uart[VESK_CHIP_UART_USART0];
    // Without automatic flow control the receiver asks for nothing. Otherwise an empty 16-byte
    // FIFO with a 100-byte receive DMA armed asks for 116.
    if (!uart_active(u) || !u.auto_flow) {
        return 0;
    }
    return u.rx.room() + u.rx_dma_remaining;
}

bool uart_rts_asserted(const Chip& c) {
    return uart_rx_want(c) > 0;
}

// Only ever sets the interrupt pending and never withdraws it, so it must be called after each
// change that may create a cause.
void uart_update_irq(Chip& c, int index) {
    if (interrupt_id(c.uart[index]) != VESK_CHIP_UART_IIR_NONE) {
        vesk_cpu_irq_set_pending(UART_IRQN[index]);
    }
}

void uart_sink(Chip& c, int index, const uint8_t* bytes, size_t size) {
    Uart& u = c.uart[index];
    // Capture comes first and works for each port, USART0 not being sent through here. Both rings
    // drop their oldest bytes when full, so a caller that must not lose log text checks for room
    // beforehand.
    if (u.capture) {
        ring_append(u.captured, bytes, size);
        return;
    }
    if (index != VESK_CHIP_UART_ULP) {
        return;  // nothing is connected to UART1
    }
    static std::once_flag writer_started;
    std::call_once(writer_started, [] { start_thread(log_writer_main, nullptr); });
    ring_append(c.log_pending, bytes, size);
    c.log_cv.notify_one();
}

// The DMA completes when its last byte enters the FIFO, not when it leaves the line, so up to 16
// bytes may still be unsent at that point.
void uart_tx_refill(Chip& c) {
    Uart& u = c.uart[VESK_CHIP_UART_USART0];
    while (!u.tx.full() && u.tx_dma_remaining > 0) {
        u.tx.push(*u.tx_dma_src++);
        if (--u.tx_dma_remaining == 0) {
            const int channel = u.tx_dma_channel;
            u.tx_dma_channel = -1;
            u.tx_dma_src = nullptr;
            udma_finish(c, channel);
        }
    }
}

uint32_t uart_tx_pending(const Chip& c) {
    const Uart& u = c.uart[VESK_CHIP_UART_USART0];
    return uart_active(u) ? u.tx.count + u.tx_dma_remaining : 0;
}

uint32_t uart_tx_take(Chip& c, uint32_t n, uint8_t* out) {
    Uart& u = c.uart[VESK_CHIP_UART_USART0];
    uint32_t taken = 0;
    // The FIFO is refilled whenever it runs dry, so one call can take more than it holds. With 16
    // bytes in the FIFO and 10 in the DMA, taking 20 pops 16, moves the 10 over, completes the
    // DMA, pops 4 and leaves 6.
    while (taken < n) {
        if (u.tx.count == 0) {
            uart_tx_refill(c);
            if (u.tx.count == 0) {
                break;
            }
        }
        out[taken++] = u.tx.pop();
    }
    // Timing entries cover FIFO and DMA bytes alike, so moving bytes between the two leaves them
    // alone and only bytes really taken are dropped.
    drop_front_segments(u, taken);
    uart_tx_refill(c);
    uart_update_irq(c, VESK_CHIP_UART_USART0);
    return taken;
}

bool uart_rx_deliver(Chip& c, uint8_t byte) {
    Uart& u = c.uart[VESK_CHIP_UART_USART0];
    if (!uart_active(u)) {
        return true;  // a receiver that is off ignores the line
    }
    if (u.rx_dma_remaining > 0) {
        // An armed DMA keeps the FIFO empty: the byte goes straight to memory.
        u.rx.push(byte);
        rx_dma_drain_fifo(c, u);
        pins_changed(c);
        return true;
    }
    // With neither a DMA nor room, the byte is lost and the overrun bit stays set until the line
    // status is read.
    if (u.rx.full()) {
        u.lsr_errors |= VESK_CHIP_UART_LSR_OVERRUN;
        uart_update_irq(c, VESK_CHIP_UART_USART0);
        return false;
    }
    u.rx.push(byte);
    uart_update_irq(c, VESK_CHIP_UART_USART0);
    if (u.rx.full()) {
        pins_changed(c);  // RTS drops
    }
    return true;
}

double uart_byte_ns(const Chip& c, int index) {
    const Uart& u = c.uart[index];
    // The divisor is held in 64ths. An integer part of 10 gives d = 640, which at a core clock of
    // 160 MHz means 1,000,000 baud and 10,000 ns a byte.
    const uint32_t d = u.divisor * 64u + u.divisor_fraction;
    if (d == 0 || c.core_hz == 0) {
        return 0.0;
    }
    // baud = core * 4 / d; ten bits per byte.
    return 10.0 * 1e9 * d / (4.0 * c.core_hz);
}

// False means the transfer was not taken: the port is inactive, not in DMA mode, or still busy in
// that direction. The two directions are independent.
bool uart_dma_start(Chip& c, int index, bool rx, int channel, const VeskChipUdmaTransfer& t) {
    Uart& u = c.uart[index];
    if (!uart_active(u) || !u.dma_mode) {
        fprintf(stderr, "chip model: UART %d is not set up for DMA\n", index);
        return false;
    }
    if (rx) {
        if (u.rx_dma_remaining > 0) {
            return false;
        }
        u.rx_dma_channel = channel;
        u.rx_dma_dst = static_cast<volatile uint8_t*>(t.dst);
        u.rx_dma_remaining = t.count;
        // Bytes already waiting in the FIFO are older, so they go to memory first; a short
        // transfer may complete right here.
        rx_dma_drain_fifo(c, u);
        grant_now(c);
        pump_notify(c);
        pins_changed(c);
        return true;
    }
    if (u.tx_dma_remaining > 0) {
        return false;
    }
    const volatile uint8_t* src = static_cast<const volatile uint8_t*>(t.src);
    // The other ports have no pump to pace them, so the whole transfer is handed over and
    // completed before this returns.
    if (index != VESK_CHIP_UART_USART0) {
        for (uint32_t i = 0; i < t.count; i++) {
            const uint8_t byte = src[i];
            uart_sink(c, index, &byte, 1);
        }
        udma_finish(c, channel);
        return true;
    }
    u.tx_dma_channel = channel;
    u.tx_dma_src = src;
    u.tx_dma_remaining = t.count;
    // The start is moved back by the pump's lateness: at 5000 ns with 300 ns of delay, the bytes
    // count as available from 4700. The delay is then zeroed so that it is credited only once.
    add_segment(u, t.count, now_ns() - c.wire.tx_done_late_ns);
    c.wire.tx_done_late_ns = 0;
    uart_tx_refill(c);
    pump_notify(c);
    return true;
}

// Completion is not reported for a cancelled transfer. Bytes already moved into the transmit FIFO
// stay there and are still sent.
void uart_dma_cancel(Chip& c, int index, bool rx) {
    Uart& u = c.uart[index];
    if (rx) {
        u.rx_dma_remaining = 0;
        u.rx_dma_dst = nullptr;
        u.rx_dma_channel = -1;
        pins_changed(c);
    } else {
        // Must run before the remaining count is zeroed, as that count says how many bytes of
        // timing to drop.
        drop_back_segments(u, u.tx_dma_remaining);
        u.tx_dma_remaining = 0;
        u.tx_dma_src = nullptr;
        u.tx_dma_channel = -1;
    }
    pump_notify(c);
}

void log_flush() {
    // Taken before the chip mutex and held through the write, so two flushers cannot swap their
    // text or share the static buffer. Keep this lock order.
    std::lock_guard<std::mutex> order(g_log_write);
    static char out[OUTPUT_BUFFER_BYTES];  // under g_log_write
    size_t size = 0;
    {
        Chip& c = chip();
        Lock lock(c.mutex);
        // The buffer is as large as the ring and the mutex is held while copying, so a full ring
        // just fits.
        while (!c.log_pending.empty()) {
            out[size++] = c.log_pending.front();
            c.log_pending.pop_front();
        }
    }
    write_all(STDOUT_FILENO, out, size);
}

}  // namespace vesk_chip

using namespace vesk_chip;

extern "C" {

void vesk_chip_uart_set_divisor(int uart, uint16_t integer, uint8_t fraction, uint8_t lcr) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_clocked(*u)) {
        return;
    }
    u->divisor = integer;
    // Only six bits are kept, as the fraction counts 64ths: 0x45 becomes 5.
    u->divisor_fraction = fraction & 0x3Fu;
    u->lcr = lcr;
    pump_notify(c);
}

void vesk_chip_uart_fifo_control(int uart, uint32_t fcr) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_clocked(*u)) {
        return;
    }
    u->fifo_enabled = (fcr & VESK_CHIP_UART_FCR_ENABLE) != 0;
    u->dma_mode = (fcr & VESK_CHIP_UART_FCR_DMA_MODE) != 0;
    // Turning the FIFOs off empties them as well, even without a reset bit.
    if ((fcr & VESK_CHIP_UART_FCR_RX_RESET) != 0 || !u->fifo_enabled) {
        u->rx.clear();
    }
    if ((fcr & VESK_CHIP_UART_FCR_TX_RESET) != 0 || !u->fifo_enabled) {
        // Drops the timing of the discarded bytes while the FIFO still knows its count; after the
        // clear it would be 0 and stale entries would remain.
        drop_front_segments(*u, u->tx.count);
        u->tx.clear();
        if (uart == VESK_CHIP_UART_USART0) {
            // An armed DMA goes on after the reset, putting its next bytes into the emptied FIFO.
            uart_tx_refill(c);
        }
    }
    uart_update_irq(c, uart);
    pump_notify(c);
    pins_changed(c);
}

namespace {

uint32_t read_status(Chip& c, int uart);

}  // namespace

uint32_t vesk_chip_uart_status(int uart) {
    Chip& c = chip();
    uint32_t usr;
    {
        Lock lock(c.mutex);
        usr = read_status(c, uart);
    }
    // A driver spinning on the status (a full transmitter, an empty receiver) would otherwise
    // starve the model threads that change it: after a run of unchanged reads each read yields.
    thread_local uint32_t t_last_usr = 0;
    // Counted per thread, not per port: any read that returns a different value, from whichever
    // port, starts the run again.
    thread_local uint32_t t_unchanged_reads = 0;
    if (usr != t_last_usr) {
        t_last_usr = usr;
        t_unchanged_reads = 0;
    } else if (++t_unchanged_reads >= 32) {
        sched_yield();
    }
    return usr;
}

namespace {

uint32_t read_status(Chip& c, int uart) {
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_clocked(*u)) {
        return 0;
    }
    uint32_t usr = u->fifo_enabled ? VESK_CHIP_UART_USR_FIFOS_ENABLED : 0;
    if (uart != VESK_CHIP_UART_USART0) {
        // Their far ends take bytes as fast as they come, the log output as fast as its writer.
        const bool room = uart != VESK_CHIP_UART_ULP || u->capture || !c.log_pending.full();
        return usr | (room ? VESK_CHIP_UART_USR_TX_NOT_FULL : 0) |
               (room ? VESK_CHIP_UART_USR_TX_EMPTY : 0) |
               (u->rx.count > 0 ? VESK_CHIP_UART_USR_RX_NOT_EMPTY : 0);
    }
    if (!u->tx.full()) {
        usr |= VESK_CHIP_UART_USR_TX_NOT_FULL;
    }
    // Unlike the interrupt cause, this flag also waits for the DMA, so it stays clear while a
    // transfer still has bytes to move.
    if (u->tx.count == 0 && u->tx_dma_remaining == 0) {
        usr |= VESK_CHIP_UART_USR_TX_EMPTY;
    }
    if (u->rx.count > 0) {
        usr |= VESK_CHIP_UART_USR_RX_NOT_EMPTY;
    }
    return usr;
}

}  // namespace

// Has no way to report a refusal: a byte written to an inactive port or a full FIFO is dropped, so
// callers check the status first.
void vesk_chip_uart_write(int uart, uint8_t byte) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_active(*u)) {
        return;
    }
    if (uart != VESK_CHIP_UART_USART0) {
        if (uart == VESK_CHIP_UART_ULP && !u->capture && c.log_pending.full()) {
            return;  // as a full FIFO would
        }
        uart_sink(c, uart, &byte, 1);
        return;
    }
    if (u->tx.full()) {
        return;
    }
    u->tx.push(byte);
    // A byte written behind an unfinished DMA transfer is sent after it.
    add_segment(*u, 1, now_ns());
    uart_update_irq(c, uart);
    pump_notify(c);
}

// Returns 0 when nothing is waiting, which looks the same as a received zero byte; the status
// tells them apart.
uint8_t vesk_chip_uart_read(int uart) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_active(*u) || u->rx.count == 0) {
        return 0;
    }
    const uint8_t byte = u->rx.pop();
    // If more bytes remain, the interrupt is pended again, so a handler that reads one byte per
    // entry still gets to them all.
    uart_update_irq(c, uart);
    if (uart == VESK_CHIP_UART_USART0) {
        // The freed slot is new receiver room, which can grant the peer more credit and assert RTS
        // again.
        pump_notify(c);
        pins_changed(c);
    }
    return byte;
}

void vesk_chip_uart_set_auto_flow_control(int uart, bool on) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_clocked(*u)) {
        return;
    }
    u->auto_flow = on;
    pump_notify(c);
    pins_changed(c);
}

void vesk_chip_uart_set_interrupt_enable(int uart, uint32_t ier) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_clocked(*u)) {
        return;
    }
    u->ier = ier;
    // Enabling a cause that already holds pends at once: the transmit-empty interrupt fires
    // straight away if the FIFO is empty.
    uart_update_irq(c, uart);
}

uint32_t vesk_chip_uart_interrupt_id(int uart) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr) {
        return VESK_CHIP_UART_IIR_NONE;
    }
    // The two top bits of the byte report enabled FIFOs on top of the cause, so compare the cause
    // only after masking them off.
    return interrupt_id(*u) | (u->fifo_enabled ? 0xC0u : 0u);
}

uint32_t vesk_chip_uart_line_status(int uart) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_clocked(*u)) {
        return 0;
    }
    const uint32_t lsr = u->lsr_errors | (u->rx.count > 0 ? VESK_CHIP_UART_LSR_DATA_READY : 0u);
    // Reading clears the errors, so a caller has to act on the returned value; a second read no
    // longer shows them. Data ready follows the FIFO and stays.
    u->lsr_errors = 0;
    return lsr;
}

volatile void* vesk_chip_uart_data_register(int uart) {
    Chip& c = chip();
    Uart* u = port(c, uart);
    // Needs no lock, since the chip lives in static storage and only the register's address is
    // handed out.
    return u == nullptr ? nullptr : &u->data_register;
}

}  // extern "C"

void vesk_chip_log_flush(void) {
    log_flush();
}

void vesk_chip_uart_capture(int uart, bool on) {
    Chip& c = chip();
    Lock lock(c.mutex);
    if (Uart* u = port(c, uart)) {
        // Turning capture off keeps the text gathered so far until it is taken.
        u->capture = on;
    }
}

std::string vesk_chip_uart_capture_take(int uart) {
    Chip& c = chip();
    Lock lock(c.mutex);
    std::string out;
    if (Uart* u = port(c, uart)) {
        for (size_t i = 0; i < u->captured.count; i++) {
            out.push_back(u->captured.at(i));
        }
        // Taking empties the buffer, so each captured byte is returned once.
        u->captured.clear();
    }
    return out;
}

void vesk_chip_uart_inject_line_status(int uart, uint32_t lsr_bits) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_active(*u)) {
        return;
    }
    // Only the four error bits can be injected; others, such as data ready, are masked out because
    // they follow from the FIFO.
    u->lsr_errors |= lsr_bits & (VESK_CHIP_UART_LSR_OVERRUN | VESK_CHIP_UART_LSR_PARITY |
                                 VESK_CHIP_UART_LSR_FRAMING | VESK_CHIP_UART_LSR_BREAK);
    uart_update_irq(c, uart);
}

uint32_t vesk_chip_uart_baud(int uart) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    if (u == nullptr || !uart_clocked(*u)) {
        return 0;
    }
    const uint32_t d = u->divisor * 64u + u->divisor_fraction;
    // Zero stands for no baud rate, which also avoids the division. The product is formed in 64
    // bits and the result rounded down.
    return d == 0 ? 0 : static_cast<uint32_t>(uint64_t{c.core_hz} * 4u / d);
}

bool vesk_chip_uart_flow_control(int uart) {
    Chip& c = chip();
    Lock lock(c.mutex);
    Uart* u = port(c, uart);
    return u != nullptr && u->auto_flow;
}
