// A native other side for the link benchmark: the Python emulator spends more time per frame than
// the wire does, so it cannot show whether the firmware keeps the wire full. This peer speaks the
// same wire (DATA/CREDIT messages over the link socket, presence, handshake, 1024-byte frames),
// paces what it sends at 10 bits per byte of 11,250,000 baud when asked to, streams frames into
// the Debug channel and counts what comes back.
//
//   intercom_peer SOCKET VERSION_ID on|off WARMUP_S WINDOW_S
//
// Prints "streaming" once the stream runs, then "to_firmware_fps from_firmware_fps" for the window.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t MSG_DATA = 0x01;
constexpr uint8_t MSG_CREDIT = 0x02;
constexpr size_t FRAME_SIZE = 1024;
// What remains of a frame after one channel byte, two size bytes and two check bytes: 1024 - 5 =
// 1019.
constexpr size_t FRAME_DATA_MAX = 1019;
constexpr size_t FIFO_SIZE = 16;
constexpr uint8_t META_CHANNEL = 11;
constexpr uint8_t DEBUG_CHANNEL = 10;
// About 888.9 ns per byte, which makes a 1024-byte frame last roughly 910 us.
constexpr double BYTE_NS = 10.0 * 1e9 / 11250000.0;
// Bytes are released when their last bit has left the line; a sleep that overshoots may be made up
// within this much, no more, so the long-run rate stays the line's.
constexpr uint64_t CATCH_UP_NS = 100000;
// A paced frame leaves in four chunks of about 228 us each, so the firmware sees bytes arrive
// during the frame and not all at its end.
constexpr size_t PACED_CHUNK = 256;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline is absolute, so a sleep resumed after a signal does not get longer. clock_nanosleep
// returns its error directly and leaves errno alone.
void sleep_until_ns(uint64_t deadline) {
    timespec ts{static_cast<time_t>(deadline / 1000000000ULL),
                static_cast<long>(deadline % 1000000000ULL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Bytewise CRC with polynomial 0x0007 and start value 0. The shifts multiply t by 7, and as the
// product has at most 10 bits, no further reduction or table is needed. A single byte 0x01 gives
// 0x0007.
uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        const uint32_t t = (data[i] ^ (crc >> 8)) & 0xFFU;
        crc = static_cast<uint16_t>((t << 1) ^ (t << 2) ^ t ^ (static_cast<uint32_t>(crc) << 8));
    }
    return crc;
}

// size must not exceed FRAME_DATA_MAX, or the copy would run into the check bytes. The check
// covers header and payload, yet sits at a fixed place: for 2 bytes of payload it covers 5. Bytes
// in between keep what an earlier frame left there.
void build_frame(uint8_t* frame, uint8_t channel, const uint8_t* data, size_t size) {
    frame[0] = channel;
    frame[1] = static_cast<uint8_t>(size);
    frame[2] = static_cast<uint8_t>(size >> 8);
    memcpy(frame + 3, data, size);
    const uint16_t check = crc16(frame, 3 + size);
    frame[1022] = static_cast<uint8_t>(check);
    frame[1023] = static_cast<uint8_t>(check >> 8);
}

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "intercom_peer: %s: %s\n", what, strerror(errno));
    exit(1);
}

// Two sides meet here: the detached read_loop thread turns socket messages into credit, FIFO bytes
// and frames, while the caller's thread synchronises and sends. They share state under mutex_ and
// wake each other through cv_. The order of use is start, sync, then send_frame, and the object
// has to outlive the reader.
class Peer {
  public:
    Peer(int fd, bool paced) : fd_(fd), paced_(paced) {}

    void start() {
        reader_ = std::thread([this] { read_loop(); });
        reader_.detach();
        grant(FIFO_SIZE);  // RTS asserted for the empty FIFO
    }

    bool sync(const std::string& ident, uint64_t timeout_ns) {
        const uint64_t deadline = now_ns() + timeout_ns;
        int confidence = 0;
        // Presence check: each millisecond with credit adds one, each without takes one away, not
        // below zero, and 10 is needed. After eight good polls a bad one leaves 7, so three more
        // good ones must follow.
        while (confidence <= 9) {
            if (now_ns() >= deadline) {
                return false;
            }
            confidence = std::max(0, confidence + (cts() ? 1 : -1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Each identification byte must come back before the next is sent. Other bytes received
        // meanwhile are discarded, and the deadline is shared by the whole exchange.
        for (char c : ident) {
            const uint8_t byte = static_cast<uint8_t>(c);
            if (!write(&byte, 1, deadline)) {
                return false;
            }
            for (;;) {
                int got = take_fifo_byte(deadline);
                if (got < 0) {
                    return false;
                }
                if (got == byte) {
                    break;
                }
            }
        }
        // From here on received bytes form frames. Setting the flag and arming under one lock
        // keeps the reader from adding bytes to the FIFO in between.
        std::lock_guard<std::mutex> lock(mutex_);
        operational_ = true;
        arm_locked();
        return true;
    }

    bool send_frame(uint8_t channel, const uint8_t* data, size_t size) {
        // tx_frame_ has no lock, so one thread at a time may send. main sends its declaration
        // before the streaming thread exists.
        build_frame(tx_frame_, channel, data, size);
        if (!write(tx_frame_, FRAME_SIZE, now_ns() + 1000000000ULL)) {
            return false;
        }
        frames_sent_++;
        return true;
    }

    bool wait_debug_ready(uint64_t timeout_ns) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns),
                            [&] { return debug_ready_; });
    }

    uint64_t frames_sent() const { return frames_sent_.load(); }
    uint64_t debug_frames_received() const { return debug_received_.load(); }
    bool failed() const { return failed_.load(); }

  private:
    // Credit stands in for the clear-to-send line: any room on the other side counts as asserted.
    bool cts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tx_credit_ > 0 && !closed_;
    }

    void send_message(const uint8_t* message, size_t size) {
        // A lock of its own, because grants come from the reader while it holds mutex_. The order
        // is mutex_ first, then send_mutex_; nothing here takes mutex_, so the two cannot
        // deadlock.
        std::lock_guard<std::mutex> lock(send_mutex_);
        while (size > 0) {
            const ssize_t n = ::send(fd_, message, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                failed_ = true;
                return;
            }
            message += n;
            size -= static_cast<size_t>(n);
        }
    }

    void grant(uint32_t count) {
        // The count goes out low byte first: 1024 becomes 02 00 04 00 00.
        uint8_t message[5] = {MSG_CREDIT, static_cast<uint8_t>(count),
                              static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
                              static_cast<uint8_t>(count >> 24)};
        send_message(message, sizeof(message));
    }

    // As the UART with DMA does: sends as credit allows and at line speed, releasing each chunk
    // once its last byte has left the line.
    bool write(const uint8_t* data, size_t size, uint64_t deadline) {
        size_t sent = 0;
        while (sent < size) {
            size_t count;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The inner min turns a deadline already past into a wait of zero; a plain
                // unsigned subtraction would wrap to a huge timeout.
                if (!cv_.wait_for(lock,
                                  std::chrono::nanoseconds(deadline - std::min(deadline, now_ns())),
                                  [&] { return tx_credit_ > 0 || closed_; }) ||
                    closed_) {
                    failed_ = true;
                    return false;
                }
                // Credit is taken under the lock and before sending, so the bytes sent stay within
                // the room granted.
                count = std::min<size_t>({tx_credit_, size - sent, paced_ ? PACED_CHUNK : 4096});
                tx_credit_ -= count;
            }
            if (paced_) {
                const uint64_t now = now_ns();
                // An idle line earns at most 100 us of catch-up. If the line was free at 1,000,000
                // ns and now is 1,050,000, 256 bytes are released at 1,227,555. If now is
                // 5,000,000, the start moves to 4,900,000 and the release to 5,127,555.
                const uint64_t start = std::max(line_free_at_, now - std::min(now, CATCH_UP_NS));
                line_free_at_ = start + static_cast<uint64_t>(count * BYTE_NS);
                if (line_free_at_ > now) {
                    sleep_until_ns(line_free_at_);
                }
            }
            std::vector<uint8_t> message(3 + count);
            message[0] = MSG_DATA;
            message[1] = static_cast<uint8_t>(count);
            message[2] = static_cast<uint8_t>(count >> 8);
            memcpy(message.data() + 3, data + sent, count);
            send_message(message.data(), message.size());
            sent += count;
        }
        return true;
    }

    // Returns -1 on timeout, or when the link is closed and nothing is left; bytes that arrived
    // before the close are still delivered.
    int take_fifo_byte(uint64_t deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::nanoseconds(deadline - std::min(deadline, now_ns())),
                          [&] { return !fifo_.empty() || closed_; }) ||
            fifo_.empty()) {
            return -1;
        }
        const int byte = fifo_.front();
        fifo_.erase(fifo_.begin());
        // Unlocked first, so that a slow socket does not hold up the reader. The byte's place in
        // the FIFO is then given back as one credit.
        lock.unlock();
        grant(1);
        return byte;
    }

    // The caller holds mutex_. Does nothing while a frame is being filled or before sync has
    // finished.
    void arm_locked() {
        if (dma_armed_ || !operational_) {
            return;
        }
        dma_armed_ = true;
        dma_fill_ = std::min(fifo_.size(), FRAME_SIZE);
        std::copy_n(fifo_.begin(), dma_fill_, rx_frame_);
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(dma_fill_));
        // The full frame size is right even when the FIFO supplied the start. With 5 bytes taken
        // over, 11 of the 16 FIFO credits are left; adding 1024 gives 1035, which is the 1019
        // bytes still missing plus an empty FIFO.
        grant(FRAME_SIZE);
    }

    void process_frame_locked() {
        const size_t size = rx_frame_[1] | (rx_frame_[2] << 8);
        const uint16_t check = static_cast<uint16_t>(rx_frame_[1022] | (rx_frame_[1023] << 8));
        // The size is tested first: the check would otherwise read beyond rx_frame_ for a damaged
        // size field. A bad frame is not counted, and it sets failed_, which becomes the exit
        // status.
        if (size > FRAME_DATA_MAX || crc16(rx_frame_, 3 + size) != check) {
            fprintf(stderr, "intercom_peer: corrupt frame from the firmware\n");
            failed_ = true;
            return;
        }
        if (rx_frame_[0] == DEBUG_CHANNEL) {
            debug_received_++;
        } else if (rx_frame_[0] == META_CHANNEL && size == 2 && rx_frame_[3] == 0 &&
                   rx_frame_[4] == DEBUG_CHANNEL) {
            debug_ready_ = true;
        }
    }

    void on_data(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (size > 0) {
            if (dma_armed_) {
                // Wire messages and frames have unrelated boundaries. With 1000 bytes filled and
                // 100 arriving, 24 complete the frame and 76 begin the next one.
                const size_t take = std::min(size, FRAME_SIZE - dma_fill_);
                memcpy(rx_frame_ + dma_fill_, data, take);
                dma_fill_ += take;
                data += take;
                size -= take;
                if (dma_fill_ == FRAME_SIZE) {
                    // Cleared before arm_locked, which returns early while a transfer is armed.
                    dma_armed_ = false;
                    process_frame_locked();
                    arm_locked();
                }
            } else {
                fifo_.insert(fifo_.end(), data, data + size);
                size = 0;
            }
        }
        cv_.notify_all();
    }

    void read_loop() {
        std::vector<uint8_t> buffer;
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
            size_t pos = 0;
            while (pos < buffer.size()) {
                if (buffer[pos] == MSG_CREDIT) {
                    // A message cut off by the end of the received bytes stays in buffer and is
                    // parsed again once more has arrived.
                    if (buffer.size() - pos < 5) {
                        break;
                    }
                    uint32_t count;
                    // Copied because the field may be unaligned; it is read in host byte order,
                    // which fits the wire on a little-endian machine.
                    memcpy(&count, &buffer[pos + 1], 4);
                    pos += 5;
                    std::lock_guard<std::mutex> lock(mutex_);
                    tx_credit_ += count;
                    cv_.notify_all();
                } else if (buffer[pos] == MSG_DATA) {
                    if (buffer.size() - pos < 3) {
                        break;
                    }
                    const size_t count = buffer[pos + 1] | (buffer[pos + 2] << 8);
                    if (buffer.size() - pos < 3 + count) {
                        break;
                    }
                    // Called without mutex_, as on_data locks it itself.
                    on_data(&buffer[pos + 3], count);
                    pos += 3 + count;
                } else {
                    fprintf(stderr, "intercom_peer: unknown wire message 0x%02x\n", buffer[pos]);
                    failed_ = true;
                    // An unknown type gives no length to skip by, so the rest of the buffer is
                    // dropped.
                    pos = buffer.size();
                }
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(pos));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Releases a thread waiting in write or take_fifo_byte, since no more credit or data can
        // arrive.
        closed_ = true;
        cv_.notify_all();
    }

    int fd_;
    bool paced_;
    std::thread reader_;
    // Guards the credit, the three state flags, the FIFO and the receive frame with its fill
    // state.
    std::mutex mutex_;
    std::mutex send_mutex_;
    std::condition_variable cv_;
    uint64_t tx_credit_ = 0;
    bool closed_ = false;
    bool operational_ = false;
    bool debug_ready_ = false;
    std::vector<uint8_t> fifo_;
    bool dma_armed_ = false;
    size_t dma_fill_ = 0;
    uint8_t rx_frame_[FRAME_SIZE] = {};
    uint8_t tx_frame_[FRAME_SIZE] = {};
    uint64_t line_free_at_ = 0;
    std::atomic<uint64_t> frames_sent_{0};
    std::atomic<uint64_t> debug_received_{0};
    std::atomic<bool> failed_{false};
};

int connect_socket(const char* path) {
    // Retries for up to 60 s, so the peer may be started before the other side listens. Each
    // attempt uses a fresh socket.
    const uint64_t deadline = now_ns() + 60000000000ULL;
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) {
            die("socket");
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return fd;
        }
        close(fd);
        if (now_ns() > deadline) {
            die("connect");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: intercom_peer SOCKET VERSION_ID on|off WARMUP_S WINDOW_S\n");
        return 2;
    }
    const bool paced = strcmp(argv[3], "on") == 0;
    // The pacing sleeps are the wire's clock: the kernel's precise timers, not 50 us of slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const double warmup = atof(argv[4]);
    const double window = atof(argv[5]);
    Peer peer(connect_socket(argv[1]), paced);
    peer.start();
    if (!peer.sync(argv[2], 60000000000ULL)) {
        fprintf(stderr, "intercom_peer: no synchronisation\n");
        return 1;
    }
    // Both sides have to declare the channel: ours goes out first, then the firmware's declaration
    // is awaited before streaming begins.
    const uint8_t ready[2] = {0, DEBUG_CHANNEL};
    if (!peer.send_frame(META_CHANNEL, ready, sizeof(ready)) ||
        !peer.wait_debug_ready(60000000000ULL)) {
        fprintf(stderr, "intercom_peer: Debug was never declared\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<uint8_t> payload(FRAME_DATA_MAX);
        for (size_t i = 0; i < payload.size(); i++) {
            payload[i] = static_cast<uint8_t>(i);
        }
        // Ends on stop or on the first failed write, for example after a second without the credit
        // a frame needs.
        while (!stop && peer.send_frame(DEBUG_CHANNEL, payload.data(), payload.size())) {
        }
    });
    printf("streaming\n");
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    // The counters also include earlier frames, so the rates use differences over the measured
    // time, not the requested window.
    const uint64_t t0 = now_ns();
    const uint64_t sent0 = peer.frames_sent();
    const uint64_t received0 = peer.debug_frames_received();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const uint64_t t1 = now_ns();
    const uint64_t sent1 = peer.frames_sent();
    const uint64_t received1 = peer.debug_frames_received();
    stop = true;
    const bool failed = peer.failed();
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    printf("%.3f %.3f\n", static_cast<double>(sent1 - sent0) / seconds,
           static_cast<double>(received1 - received0) / seconds);
    fflush(stdout);
    // The sender may be blocked on the firmware; the process ends without waiting for it.
    sender.detach();
    // Ends the process without destroying peer, which the detached threads may still be using.
    // _exit does not flush stdio, hence the explicit flush above.
    _exit(failed ? 1 : 0);
}
