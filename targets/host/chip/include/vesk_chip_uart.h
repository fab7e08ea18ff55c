// The chip's three UART blocks (16550-compatible register set) as their driver sees them.
//
// Model: 16-byte transmit and receive FIFOs. USART0's pins go to the link wire (see
// vesk_chip_control.h), the ULP UART's transmit pin to the log output, UART1 to nothing. A port
// works only while its clocks are on and its FIFOs are enabled; with automatic flow control the
// transmitter holds while CTS is inactive, and RTS is asserted while the receiver has room
// (FIFO or an armed receive DMA).
#ifndef VESK_CHIP_UART_H
#define VESK_CHIP_UART_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_CHIP_UART_COUNT 3
#define VESK_CHIP_UART_USART0 0
#define VESK_CHIP_UART_UART1 1
#define VESK_CHIP_UART_ULP 2
#define VESK_CHIP_UART_FIFO_SIZE 16

// Line control: 8 data bits, no parity, 1 stop bit.
#define VESK_CHIP_UART_LCR_8N1 0x03u

// FIFO control.
#define VESK_CHIP_UART_FCR_ENABLE 0x01u
#define VESK_CHIP_UART_FCR_RX_RESET 0x02u
#define VESK_CHIP_UART_FCR_TX_RESET 0x04u
#define VESK_CHIP_UART_FCR_DMA_MODE 0x08u

// Status: transmit FIFO not full / empty, receive FIFO not empty, both FIFOs enabled.
#define VESK_CHIP_UART_USR_TX_NOT_FULL 0x02u
#define VESK_CHIP_UART_USR_TX_EMPTY 0x04u
#define VESK_CHIP_UART_USR_RX_NOT_EMPTY 0x08u
#define VESK_CHIP_UART_USR_FIFOS_ENABLED 0x100u

// Interrupt enable.
#define VESK_CHIP_UART_IER_RX_DATA 0x01u
#define VESK_CHIP_UART_IER_TX_EMPTY 0x02u
#define VESK_CHIP_UART_IER_LINE_STATUS 0x04u

// Interrupt identification, highest-priority pending cause.
#define VESK_CHIP_UART_IIR_NONE 0x01u
#define VESK_CHIP_UART_IIR_TX_EMPTY 0x02u
#define VESK_CHIP_UART_IIR_RX_DATA 0x04u
#define VESK_CHIP_UART_IIR_LINE_STATUS 0x06u
#define VESK_CHIP_UART_IIR_CHAR_TIMEOUT 0x0Cu

// Line status; the error bits clear when it is read.
#define VESK_CHIP_UART_LSR_DATA_READY 0x01u
#define VESK_CHIP_UART_LSR_OVERRUN 0x02u
#define VESK_CHIP_UART_LSR_PARITY 0x04u
#define VESK_CHIP_UART_LSR_FRAMING 0x08u
#define VESK_CHIP_UART_LSR_BREAK 0x10u

/// Divisor latch: integer part and 1/64 fraction of the 16x sampling divisor, and line control.
void vesk_chip_uart_set_divisor(int uart, uint16_t integer, uint8_t fraction, uint8_t lcr);
/// Writes the FIFO control register (VESK_CHIP_UART_FCR_*).
void vesk_chip_uart_fifo_control(int uart, uint32_t fcr);
/// Reads the status register (VESK_CHIP_UART_USR_*).
uint32_t vesk_chip_uart_status(int uart);
/// Writes one byte to the transmit FIFO; dropped when it is full.
void vesk_chip_uart_write(int uart, uint8_t byte);
/// Takes one byte from the receive FIFO; 0 when it is empty.
uint8_t vesk_chip_uart_read(int uart);
/// Automatic RTS/CTS flow control on or off.
void vesk_chip_uart_set_auto_flow_control(int uart, bool on);
/// Writes the interrupt enable register (VESK_CHIP_UART_IER_*).
void vesk_chip_uart_set_interrupt_enable(int uart, uint32_t ier);
/// Reads the interrupt identification register (VESK_CHIP_UART_IIR_*).
uint32_t vesk_chip_uart_interrupt_id(int uart);
/// Reads the line status register (VESK_CHIP_UART_LSR_*), clearing its error bits.
uint32_t vesk_chip_uart_line_status(int uart);
/// Address of the data register, the fixed end of the port's DMA transfers.
volatile void* vesk_chip_uart_data_register(int uart);

#ifdef __cplusplus
}
#endif

#endif
