/*
 * Runs three UART ports, selected by the id in the caller's handle. A constant table gives each
 * port's pins, clocks, interrupt line and DMA channels, and a parallel array holds its owner and
 * callbacks. Init claims a port and must come before any transfer. Blocking sends poll the
 * transmit FIFO against a deadline, while DMA transfers report their end through the callbacks
 * once vesk_hal_serial_dma_init has attached the completion handlers.
 */
#include "vesk_hal/serial.h"

#include "core/check.h"
#include "core/critical.h"
#include "core/status.h"
#include "toolbox/timers.h"
#include "vesk_chip_uart.h"
#include "vesk_cpu.h"
#include "vesk_hal/bus.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/dma.h"
#include "vesk_hal/resources.h"

namespace {

// These limits suit the 16-bit divisor at a 180 MHz core clock: 11250000 baud gives a divisor of
// exactly 1, and 9600 baud gives 1171 and 56/64.
constexpr uint32_t BAUD_MIN = 9600;
constexpr uint32_t BAUD_MAX = 11250000;
// Combined with each FIFO reset command, because a write replaces the whole control register and a
// reset bit alone would switch the FIFOs off.
constexpr uint32_t FIFO_SETUP = VESK_CHIP_UART_FCR_ENABLE | VESK_CHIP_UART_FCR_DMA_MODE;

struct VeskHalSerialResources {
    int periph;                                // the UART block
    const GpioPin* gpio[VeskHalSerialPinMax];  // absent pins are null
    GpioAltFn alt_fn;                          // multiplexer function of the port's pins
    const GpioPin* ulp_routing[2];             // ULP pins whose signals reach the HP pads
    uint16_t dma_rx_channel;                   // VESK_HAL_DMA_CHANNEL_NONE: none
    uint16_t dma_tx_channel;
    int irqn;
    VeskHalBus buses[3];  // clock gates, bus_count of them
    uint8_t bus_count;
};

constexpr GpioAltFn USART0_ALT_FN = 2;
constexpr GpioAltFn UART1_ALT_FN = 6;
constexpr GpioAltFn ULP_ON_SOC_ALT_FN = 9;

// In VeskHalSerialId order, like vesk_hal_serial and UART_IRQ_HANDLERS. The numbers after the ULP
// routing are the receive channel, transmit channel and interrupt line: 24, 25 and 38 for USART0.
// The ULP port has no DMA channels, so it can only be polled.
constexpr VeskHalSerialResources vesk_hal_serial_resources[VeskHalSerialIdMax] = {
    {VESK_CHIP_UART_USART0,
     {&gpio_usart0_tx, &gpio_usart0_rx, &gpio_usart0_rts, &gpio_usart0_cts},
     USART0_ALT_FN,
     {nullptr, nullptr},
     24,
     25,
     38,
     {VeskHalBusUSART1_PCLK, VeskHalBusUSART1_SCLK},
     2},
    {VESK_CHIP_UART_UART1,
     {&gpio_uart1_tx, &gpio_uart1_rx, nullptr, nullptr},
     UART1_ALT_FN,
     {nullptr, nullptr},
     26,
     27,
     39,
     {VeskHalBusUSART2_PCLK, VeskHalBusUSART2_SCLK},
     2},
    {VESK_CHIP_UART_ULP,
     {&gpio_ulp_uart_tx, &gpio_ulp_uart_rx, nullptr, nullptr},
     ULP_ON_SOC_ALT_FN,
     {&gpio_ulp_2, &gpio_ulp_i_3},
     VESK_HAL_DMA_CHANNEL_NONE,
     VESK_HAL_DMA_CHANNEL_NONE,
     12,
     {VeskHalBusUlpPCLK_UART, VeskHalBusUlpSCLK_UART, VeskHalBusULPSS_CLK},
     3},
};

struct VeskHalSerial {
    VeskHalSerialHandle* handle;  // the owner; null while the port is not initialised
    VeskHalSerialRxCallback rx_callback;
    void* rx_callback_context;
    VeskHalSerialTxCallback tx_callback;
    void* tx_callback_context;
};

// The address of an entry is the context of its DMA completions, so entries must not move.
VeskHalSerial vesk_hal_serial[VeskHalSerialIdMax];

// Checks the handle and its id, but not that the port is initialised or that this handle owns it.
// Several functions call it for the checks alone.
VeskHalSerial& port(VeskHalSerialHandle* handle) {
    vesk_check(handle != nullptr);
    vesk_check(handle->id < VeskHalSerialIdMax);
    return vesk_hal_serial[handle->id];
}

// Does no check itself; callers go through port() or check_id() first, as a bad id would read past
// the table.
const VeskHalSerialResources& resources(VeskHalSerialHandle* handle) {
    return vesk_hal_serial_resources[handle->id];
}

void check_id(VeskHalSerialHandle* handle) {
    vesk_check(handle != nullptr);
    if (handle->id >= VeskHalSerialIdMax) {
        vesk_crash("Invalid serial id");
    }
}

bool status_has(int periph, uint32_t bit) {
    return (vesk_chip_uart_status(periph) & bit) != 0;
}

// Has the shape deadline_wait_for expects; context points at the caller's block number, which must
// live as long as the wait.
bool tx_not_full(void* context) {
    return status_has(*static_cast<const int*>(context), VESK_CHIP_UART_USR_TX_NOT_FULL);
}

bool tx_empty(void* context) {
    return status_has(*static_cast<const int*>(context), VESK_CHIP_UART_USR_TX_EMPTY);
}

// The precise timer counts cycles in 32 bits (about 23.8 s at 180 MHz): a longer wait runs as a
// chain of shorter timers, so every timeout the interface allows is one deadline.
constexpr uint32_t DEADLINE_CHUNK_MS = 10000;

struct Deadline {
    bool forever;        // VeskWaitForever: no timer at all
    PreciseTimer timer;  // the running part
    uint32_t ms_after;   // milliseconds still to run once timer expires
};

// Starts the first part and keeps the rest: 25000 ms becomes a 10000 ms timer with 15000 ms still
// to run.
Deadline deadline_start(uint32_t timeout_ms) {
    if (timeout_ms == VeskWaitForever) {
        return Deadline{true, {}, 0};
    }
    const uint32_t chunk = timeout_ms < DEADLINE_CHUNK_MS ? timeout_ms : DEADLINE_CHUNK_MS;
    return Deadline{false, precise_timer_create(chunk * 1000u), timeout_ms - chunk};
}

// True once condition holds; false if the deadline passes first.
bool deadline_wait_for(Deadline* deadline, bool (*condition)(void*), void* context) {
    // Nothing but the condition ends this loop, so the caller stays here as long as the UART does
    // not meet it.
    if (deadline->forever) {
        while (!condition(context)) {
        }
        return true;
    }
    // An expired part is followed by the next until none is left: 25000 ms runs as 10000, 10000
    // and 5000. Progress is kept in the deadline itself, so several waits on one deadline share a
    // single total.
    while (!precise_timer_wait_for(deadline->timer, condition, context)) {
        if (deadline->ms_after == 0) {
            return false;
        }
        const uint32_t chunk =
            deadline->ms_after < DEADLINE_CHUNK_MS ? deadline->ms_after : DEADLINE_CHUNK_MS;
        deadline->ms_after -= chunk;
        deadline->timer = precise_timer_create(chunk * 1000u);
    }
    return true;
}

// Takes the port entry attached in vesk_hal_serial_dma_init. The event does not say how many bytes
// came, so the receiver must know the size it asked for.
void dma_rx_done(void* context) {
    const VeskHalSerial* s = static_cast<const VeskHalSerial*>(context);
    if (s->rx_callback != nullptr) {
        s->rx_callback(s->handle, VeskHalSerialRxEventData, s->rx_callback_context);
    }
}

// The DMA has handed its last byte to the UART, which can be before that byte has left on the
// wire.
void dma_tx_done(void* context) {
    const VeskHalSerial* s = static_cast<const VeskHalSerial*>(context);
    if (s->tx_callback != nullptr) {
        s->tx_callback(s->handle, VeskHalSerialTxEventComplete, s->tx_callback_context);
    }
}

// The UART's own interrupt: nothing in this system enables it (the link receives by DMA).
void uart_irq(VeskHalSerialId id) {
    const VeskHalSerial& s = vesk_hal_serial[id];
    const int periph = vesk_hal_serial_resources[id].periph;
    // Goes round until the UART reports no cause, so causes that arrive together are handled in
    // one entry. A receive callback must read the data, because that cause stays pending until the
    // FIFO is read.
    for (;;) {
        uint32_t event = 0;
        // The low four bits hold the cause; the upper bits of this register tell about the FIFOs.
        switch (vesk_chip_uart_interrupt_id(periph) & 0x0Fu) {
            case VESK_CHIP_UART_IIR_NONE:
                return;
            case VESK_CHIP_UART_IIR_RX_DATA:
                event = VeskHalSerialRxEventData;
                break;
            case VESK_CHIP_UART_IIR_CHAR_TIMEOUT:
                event = VeskHalSerialRxEventIdle;
                break;
            case VESK_CHIP_UART_IIR_LINE_STATUS: {
                // Read once into a variable, because reading clears the error flags. One read can
                // show several errors, and their bits are joined into a single event.
                const uint32_t lsr = vesk_chip_uart_line_status(periph);
                if ((lsr & VESK_CHIP_UART_LSR_OVERRUN) != 0) {
                    event |= VeskHalSerialRxEventOverrunError;
                }
                if ((lsr & VESK_CHIP_UART_LSR_FRAMING) != 0) {
                    event |= VeskHalSerialRxEventFrameError;
                }
                if ((lsr & VESK_CHIP_UART_LSR_BREAK) != 0) {
                    event |= VeskHalSerialRxEventBreak;
                }
                break;
            }
            default:
                vesk_check(false);
        }
        if (event != 0 && s.rx_callback != nullptr) {
            s.rx_callback(s.handle, static_cast<VeskHalSerialRxEvent>(event),
                          s.rx_callback_context);
        }
    }
}

// As a vector gets no argument, each port needs a function with its id built in.
template <VeskHalSerialId ID>
void uart_irq_handler(void) {
    uart_irq(ID);
}

constexpr void (*UART_IRQ_HANDLERS[VeskHalSerialIdMax])(void) = {
    uart_irq_handler<VeskHalSerialIdUsart0>,
    uart_irq_handler<VeskHalSerialIdUart1>,
    uart_irq_handler<VeskHalSerialIdUlpuart>,
};

}  // namespace

// Claims the port for this handle, and fails the check if it already has an owner. Clocks are
// turned on before the pins and the UART registers are set up.
void vesk_hal_serial_init(VeskHalSerialHandle* handle, uint32_t baud) {
    check_id(handle);
    VeskHalSerial& s = vesk_hal_serial[handle->id];
    vesk_check(s.handle == nullptr);
    s.handle = handle;
    const VeskHalSerialResources& r = resources(handle);
    for (uint8_t i = 0; i < r.bus_count; i++) {
        vesk_hal_bus_enable(r.buses[i]);
    }
    for (const GpioPin* pin : r.ulp_routing) {
        if (pin != nullptr) {
            vesk_hal_gpio_enable_ulp_on_hp(pin, r.alt_fn);
        }
    }
    vesk_hal_gpio_init_ex(r.gpio[VeskHalSerialPinRx], GpioModeInput, GpioPullUp, GpioSpeedHigh,
                          r.alt_fn);
    vesk_hal_gpio_init_ex(r.gpio[VeskHalSerialPinTx], GpioModeOutputPushPull, GpioPullNo,
                          GpioSpeedHigh, r.alt_fn);
    vesk_cpu_irq_set_handler(r.irqn, UART_IRQ_HANDLERS[handle->id]);
    vesk_hal_serial_set_baud_rate(handle, baud);
    vesk_chip_uart_fifo_control(r.periph, FIFO_SETUP);
    // The FIFOs must be on before the clear below resets them and polls their status.
    while (!status_has(r.periph, VESK_CHIP_UART_USR_FIFOS_ENABLED)) {
    }
    vesk_hal_serial_set_hw_flow_control(handle, VeskHalSerialHwFlowControlNone);
    // Empties both FIFOs, so bytes from before init are not taken for new data.
    vesk_hal_serial_clear(handle, VeskHalSerialDirectionTxRx);
}

bool vesk_hal_serial_is_init(VeskHalSerialHandle* handle) {
    check_id(handle);
    // False for another handle with the same id, even while the port is in use.
    return vesk_hal_serial[handle->id].handle == handle;
}

// Only the owner may release the port. Callbacks stay registered and DMA transfers are not
// cancelled here, so the caller has to cancel those first.
void vesk_hal_serial_deinit(VeskHalSerialHandle* handle) {
    check_id(handle);
    VeskHalSerial& s = vesk_hal_serial[handle->id];
    vesk_check(s.handle == handle);
    const VeskHalSerialResources& r = resources(handle);
    // The FIFOs are switched off while the UART still has its clocks.
    vesk_chip_uart_fifo_control(r.periph, 0);
    for (uint8_t i = 0; i < r.bus_count; i++) {
        vesk_hal_bus_disable(r.buses[i]);
    }
    s.handle = nullptr;
}

bool vesk_hal_serial_is_baud_rate_supported(VeskHalSerialHandle* handle, uint32_t baud) {
    // Called for its checks alone; the range is the same for each port.
    port(handle);
    return baud >= BAUD_MIN && baud <= BAUD_MAX;
}

void vesk_hal_serial_set_baud_rate(VeskHalSerialHandle* handle, uint32_t baud) {
    // Outside the range the divisor is 0 (or baud is): the UART would stop.
    vesk_check(vesk_hal_serial_is_baud_rate_supported(handle, baud));
    // The divisor is clock / (16 * baud), held in 64ths, which leaves a factor of 4. At 180 MHz
    // and 115200 baud d is 6250: the whole part is 97 and the fraction 42/64.
    const uint64_t d = (uint64_t{SystemCoreClock} * 4u) / baud;
    vesk_chip_uart_set_divisor(resources(handle).periph, static_cast<uint16_t>(d >> 6),
                               static_cast<uint8_t>(d & 0x3Fu), VESK_CHIP_UART_LCR_8N1);
}

void vesk_hal_serial_set_hw_flow_control(VeskHalSerialHandle* handle,
                                         VeskHalSerialHwFlowControl flow_control) {
    port(handle);
    vesk_check(flow_control <= VeskHalSerialHwFlowControlRtsCts);
    const VeskHalSerialResources& r = resources(handle);
    const GpioPin* rts = r.gpio[VeskHalSerialPinRts];
    const GpioPin* cts = r.gpio[VeskHalSerialPinCts];
    if (flow_control == VeskHalSerialHwFlowControlRtsCts) {
        if (cts != nullptr && rts != nullptr) {
            // The pins are connected before flow control goes on, so the UART does not act on a
            // CTS signal that is not routed to it yet.
            vesk_hal_gpio_init_ex(cts, GpioModeInput, GpioPullUp, GpioSpeedHigh, r.alt_fn);
            vesk_hal_gpio_init_ex(rts, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, r.alt_fn);
        }
        vesk_chip_uart_set_auto_flow_control(r.periph, true);
    } else {
        // The reverse order: flow control ends before the pins are taken away, or a CTS that is no
        // longer driven could hold up sending.
        vesk_chip_uart_set_auto_flow_control(r.periph, false);
        if (cts != nullptr && rts != nullptr) {
            vesk_hal_gpio_init_simple(cts, GpioModeInput);
            vesk_hal_gpio_init_simple(rts, GpioModeInput);
        }
    }
}

void vesk_hal_serial_set_tx_callback(VeskHalSerialHandle* handle, VeskHalSerialTxCallback callback,
                                     void* context) {
    VeskHalSerial& s = port(handle);
    // Function and context change as one, so a completion in between cannot call the new function
    // with the old context. A null callback turns the notice off.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    s.tx_callback = callback;
    s.tx_callback_context = context;
    __vesk_critical_exit(critical);
}

void vesk_hal_serial_set_rx_callback(VeskHalSerialHandle* handle, VeskHalSerialRxCallback callback,
                                     void* context) {
    VeskHalSerial& s = port(handle);
    // The same pairing matters here, as a receive can complete at any moment.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    s.rx_callback = callback;
    s.rx_callback_context = context;
    __vesk_critical_exit(critical);
}

// Returns how many bytes went into the transmit FIFO, fewer than size if the deadline passed. The
// last of them may still be waiting to go out when it returns.
size_t vesk_hal_serial_tx(VeskHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms) {
    port(handle);
    vesk_check(buffer != nullptr);
    vesk_check(size > 0);
    int periph = resources(handle).periph;
    // One deadline for the whole call: once it has passed no byte is written, room or not.
    Deadline deadline = deadline_start(timeout_ms);
    size_t written = 0;
    for (; written < size; written++) {
        if (!deadline_wait_for(&deadline, tx_not_full, &periph)) {
            break;
        }
        vesk_chip_uart_write(periph, buffer[written]);
    }
    return written;
}

// Polls the transmit-empty status; false means the time ran out first. The time is counted from
// this call, apart from that of an earlier vesk_hal_serial_tx.
bool vesk_hal_serial_tx_wait_complete(VeskHalSerialHandle* handle, uint32_t timeout_ms) {
    port(handle);
    int periph = resources(handle).periph;
    Deadline deadline = deadline_start(timeout_ms);
    return deadline_wait_for(&deadline, tx_empty, &periph);
}

bool vesk_hal_serial_rx_available(VeskHalSerialHandle* handle) {
    port(handle);
    return status_has(resources(handle).periph, VESK_CHIP_UART_USR_RX_NOT_EMPTY);
}

// Does not wait, so the byte means something only after vesk_hal_serial_rx_available has returned
// true.
uint8_t vesk_hal_serial_rx(VeskHalSerialHandle* handle) {
    port(handle);
    return vesk_chip_uart_read(resources(handle).periph);
}

// Stops what is running on the port's channels and attaches the completion handlers. These look up
// the callbacks when a transfer ends, so callbacks may be set before or after this call. On a port
// without DMA it changes nothing.
void vesk_hal_serial_dma_init(VeskHalSerialHandle* handle) {
    VeskHalSerial& s = port(handle);
    const VeskHalSerialResources& r = resources(handle);
    // A completion must not arrive while the handlers are half re-attached.
    const __VeskCriticalInfo critical = __vesk_critical_enter();
    if (r.dma_rx_channel != VESK_HAL_DMA_CHANNEL_NONE) {
        vesk_hal_dma_cancel(r.dma_rx_channel);
        vesk_hal_dma_attach(r.dma_rx_channel, dma_rx_done, &s);
    }
    if (r.dma_tx_channel != VESK_HAL_DMA_CHANNEL_NONE) {
        vesk_hal_dma_cancel(r.dma_tx_channel);
        vesk_hal_dma_attach(r.dma_tx_channel, dma_tx_done, &s);
    }
    __vesk_critical_exit(critical);
}

// The DMA reads the buffer after this call returns, so it must stay valid and unchanged until the
// completion or a cancel. Longer data has to be split by the caller.
void vesk_hal_serial_dma_tx(VeskHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    port(handle);
    vesk_check(buffer != nullptr);
    vesk_check(size >= 1 && size <= VESK_HAL_DMA_TRANSFER_MAX);
    const VeskHalSerialResources& r = resources(handle);
    vesk_check(r.dma_tx_channel != VESK_HAL_DMA_CHANNEL_NONE);
    // The two flags say which address advances: here the buffer, not the data register. Receiving
    // has them the other way round.
    vesk_hal_dma_transfer(r.dma_tx_channel, buffer, vesk_chip_uart_data_register(r.periph),
                          static_cast<uint32_t>(size), true, false);
}

// The buffer belongs to the DMA until size bytes have arrived or the transfer is cancelled; a
// shorter message brings no completion.
void vesk_hal_serial_dma_rx_start(VeskHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    port(handle);
    vesk_check(buffer != nullptr);
    vesk_check(size >= 1 && size <= VESK_HAL_DMA_TRANSFER_MAX);
    const VeskHalSerialResources& r = resources(handle);
    vesk_check(r.dma_rx_channel != VESK_HAL_DMA_CHANNEL_NONE);
    vesk_hal_dma_transfer(r.dma_rx_channel, vesk_chip_uart_data_register(r.periph), buffer,
                          static_cast<uint32_t>(size), false, true);
}

void vesk_hal_serial_dma_cancel(VeskHalSerialHandle* handle, VeskHalSerialDirection direction) {
    port(handle);
    vesk_check(direction <= VeskHalSerialDirectionTxRx);
    const VeskHalSerialResources& r = resources(handle);
    // The direction is a bit mask, so TxRx takes both branches; a missing channel is skipped.
    if ((direction & VeskHalSerialDirectionTx) != 0 &&
        r.dma_tx_channel != VESK_HAL_DMA_CHANNEL_NONE) {
        vesk_hal_dma_cancel(r.dma_tx_channel);
    }
    if ((direction & VeskHalSerialDirectionRx) != 0 &&
        r.dma_rx_channel != VESK_HAL_DMA_CHANNEL_NONE) {
        vesk_hal_dma_cancel(r.dma_rx_channel);
    }
}

void vesk_hal_serial_clear(VeskHalSerialHandle* handle, VeskHalSerialDirection direction) {
    port(handle);
    vesk_check(direction <= VeskHalSerialDirectionTxRx);
    const int periph = resources(handle).periph;
    if ((direction & VeskHalSerialDirectionTx) != 0) {
        // Bytes still queued for sending are lost. The loop then waits until the UART reports the
        // FIFO empty.
        vesk_chip_uart_fifo_control(periph, FIFO_SETUP | VESK_CHIP_UART_FCR_TX_RESET);
        while (!status_has(periph, VESK_CHIP_UART_USR_TX_EMPTY)) {
        }
    }
    if ((direction & VeskHalSerialDirectionRx) != 0) {
        vesk_chip_uart_fifo_control(periph, FIFO_SETUP | VESK_CHIP_UART_FCR_RX_RESET);
        // Ends at the first poll that finds the FIFO empty; a byte that arrives after that is kept
        // as new data.
        while (status_has(periph, VESK_CHIP_UART_USR_RX_NOT_EMPTY)) {
        }
    }
}

// Ask only for a pin the port has: the RTS and CTS entries are null on all ports but USART0.
bool vesk_hal_serial_get_pin_state(VeskHalSerialHandle* handle, VeskHalSerialPin pin) {
    port(handle);
    vesk_check(pin < VeskHalSerialPinMax);
    return vesk_hal_gpio_read(resources(handle).gpio[pin]);
}
