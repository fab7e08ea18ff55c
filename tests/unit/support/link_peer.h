// The far end of the link wire, played by a test, and set-up helpers for the chip's blocks.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vesk_chip_clock.h"
#include "vesk_chip_control.h"
#include "vesk_chip_gpio.h"
#include "vesk_chip_uart.h"
#include "vesk_chip_udma.h"
#include "vesk_cpu.h"

namespace chip_test {

// Polls cond every millisecond for up to timeout_ms.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the deadline, so it is evaluated at least once even with a
    // timeout of 0.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The peer on a socketpair: counts the credit it is granted and collects the bytes it receives.
class Peer {
  public:
    Peer() {
        int sv[2];
        // One end stays here as fd_ and the other goes to the chip. If socketpair fails, fd_ stays
        // -1 and unplug() has nothing to do.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            fd_ = sv[0];
            vesk_chip_link_attach(sv[1]);
        }
    }
    ~Peer() { unplug(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Can be called repeatedly: fd_ becomes -1 on the first call, so the destructor does nothing
    // after an explicit unplug. The wait is skipped when read_until() has already seen the wire
    // close.
    void unplug() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
            if (!closed) {
                vesk_chip_link_wait_disconnected(5000);  // this peer was the plugged one
            }
        }
    }
    // Loops because send may accept only part of the bytes. MSG_NOSIGNAL makes a closed wire an
    // error return instead of a SIGPIPE that would end the test process; the remaining bytes are
    // then dropped silently.
    void send_raw(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    // A credit message is 0x02 and a 32-bit count, low byte first: k = 300 goes out as 02 2C 01 00
    // 00.
    void grant(uint32_t k) const {
        send_raw({0x02, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                  static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 24)});
    }
    void send_data(const std::string& bytes) const {
        // A data message is 0x01, a 16-bit length with the low byte first, then the payload. The
        // length field limits one call to 65535 bytes.
        std::vector<uint8_t> m = {0x01, static_cast<uint8_t>(bytes.size()),
                                  static_cast<uint8_t>(bytes.size() >> 8)};
        m.insert(m.end(), bytes.begin(), bytes.end());
        send_raw(m);
    }
    // Reads the wire until cond holds or timeout_ms passes; true if it held.
    bool read_until(const std::function<bool()>& cond, int timeout_ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!cond()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed) {
                // One last look at the condition, since the final bytes read before the close may
                // have satisfied it.
                return cond();
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                // A timeout or an interrupted poll is no verdict; the loop head checks the
                // condition and the remaining time again.
                continue;
            }
            char chunk[8192];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed = true;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
            parse();
        }
        return true;
    }
    // Reads whatever arrives during ms.
    void settle(int ms) {
        // A condition that never holds makes the read last the full time, or until the wire
        // closes.
        read_until([] { return false; }, ms);
    }

    uint64_t credit = 0;   // granted to this peer in total
    std::string received;  // DATA bytes in order
    bool closed = false;   // the chip closed the wire
    bool bad_message = false;

  private:
    // Consumes the complete messages at the front of buffer_ and leaves an unfinished one for the
    // next read, as a stream may split messages anywhere.
    void parse() {
        size_t pos = 0;
        while (pos < buffer_.size()) {
            // The cast keeps bytes from 0x80 up positive where char is signed.
            const auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer_[pos + i]); };
            const size_t left = buffer_.size() - pos;
            if (byte(0) == 0x02) {
                if (left < 5) {
                    break;
                }
                // The top byte is widened to unsigned first, since shifting it by 24 as an int
                // could reach the sign bit. 02 00 01 00 00 adds 256.
                credit += byte(1) | byte(2) << 8 | byte(3) << 16 | uint32_t{byte(4)} << 24;
                pos += 5;
            } else if (byte(0) == 0x01) {
                if (left < 3) {
                    break;
                }
                const size_t n = byte(1) | byte(2) << 8;
                // With n = 10, nothing is taken until all 13 bytes are here.
                if (left < 3 + n) {
                    break;
                }
                received.append(buffer_, pos + 3, n);
                pos += 3 + n;
            } else {
                // An unknown type gives no length to skip by, so the rest of the buffer is
                // discarded.
                bad_message = true;
                pos = buffer_.size();
            }
        }
        buffer_.erase(0, pos);
    }

    int fd_ = -1;
    std::string buffer_;
};

// Done bits seen by a UDMA interrupt handler installed by install_udma_handler.
inline std::atomic<uint32_t> g_udma_done{0};

inline void udma_handler() {
    // Bits accumulate across interrupts until usart0_setup() clears them.
    g_udma_done.fetch_or(vesk_chip_udma_take_done());
}

inline void install_udma_handler() {
    // The handler is in place before the interrupt is enabled, so none arrives without it.
    vesk_cpu_irq_set_handler(VESK_CHIP_UDMA_IRQN, udma_handler);
    vesk_cpu_irq_enable(VESK_CHIP_UDMA_IRQN);
}

// USART0 clocked, FIFOs on in DMA mode and emptied, no DMA running, the CTS pin an input.
inline void usart0_setup(uint16_t divisor, uint8_t fraction, bool flow_control) {
    for (VeskChipGate g :
         {VESK_CHIP_GATE_USART0_PCLK, VESK_CHIP_GATE_USART0_SCLK, VESK_CHIP_GATE_UDMA}) {
        vesk_chip_clock_gate_set(g, true);
    }
    vesk_chip_udma_cancel(24);
    vesk_chip_udma_cancel(25);
    vesk_chip_uart_set_divisor(VESK_CHIP_UART_USART0, divisor, fraction, VESK_CHIP_UART_LCR_8N1);
    vesk_chip_uart_fifo_control(VESK_CHIP_UART_USART0,
                                VESK_CHIP_UART_FCR_ENABLE | VESK_CHIP_UART_FCR_DMA_MODE |
                                    VESK_CHIP_UART_FCR_RX_RESET | VESK_CHIP_UART_FCR_TX_RESET);
    vesk_chip_uart_set_auto_flow_control(VESK_CHIP_UART_USART0, flow_control);
    vesk_chip_gpio_pad_configure(VESK_CHIP_GPIO_BANK_HP, 56, VESK_CHIP_GPIO_PULL_UP, true, true);
    vesk_chip_gpio_set_mode(VESK_CHIP_GPIO_BANK_HP, 56, VESK_CHIP_GPIO_MODE_INPUT, 2);
    // Cleared last, so that done bits recorded before or during the set-up don't count for the
    // next transfer.
    g_udma_done = 0;
}

// The result holds only the pointer, so the buffer must outlive the transfer.
inline VeskChipUdmaTransfer usart0_tx(const void* buffer, uint32_t count) {
    return {buffer, vesk_chip_uart_data_register(VESK_CHIP_UART_USART0), count, 1, true, false};
}

// The mirror of usart0_tx: the data register is the source, and the two flags swap with it.
inline VeskChipUdmaTransfer usart0_rx(void* buffer, uint32_t count) {
    return {vesk_chip_uart_data_register(VESK_CHIP_UART_USART0), buffer, count, 1, false, true};
}

}  // namespace chip_test
