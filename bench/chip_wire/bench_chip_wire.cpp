// The simulated USART0 on the link wire with both directions saturated by 1024-byte DMA frames,
// re-armed straight from the DMA completion interrupt (no firmware in the loop), against a peer
// that paces its own sends at the same baud and always has room. Wire limit: 11,250,000 / 10 /
// 1024 = 1098.6 frames/s per direction.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "vesk_chip_clock.h"
#include "vesk_chip_control.h"
#include "vesk_chip_uart.h"
#include "vesk_chip_udma.h"
#include "vesk_cpu.h"
#include "vesk_cpu_host.h"

namespace {

constexpr uint32_t FRAME = 1024;
constexpr uint32_t RX_CHANNEL = 24;
constexpr uint32_t TX_CHANNEL = 25;
constexpr double WIRE_FRAMES_PER_S = 11250000.0 / 10.0 / FRAME;

// Each direction reuses one buffer for all its transfers. The contents are not checked, so nothing
// has to be refilled between frames.
uint8_t tx_frame[FRAME];
uint8_t rx_frame[FRAME];
// Incremented in udma_isr and read by run. They keep counting across both runs, so run works with
// differences, not totals.
std::atomic<uint64_t> tx_frames{0};
std::atomic<uint64_t> rx_frames{0};
// Ends the peer's loops and stops udma_isr from re-arming. run sets it to true before it starts
// the threads, which would otherwise leave at once.
std::atomic<bool> running{true};

// Mirror image of rx_transfer: the two closing flags swap together with source and destination,
// true standing on the memory side and false on the UART data register.
VeskChipUdmaTransfer tx_transfer() {
    return {tx_frame, vesk_chip_uart_data_register(VESK_CHIP_UART_USART0), FRAME, 1, true, false};
}

VeskChipUdmaTransfer rx_transfer() {
    return {vesk_chip_uart_data_register(VESK_CHIP_UART_USART0), rx_frame, FRAME, 1, false, true};
}

void udma_isr() {
    // Taken before the running check, so a completion during teardown is still collected although
    // nothing is re-armed. One call can report both channels, hence two separate tests below
    // instead of an else.
    const uint32_t done = vesk_chip_udma_take_done();
    if (!running) {
        return;
    }
    if (done & (1u << TX_CHANNEL)) {
        tx_frames++;
        const VeskChipUdmaTransfer t = tx_transfer();
        vesk_chip_udma_start(TX_CHANNEL, &t);
    }
    if (done & (1u << RX_CHANNEL)) {
        rx_frames++;
        const VeskChipUdmaTransfer t = rx_transfer();
        vesk_chip_udma_start(RX_CHANNEL, &t);
    }
}

// The peer: grants credit for everything it reads and sends as fast as its credit and its own
// pacing allow.
struct Peer {
    int fd;
    bool paced;
    // Bytes the chip has room for. reader adds and sender subtracts; since nothing else subtracts,
    // the amount sender has loaded cannot shrink before it takes its share.
    std::atomic<uint64_t> credit{0};
    std::mutex credit_mutex;
    std::condition_variable credit_cv;
    std::atomic<uint64_t> received{0};
    // Grants from reader and data from sender share one stream socket. Holding this for a whole
    // message keeps their bytes from interleaving.
    std::mutex send_mutex;

    void send_all(const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> guard(send_mutex);
        while (n > 0) {
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) {
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    // Type byte 0x02, then the count as 32 bits, low byte first: 65536 goes out as 02 00 00 01 00.
    void grant(uint32_t k) {
        const uint8_t m[5] = {0x02, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                              static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 24)};
        send_all(m, sizeof m);
    }
    void reader() {
        std::string buf;
        char chunk[65536];
        // The opening grant is the whole window. Later grants return just what was consumed, so
        // the chip's room stays bounded by 64 KiB.
        grant(64 * 1024);
        while (running) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return;
            }
            buf.append(chunk, static_cast<size_t>(n));
            size_t pos = 0;
            uint32_t consumed = 0;
            while (pos < buf.size()) {
                const auto b = [&](size_t i) { return static_cast<uint8_t>(buf[pos + i]); };
                if (b(0) == 0x02) {
                    // The stream can cut a message anywhere. An incomplete one stays in buf and is
                    // parsed again after the next recv.
                    if (buf.size() - pos < 5)
                        break;
                    {
                        std::lock_guard<std::mutex> guard(credit_mutex);
                        // The top byte is widened to unsigned before the shift, as a value of 0x80
                        // or more would not fit a signed int.
                        credit += b(1) | b(2) << 8 | b(3) << 16 | uint32_t{b(4)} << 24;
                    }
                    credit_cv.notify_one();
                    pos += 5;
                } else {
                    if (buf.size() - pos < 3)
                        break;
                    const size_t len = b(1) | b(2) << 8;
                    if (buf.size() - pos < 3 + len)
                        break;
                    // Credit counts payload bytes, so the 3-byte header is left out.
                    consumed += static_cast<uint32_t>(len);
                    pos += 3 + len;
                }
            }
            buf.erase(0, pos);
            received += consumed;
            if (consumed > 0) {
                grant(consumed);
            }
        }
    }
    void sender() {
        uint8_t message[3 + 256];
        std::memset(message, 0x5A, sizeof message);
        const double byte_ns = 10.0 * 1e9 / 11250000.0;
        double free_at = static_cast<double>(vesk_cpu_monotonic_ns());
        while (running) {
            const uint64_t have = credit.load();
            if (have == 0) {
                // The line idles until the chip has room again.
                std::unique_lock<std::mutex> lock(credit_mutex);
                // run changes running without holding credit_mutex, so its notification can slip
                // in between the test and the wait. The timeout limits that delay to about 10 ms.
                credit_cv.wait_for(lock, std::chrono::milliseconds(10),
                                   [this] { return credit.load() > 0 || !running; });
                // Moves the line's free time up to now, so that time spent without credit is not
                // made up later as a burst.
                free_at = std::max(free_at, static_cast<double>(vesk_cpu_monotonic_ns()));
                continue;
            }
            // The cap matches the payload room in message and keeps the paced steps short.
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(have, 256));
            credit -= n;
            message[0] = 0x01;
            message[1] = static_cast<uint8_t>(n);
            message[2] = static_cast<uint8_t>(n >> 8);
            if (paced) {
                // A full chunk of 256 bytes occupies the line for about 227,556 ns. free_at
                // advances by that ideal time, not by the time slept, so an overshooting sleep
                // shortens the next one.
                free_at += n * byte_ns;
                const double now = static_cast<double>(vesk_cpu_monotonic_ns());
                if (free_at > now) {
                    const timespec t = {0, static_cast<long>(free_at - now)};
                    nanosleep(&t, nullptr);
                }
            }
            send_all(message, 3 + n);
        }
    }
};

void setup_usart0() {
    for (VeskChipGate g :
         {VESK_CHIP_GATE_USART0_PCLK, VESK_CHIP_GATE_USART0_SCLK, VESK_CHIP_GATE_UDMA}) {
        vesk_chip_clock_gate_set(g, true);
    }
    vesk_chip_uart_set_divisor(VESK_CHIP_UART_USART0, 1, 0, VESK_CHIP_UART_LCR_8N1);
    vesk_chip_uart_fifo_control(VESK_CHIP_UART_USART0,
                                VESK_CHIP_UART_FCR_ENABLE | VESK_CHIP_UART_FCR_DMA_MODE);
    vesk_chip_uart_set_auto_flow_control(VESK_CHIP_UART_USART0, true);
    // The handler is in place before the interrupt is enabled, so the first completion already
    // finds it.
    vesk_cpu_irq_set_handler(VESK_CHIP_UDMA_IRQN, udma_isr);
    vesk_cpu_irq_enable(VESK_CHIP_UDMA_IRQN);
}

void run(bool paced, double seconds, double* tx_rate, double* rx_rate) {
    vesk_chip_link_set_wire_speed(paced);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    Peer peer;
    peer.fd = sv[0];
    peer.paced = paced;
    // Clears what a previous run may have left armed, before running allows udma_isr to re-arm
    // again.
    vesk_chip_udma_cancel(RX_CHANNEL);
    vesk_chip_udma_cancel(TX_CHANNEL);
    running = true;
    vesk_chip_link_attach(sv[1]);
    std::thread reader([&] { peer.reader(); });
    std::thread sender([&] { peer.sender(); });
    const VeskChipUdmaTransfer rx = rx_transfer();
    const VeskChipUdmaTransfer tx = tx_transfer();
    vesk_chip_udma_start(RX_CHANNEL, &rx);
    vesk_chip_udma_start(TX_CHANNEL, &tx);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
    // Baselines taken after the settling time. The rates divide by the measured time, because a
    // sleep can last longer than requested.
    const uint64_t tx0 = tx_frames, rx0 = rx_frames;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *tx_rate = static_cast<double>(tx_frames - tx0) / elapsed;
    *rx_rate = static_cast<double>(rx_frames - rx0) / elapsed;

    // Order matters: clearing running stops the loops and the re-arming, the notification wakes a
    // sender without credit, and shutdown makes a blocked recv return. Both threads are joined
    // before the descriptor is closed and peer goes out of scope.
    running = false;
    peer.credit_cv.notify_all();
    shutdown(sv[0], SHUT_RDWR);
    sender.join();
    reader.join();
    close(sv[0]);
    vesk_chip_link_wait_disconnected(5000);
    vesk_chip_udma_cancel(RX_CHANNEL);
    vesk_chip_udma_cancel(TX_CHANNEL);
}

}  // namespace

int main() {
    setup_usart0();
    double tx = 0, rx = 0;
    run(true, 3.0, &tx, &rx);
    printf("RESULT chip_wire_paced_tx_frames_per_s %.1f frames/s\n", tx);
    printf("RESULT chip_wire_paced_rx_frames_per_s %.1f frames/s\n", rx);
    // A share of 1.0 means 1098.6 frames/s. The unpaced run prints no share, since the wire limit
    // does not apply to it.
    printf("RESULT chip_wire_paced_tx_share_of_wire_ratio %.4f ratio\n", tx / WIRE_FRAMES_PER_S);
    printf("RESULT chip_wire_paced_rx_share_of_wire_ratio %.4f ratio\n", rx / WIRE_FRAMES_PER_S);
    run(false, 2.0, &tx, &rx);
    printf("RESULT chip_wire_unpaced_tx_frames_per_s %.1f frames/s\n", tx);
    printf("RESULT chip_wire_unpaced_rx_frames_per_s %.1f frames/s\n", rx);
    return 0;
}
