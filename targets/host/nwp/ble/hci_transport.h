// An HCI transport to a controller: H4 packets (a type octet, then the packet) over a stream
// socket, "tcp:HOST:PORT" or "unix:PATH". Reads whole packets; writes are serialised.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk_nwp::ble {

namespace h4 {
inline constexpr uint8_t kCommand = 0x01;
inline constexpr uint8_t kAcl = 0x02;
inline constexpr uint8_t kEvent = 0x04;
}  // namespace h4

class HciTransport {
  public:
    HciTransport() = default;
    ~HciTransport();
    HciTransport(const HciTransport&) = delete;
    HciTransport& operator=(const HciTransport&) = delete;

    // Connects; false (with a reason in error) for a malformed spec or a refused connection.
    bool open(const std::string& spec, std::string& error);
    // Wakes a reader blocked in read (which then sees the socket closed); the descriptor stays
    // until close, so a reader on another thread never sees it change.
    void shutdown();
    void close();
    bool is_open() const { return mFd >= 0; }
    // One packet with its type; false when the socket failed.
    bool write(uint8_t type, const std::vector<uint8_t>& packet);
    // Blocks up to timeout_ms (-1: without limit) for one packet; false on time-out or when the
    // socket closed (closed() tells).
    bool read(uint8_t& type, std::vector<uint8_t>& packet, int timeout_ms);
    bool closed() const { return mClosed; }

  private:
    bool fill(size_t want, int timeout_ms);

    int mFd = -1;
    bool mClosed = false;
    std::mutex mWriteMutex;
    std::vector<uint8_t> mBuffer;  // bytes read and not yet taken
};

}  // namespace vesk_nwp::ble
