// The link wire: USART0's pins on a Unix stream socket.
//
// Messages, integers little-endian: 0x01 DATA u16 n (1..4096) and n bytes of the UART stream;
// 0x02 CREDIT u32 k, "the sender can take k more bytes". A side never sends more DATA than the
// credit it holds, so the peer's credit is this side's CTS and the credit granted to the peer is
// this side's RTS. Anything else from the peer is a fault and unplugs the cable.
//
// Threads: a pump sends what the transmitter puts on the line, chunk by chunk, paced at 10 bits
// per byte of the programmed baud when wire speed is on, and grants credit as the receiver makes
// room; one reader per plugged cable parses the peer's messages; the listener accepts cables.
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>
#include <chrono>
#include <thread>

#include "periph_private.h"

namespace vesk_chip {

namespace {

constexpr uint8_t MSG_DATA = 0x01;
constexpr uint8_t MSG_CREDIT = 0x02;
constexpr uint32_t DATA_MAX = 4096;
// A paced chunk is sent as one message when its last byte has left the line: small enough that a
// frame arrives in a few pieces, large enough that pacing costs few wake-ups.
constexpr uint32_t PACED_CHUNK_MAX = 256;

std::mutex g_send_mutex;       // one message at a time on the socket
int g_fd = -1;                 // under g_send_mutex
uint64_t g_fd_generation = 0;  // under g_send_mutex: which plug g_fd belongs to

bool send_message(uint64_t generation, const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> guard(g_send_mutex);
    if (g_fd < 0 || g_fd_generation != generation) {
        return false;  // unplugged meanwhile
    }
    while (size > 0) {
        const ssize_t n = send(g_fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void put_le(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::chrono::steady_clock::time_point steady_at(uint64_t ns) {
    const int64_t ahead = static_cast<int64_t>(ns - now_ns());
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ahead);
}

void* pump_main(void*) {
    // Wake-ups are the wire's clock: ask the kernel for its precise timers.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Chip& c = chip();
    Wire& w = c.wire;
    uint8_t message[3 + DATA_MAX];
    Lock lock(c.mutex);
    for (;;) {
        const uint64_t now = now_ns();
        const Uart& u = c.uart[VESK_CHIP_UART_USART0];

        // Credit costs the line nothing: it goes out at once.
        if (w.connected) {
            const uint64_t want = uart_rx_want(c);
            if (want > w.rx_outstanding) {
                const uint64_t grant = std::min<uint64_t>(want - w.rx_outstanding, 0xFFFFFFFFu);
                w.rx_outstanding += grant;
                const uint64_t generation = w.generation;
                message[0] = MSG_CREDIT;
                put_le(message + 1, grant, 4);
                lock.unlock();
                send_message(generation, message, 5);
                lock.lock();
                continue;
            }
        }

        const double byte_ns = uart_byte_ns(c, VESK_CHIP_UART_USART0);
        const bool paced = w.paced && byte_ns > 0.0;
        if (w.chunk_bytes == 0) {
            const uint32_t pending = uart_tx_pending(c);
            if (pending > 0 && !u.tx_segments.empty()) {
                uint32_t n = std::min(pending, paced ? PACED_CHUNK_MAX : DATA_MAX);
                // The DMA completes when its last byte enters the FIFO: a chunk ends right there.
                if (u.tx_dma_remaining > 0 && pending > VESK_CHIP_UART_FIFO_SIZE) {
                    n = std::min(n, pending - VESK_CHIP_UART_FIFO_SIZE);
                }
                if (u.auto_flow) {
                    n = static_cast<uint32_t>(std::min<uint64_t>(n, w.connected ? w.tx_credit : 0));
                }
                uint64_t start = std::max(w.line_free_ns, u.tx_segments.front().available_ns);
                if (u.auto_flow) {
                    start = std::max(start, w.credit_since_ns);
                }
                // A chunk carries the bytes that were there by the time the line reached them.
                uint32_t ready = 0;
                for (size_t i = 0; i < u.tx_segments.count && ready < n; i++) {
                    const TxSegment& seg = u.tx_segments.at(i);
                    if (paced && i > 0 &&
                        seg.available_ns > start + static_cast<uint64_t>(ready * byte_ns)) {
                        break;
                    }
                    ready += seg.count;
                }
                n = std::min(n, ready);
                if (n > 0) {
                    w.chunk_bytes = n;
                    w.chunk_end_ns = paced ? start + static_cast<uint64_t>(n * byte_ns) : now;
                }
            }
        }

        if (w.chunk_bytes > 0) {
            if (now < w.chunk_end_ns) {
                w.pump_cv.wait_until(lock, steady_at(w.chunk_end_ns));
                continue;
            }
            const bool dma_was_running = u.tx_dma_channel >= 0;
            const uint32_t taken = uart_tx_take(c, w.chunk_bytes, message + 3);
            if (dma_was_running && u.tx_dma_channel < 0) {
                w.tx_done_late_ns = now - w.chunk_end_ns;
            }
            w.line_free_ns = w.chunk_end_ns;
            w.chunk_bytes = 0;
            // Without flow control the transmitter does not wait: what the peer has no room for
            // is lost, as in a receiver overrun.
            uint32_t sent = w.connected ? taken : 0;
            sent = static_cast<uint32_t>(std::min<uint64_t>(sent, w.tx_credit));
            w.tx_credit -= sent;
            pins_changed(c);
            if (sent > 0) {
                const uint64_t generation = w.generation;
                message[0] = MSG_DATA;
                put_le(message + 1, sent, 2);
                lock.unlock();
                if (send_message(generation, message, 3 + sent)) {
                    link_capture(VeskChipLinkDirectionToOtherSide, message + 3, sent);
                }
                lock.lock();
            }
            continue;
        }
        w.pump_cv.wait(lock);
    }
}

// Parses whole messages off the front of buf; returns a fault text, or "" to go on.
std::string parse(std::string& buf) {
    Chip& c = chip();
    Wire& w = c.wire;
    size_t pos = 0;
    std::string fault;
    while (pos < buf.size()) {
        const uint8_t type = static_cast<uint8_t>(buf[pos]);
        const size_t left = buf.size() - pos;
        if (type == MSG_CREDIT) {
            if (left < 5) {
                break;
            }
            uint32_t k = 0;
            for (int i = 0; i < 4; i++) {
                k |= uint32_t{static_cast<uint8_t>(buf[pos + 1 + i])} << (8 * i);
            }
            pos += 5;
            Lock lock(c.mutex);
            if (w.tx_credit == 0 && k > 0) {
                w.credit_since_ns = now_ns();
            }
            w.tx_credit += k;
            pins_changed(c);
            pump_notify(c);
        } else if (type == MSG_DATA) {
            if (left < 3) {
                break;
            }
            const uint32_t n = static_cast<uint8_t>(buf[pos + 1]) |
                               uint32_t{static_cast<uint8_t>(buf[pos + 2])} << 8;
            if (n < 1 || n > DATA_MAX) {
                fault = "DATA message of " + std::to_string(n) + " bytes";
                break;
            }
            if (left < 3 + n) {
                break;
            }
            Lock lock(c.mutex);
            if (n > w.rx_outstanding) {
                fault = "DATA of " + std::to_string(n) + " bytes with " +
                        std::to_string(w.rx_outstanding) + " credit";
                break;
            }
            w.rx_outstanding -= n;
            for (uint32_t i = 0; i < n; i++) {
                uart_rx_deliver(c, static_cast<uint8_t>(buf[pos + 3 + i]));
            }
            pump_notify(c);
            lock.unlock();
            link_capture(VeskChipLinkDirectionFromOtherSide,
                         reinterpret_cast<const uint8_t*>(buf.data() + pos + 3), n);
            pos += 3 + n;
        } else {
            char text[48];
            snprintf(text, sizeof text, "unknown message type 0x%02X", type);
            fault = text;
            break;
        }
    }
    buf.erase(0, pos);
    return fault;
}

// Plugs the cable in; false (and the socket closed) while another one is plugged in.
bool plug(int fd, uint64_t* generation) {
    Chip& c = chip();
    Wire& w = c.wire;
    Lock lock(c.mutex);
    if (w.connected) {
        close(fd);
        return false;
    }
    w.connected = true;
    w.generation++;
    w.tx_credit = 0;
    w.rx_outstanding = 0;
    w.last_fault.clear();
    *generation = w.generation;
    {
        std::lock_guard<std::mutex> guard(g_send_mutex);
        g_fd = fd;
        g_fd_generation = w.generation;
    }
    pins_changed(c);
    pump_notify(c);
    w.state_cv.notify_all();
    return true;
}

// Reads the peer's messages until it unplugs or breaks the protocol, then unplugs.
struct Plugged {
    int fd;
    uint64_t generation;
};

void* reader_main(void* arg) {
    const Plugged plugged = *static_cast<Plugged*>(arg);
    delete static_cast<Plugged*>(arg);
    const int fd = plugged.fd;
    const uint64_t generation = plugged.generation;
    std::string buf;
    std::string fault;
    char chunk[65536];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
        fault = parse(buf);
        if (!fault.empty()) {
            fprintf(stderr, "chip model: link wire closed: %s\n", fault.c_str());
            break;
        }
    }

    // Unblocks a send in progress before the descriptor goes away.
    shutdown(fd, SHUT_RDWR);
    Chip& c = chip();
    Wire& w = c.wire;
    {
        Lock lock(c.mutex);
        w.connected = false;
        w.generation++;
        w.tx_credit = 0;
        w.rx_outstanding = 0;
        w.last_fault = fault;
        pins_changed(c);
        pump_notify(c);
        w.state_cv.notify_all();
    }
    std::lock_guard<std::mutex> guard(g_send_mutex);
    if (g_fd_generation == generation) {
        g_fd = -1;
    }
    close(fd);
    return nullptr;
}

void serve(int fd) {
    uint64_t generation = 0;
    if (plug(fd, &generation)) {
        // A newly plugged peer starts its handshake afresh; nothing of it has arrived yet.
        link_capture_restart(VeskChipLinkDirectionFromOtherSide);
        start_thread(reader_main, new Plugged{fd, generation});
    }
}

void* listen_main(void* arg) {
    const int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        serve(fd);
    }
}

}  // namespace

void grant_now(Chip& c) {
    Wire& w = c.wire;
    const uint64_t want = uart_rx_want(c);
    if (!w.connected || want <= w.rx_outstanding) {
        return;
    }
    std::unique_lock<std::mutex> guard(g_send_mutex, std::try_to_lock);
    if (!guard.owns_lock() || g_fd < 0 || g_fd_generation != w.generation) {
        return;
    }
    const uint64_t grant = std::min<uint64_t>(want - w.rx_outstanding, 0xFFFFFFFFu);
    uint8_t message[5] = {MSG_CREDIT};
    put_le(message + 1, grant, 4);
    const ssize_t n = send(g_fd, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
        return;  // the pump grants it later
    }
    w.rx_outstanding += grant;
    if (n < static_cast<ssize_t>(sizeof message)) {
        // Never seen for five bytes on a stream socket, but a message must not stay half sent.
        guard.unlock();
        send_message(w.generation, message + n, sizeof message - static_cast<size_t>(n));
    }
}

void pump_notify(Chip& c) {
    static std::once_flag started;
    std::call_once(started, [] { start_thread(pump_main, nullptr); });
    c.wire.pump_cv.notify_one();
}

}  // namespace vesk_chip

using namespace vesk_chip;

bool vesk_chip_link_listen(const char* path) {
    const int fd = unix_socket_listen(path, 4);
    if (fd < 0) {
        return false;
    }
    {
        Chip& c = chip();
        Lock lock(c.mutex);
        pump_notify(c);
    }
    start_thread(listen_main, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return true;
}

void vesk_chip_link_attach(int fd) {
    serve(fd);
}

void vesk_chip_link_set_wire_speed(bool paced) {
    Chip& c = chip();
    Lock lock(c.mutex);
    c.wire.paced = paced;
    pump_notify(c);
}

bool vesk_chip_link_connected(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.wire.connected;
}

bool vesk_chip_link_wait_disconnected(uint32_t timeout_ms) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.wire.state_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&c] { return !c.wire.connected; });
}

std::string vesk_chip_link_last_fault(void) {
    Chip& c = chip();
    Lock lock(c.mutex);
    return c.wire.last_fault;
}
