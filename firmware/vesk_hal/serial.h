#pragma once

#include <cstddef>
#include <cstdint>

enum VeskHalSerialId : uint8_t {
    VeskHalSerialIdUsart0 = 0,  // the inter-chip link
    VeskHalSerialIdUart1 = 1,
    VeskHalSerialIdUlpuart = 2,  // the log output
    VeskHalSerialIdMax = 3,      // the count; in the log configuration: no port
};

/** Bit 0 the transmit side, bit 1 the receive side. */
enum VeskHalSerialDirection : uint8_t {
    VeskHalSerialDirectionNone = 0,
    VeskHalSerialDirectionTx = 1,
    VeskHalSerialDirectionRx = 2,
    VeskHalSerialDirectionTxRx = 3,
};

enum VeskHalSerialPin : uint8_t {
    VeskHalSerialPinTx = 0,
    VeskHalSerialPinRx = 1,
    VeskHalSerialPinRts = 2,
    VeskHalSerialPinCts = 3,
    VeskHalSerialPinMax = 4,
};

enum VeskHalSerialHwFlowControl : uint8_t {
    VeskHalSerialHwFlowControlNone = 0,
    VeskHalSerialHwFlowControlRtsCts = 1,
};

/** Receive events, may be combined. */
enum VeskHalSerialRxEvent : uint32_t {
    VeskHalSerialRxEventData = 1,
    VeskHalSerialRxEventIdle = 2,
    VeskHalSerialRxEventBreak = 4,
    VeskHalSerialRxEventFrameError = 8,
    VeskHalSerialRxEventNoiseError = 16,
    VeskHalSerialRxEventOverrunError = 32,
};

enum VeskHalSerialTxEvent : uint32_t {
    VeskHalSerialTxEventComplete = 1,
};

/** The token a port owner holds; the serial control service owns all three. */
struct VeskHalSerialHandle {
    VeskHalSerialId id;  // which port
    bool in_use;         // set while the handle is acquired
};

/** Callbacks run in interrupt context (DMA completion or the UART interrupt): signal only. */
typedef void (*VeskHalSerialTxCallback)(VeskHalSerialHandle* handle, VeskHalSerialTxEvent event,
                                        void* context);
typedef void (*VeskHalSerialRxCallback)(VeskHalSerialHandle* handle, VeskHalSerialRxEvent event,
                                        void* context);

// Every operation takes the handle first; a null handle is a failed check. One port has one
// owner, so none of them locks; the owner serialises its own calls.

/** Takes the port for handle: clocks, pins, baud, FIFOs in DMA mode, no flow control, FIFOs
 *  emptied. The port must not be initialised ("Invalid serial id" for a port other than 0..2). */
void vesk_hal_serial_init(VeskHalSerialHandle* handle, uint32_t baud);

/** Whether handle has initialised the port (and not de-initialised it since). */
bool vesk_hal_serial_is_init(VeskHalSerialHandle* handle);

/** FIFOs off, clocks off, owner forgotten; pins and callbacks stay. */
void vesk_hal_serial_deinit(VeskHalSerialHandle* handle);

/** True for 9,600 to 11,250,000 baud on every port. */
bool vesk_hal_serial_is_baud_rate_supported(VeskHalSerialHandle* handle, uint32_t baud);

/** Programs the divisor for baud (a supported rate) and 8-N-1. */
void vesk_hal_serial_set_baud_rate(VeskHalSerialHandle* handle, uint32_t baud);

/** RtsCts: transmit holds while CTS is inactive, RTS drops when the receiver is full (USART0's
 *  pins go to the UART). None: off (USART0's pins become plain inputs). */
void vesk_hal_serial_set_hw_flow_control(VeskHalSerialHandle* handle,
                                         VeskHalSerialHwFlowControl flow_control);

/** Stores the transmit / receive callback (null removes it). Masks interrupts; any context. */
void vesk_hal_serial_set_tx_callback(VeskHalSerialHandle* handle, VeskHalSerialTxCallback callback,
                                     void* context);
void vesk_hal_serial_set_rx_callback(VeskHalSerialHandle* handle, VeskHalSerialRxCallback callback,
                                     void* context);

/** Polled write of size > 0 bytes, each once the FIFO has room; spins. timeout_ms bounds the
 *  call (VeskWaitForever: no limit). Returns the bytes placed, short only on timeout. Any
 *  context. */
size_t vesk_hal_serial_tx(VeskHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms);

/** Spins until the transmit FIFO is empty; false if timeout_ms passes first (VeskWaitForever:
 *  no limit). Any context. */
bool vesk_hal_serial_tx_wait_complete(VeskHalSerialHandle* handle, uint32_t timeout_ms);

/** True if the receive FIFO holds a byte. Any context. */
bool vesk_hal_serial_rx_available(VeskHalSerialHandle* handle);

/** Takes one byte from the receive FIFO; only when one is available. Any context. */
uint8_t vesk_hal_serial_rx(VeskHalSerialHandle* handle);

/** With interrupts masked: cancels the port's DMA and attaches its completion handlers. */
void vesk_hal_serial_dma_init(VeskHalSerialHandle* handle);

/** Starts a DMA transmit of 1..1024 bytes and returns; completion calls the tx callback with
 *  VeskHalSerialTxEventComplete. The buffer stays untouched until then. */
void vesk_hal_serial_dma_tx(VeskHalSerialHandle* handle, const uint8_t* buffer, size_t size);

/** Starts a DMA receive of exactly 1..1024 bytes and returns; the rx callback gets
 *  VeskHalSerialRxEventData once the last byte is stored. */
void vesk_hal_serial_dma_rx_start(VeskHalSerialHandle* handle, uint8_t* buffer, size_t size);

/** Stops the port's DMA transfers in direction, if any, without a completion. Any context. */
void vesk_hal_serial_dma_cancel(VeskHalSerialHandle* handle, VeskHalSerialDirection direction);

/** Empties the transmit and/or receive FIFO and waits until it reports empty. */
void vesk_hal_serial_clear(VeskHalSerialHandle* handle, VeskHalSerialDirection direction);

/** Level of one of the port's pins, true = high. */
bool vesk_hal_serial_get_pin_state(VeskHalSerialHandle* handle, VeskHalSerialPin pin);
