// Shared state of the simulated peripherals. Every block lives in one Chip object guarded by one
// mutex, taken for short register-sized steps only: never while calling firmware code, never while
// blocking on a socket or a file. Raising an interrupt line under it is fine (the interrupt
// controller's lock is a leaf).
//
// Register accesses run on firmware threads and in interrupt handlers, where an allocation would
// land in the firmware's heap: the model allocates nothing there. Its queues are fixed rings and
// its threads start with pthread_create.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "vesk_chip_clock.h"
#include "vesk_chip_control.h"
#include "vesk_chip_gpio.h"
#include "vesk_chip_mcpwm.h"
#include "vesk_chip_uart.h"
#include "vesk_chip_udma.h"

namespace vesk_chip {

// A hardware FIFO of 16 bytes.
struct Fifo {
    uint8_t bytes[VESK_CHIP_UART_FIFO_SIZE] = {};
    uint32_t head = 0;   // index of the oldest byte
    uint32_t count = 0;  // bytes held

    bool full() const { return count == VESK_CHIP_UART_FIFO_SIZE; }
    uint32_t room() const { return VESK_CHIP_UART_FIFO_SIZE - count; }
    void push(uint8_t byte) {
        bytes[(head + count) % VESK_CHIP_UART_FIFO_SIZE] = byte;
        count++;
    }
    uint8_t pop() {
        const uint8_t byte = bytes[head];
        head = (head + 1) % VESK_CHIP_UART_FIFO_SIZE;
        count--;
        return byte;
    }
    void clear() { head = count = 0; }
};

// A fixed-capacity queue.
template <typename T, size_t N>
struct Ring {
    T items[N] = {};
    size_t head = 0;   // index of the oldest item
    size_t count = 0;  // items held

    bool empty() const { return count == 0; }
    bool full() const { return count == N; }
    size_t room() const { return N - count; }
    T& at(size_t i) { return items[(head + i) % N]; }
    const T& at(size_t i) const { return items[(head + i) % N]; }
    T& front() { return at(0); }
    const T& front() const { return at(0); }
    T& back() { return at(count - 1); }
    // Drops the oldest item when full.
    void push_back(const T& item) {
        if (full()) {
            pop_front();
        }
        items[(head + count) % N] = item;
        count++;
    }
    void pop_front() {
        head = (head + 1) % N;
        count--;
    }
    void pop_back() { count--; }
    void clear() { head = count = 0; }
};

constexpr size_t OUTPUT_BUFFER_BYTES = 65536;

// Bytes queued for transmission that became available at one moment; the line cannot start
// sending them earlier.
struct TxSegment {
    uint32_t count;
    uint64_t available_ns;
};

struct Uart {
    VeskChipGate gates[3];  // clocks the block needs
    uint32_t gate_count;
    uint16_t divisor = 0;          // integer part of the 16x divisor
    uint8_t divisor_fraction = 0;  // 1/64 steps
    uint8_t lcr = 0;
    bool fifo_enabled = false;
    bool dma_mode = false;
    bool auto_flow = false;
    uint32_t ier = 0;
    uint32_t lsr_errors = 0;  // sticky until the line status is read
    Fifo tx;
    Fifo rx;
    Ring<TxSegment, 40> tx_segments;  // timing of tx FIFO then tx DMA bytes, oldest first
    int tx_dma_channel = -1;
    const volatile uint8_t* tx_dma_src = nullptr;
    uint32_t tx_dma_remaining = 0;  // bytes the DMA has not yet moved into the FIFO
    int rx_dma_channel = -1;
    volatile uint8_t* rx_dma_dst = nullptr;
    uint32_t rx_dma_remaining = 0;
    volatile uint32_t data_register = 0;  // only its address is used: the DMA's fixed end
    bool capture = false;
    Ring<char, OUTPUT_BUFFER_BYTES> captured;
};

// The far end of USART0: the link wire.
struct Wire {
    bool connected = false;
    uint64_t generation = 0;       // bumped at every plug and unplug
    uint64_t tx_credit = 0;        // bytes the peer can take
    uint64_t rx_outstanding = 0;   // credit granted to the peer and not yet used
    uint64_t credit_since_ns = 0;  // when tx_credit last went from 0 to above 0
    bool paced = true;
    std::string last_fault;
    // The chunk the line is sending: its bytes leave the FIFO when it ends.
    uint32_t chunk_bytes = 0;
    uint64_t chunk_end_ns = 0;
    uint64_t line_free_ns = 0;
    // How late the pump noticed the end of the chunk that completed the last transmit DMA: the
    // next transfer, the firmware's reaction to that completion, is credited with it once, so the
    // model's own wake-up delays do not count against the firmware's turnaround.
    uint64_t tx_done_late_ns = 0;
    std::condition_variable pump_cv;   // the pump thread waits here
    std::condition_variable state_cv;  // connection changes
};

struct PinState {
    uint8_t mode = VESK_CHIP_GPIO_MODE_INPUT;
    uint8_t function = 0;
    uint8_t pull = VESK_CHIP_GPIO_PULL_NONE;
    bool high_speed = false;
    bool receiver = false;
    int8_t drive = VESK_CHIP_PIN_RELEASE;  // from outside: the board or a test
};

struct IntSlot {
    bool rise = false;
    bool fall = false;
    uint32_t pin = 0;
    bool last = false;  // level at the previous evaluation
};

struct PwmChannel {
    uint32_t period = 0;
    uint32_t duty = 0;
    bool independent = false;
    bool running = false;
};

struct Qei {
    bool enabled = false;
    uint32_t window_us = 0;
    uint32_t threshold = 0;
    bool velocity_on = false;
    uint32_t event_enable = 0;
    uint32_t status = 0;
    uint16_t position = 0;
    uint32_t window_counts = 0;  // counts seen in the current window
    uint64_t window_start_ns = 0;
    bool manual_window = false;
    uint32_t phase = 0;  // quadrature phase of the knob, 0..3
    std::condition_variable cv;
    Ring<VeskChipQeiEvent, 1024> event_log;  // events raised to the processor
};

struct Chip {
    std::mutex mutex;
    bool gates[VESK_CHIP_GATE_COUNT] = {};
    uint32_t core_hz;
    uint32_t interface_pll_hz = 0;
    Uart uart[VESK_CHIP_UART_COUNT];
    Wire wire;
    // ULP UART output waiting for the writer thread; a full buffer holds the transmitter.
    Ring<char, OUTPUT_BUFFER_BYTES> log_pending;
    std::condition_variable log_cv;
    // UDMA
    bool udma_busy[VESK_CHIP_UDMA_CHANNEL_COUNT] = {};
    uint32_t udma_done = 0;
    // GPIO
    PinState pins[VESK_CHIP_GPIO_BANK_COUNT][VESK_CHIP_GPIO_HP_PINS];
    int8_t ulp_route[VESK_CHIP_GPIO_ULP_PINS];   // function routing the ULP pin onto its HP pad, -1
    IntSlot slots[2][VESK_CHIP_GPIO_INT_SLOTS];  // HP, ULP
    IntSlot uulp[VESK_CHIP_GPIO_UULP_PINS];
    uint32_t pending[VESK_CHIP_GPIO_BANK_COUNT] = {};
    VeskChipSwitchPosition switch_position = VeskChipSwitchOff;
    // PWM
    bool pwm_active_high = true;
    PwmChannel pwm[VESK_CHIP_MCPWM_CHANNELS];
    VeskChipRgbSample light = {};
    Ring<VeskChipRgbSample, 4096> light_history;
    Qei qei;
    uint64_t start_ns;

    Chip();
};

// The one chip; constructed on first use, in static storage.
Chip& chip();
// Starts a detached model thread (no allocation on the caller's side).
void start_thread(void* (*fn)(void*), void* arg);
using Lock = std::unique_lock<std::mutex>;

// Everything below runs with the chip mutex held.
uint64_t now_ns();
bool uart_clocked(const Uart& uart);
bool uart_active(const Uart& uart);
// Credit the receiver of USART0 wants the peer to hold: FIFO room plus the armed receive DMA.
uint64_t uart_rx_want(const Chip& c);
// USART0's RTS output: asserted (low) while the receiver wants bytes.
bool uart_rts_asserted(const Chip& c);
// Re-evaluates the port's interrupt request.
void uart_update_irq(Chip& c, int index);
// Starts/cancels the UART end of a DMA transfer; false when the port cannot take it.
bool uart_dma_start(Chip& c, int index, bool rx, int channel, const VeskChipUdmaTransfer& t);
void uart_dma_cancel(Chip& c, int index, bool rx);
// Moves transmit DMA bytes into USART0's FIFO while it has room; finishes the DMA when done.
void uart_tx_refill(Chip& c);
// Takes up to n bytes off the front of USART0's transmit stream (FIFO, then DMA).
uint32_t uart_tx_take(Chip& c, uint32_t n, uint8_t* out);
// Bytes queued on USART0's transmit side: FIFO plus DMA not yet moved.
uint32_t uart_tx_pending(const Chip& c);
// One received byte from the wire into USART0 (DMA or FIFO); false if there was no room.
bool uart_rx_deliver(Chip& c, uint8_t byte);
// Nanoseconds one byte (10 bits) takes at USART0's baud; 0 when it has none.
double uart_byte_ns(const Chip& c, int index);
// Bytes a port transmits (ULP UART, UART1, DMA without a pump) leave here.
void uart_sink(Chip& c, int index, const uint8_t* bytes, size_t size);
void udma_finish(Chip& c, int channel);
void pump_notify(Chip& c);
// Bytes that crossed the link wire, for the capture. Without the chip mutex: it may write a file.
void link_capture(VeskChipLinkDirection direction, const uint8_t* bytes, size_t size);
// The direction's stream begins again with a handshake (a new peer); without the chip mutex.
void link_capture_restart(VeskChipLinkDirection direction);
// Grants the peer credit for new receiver room at once, if the socket takes it without waiting
// (else the pump does it).
void grant_now(Chip& c);

// Pin levels as seen on the pad (before the receiver).
bool pin_level(const Chip& c, int bank, uint32_t pin);
bool pin_on_function(const Chip& c, int bank, uint32_t pin, uint32_t function);
// Call after anything that may change a pin level: raises pin interrupts on edges.
void pins_changed(Chip& c);
// Call after anything that may change the light.
void light_changed(Chip& c);
// The knob's quadrature phases (encoder pads ULP 9 and 10).
bool qei_phase_level(const Chip& c, uint32_t phase_index);

// Writes everything the ULP UART has sent to standard output; exit hook and writer thread.
void log_flush();

// A listening Unix stream socket at path (a stale socket file there is replaced), or -1 with
// errno set.
int unix_socket_listen(const char* path, int backlog);

}  // namespace vesk_chip
