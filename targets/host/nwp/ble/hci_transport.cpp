/*
 * Carries HCI packets over a TCP or Unix stream socket, each preceded by its H4 type octet.
 * Opening picks the socket from the spec's prefix and starts with an empty buffer. Reading
 * collects bytes in mBuffer until the packet's own header shows it to be complete, then hands over
 * exactly that packet and keeps the rest. Writers take turns under mWriteMutex, which close also
 * takes.
 */
#include "hci_transport.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace vesk_nwp::ble {

namespace {

// The hints leave the address family open, so IPv4 and IPv6 results are tried in turn until one
// connects.
int connect_tcp(const std::string& host, const std::string& port, std::string& error) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        error = "cannot resolve " + host;
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1 so that the loop goes on to the next address.
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot connect to " + host + ":" + port + ": " + strerror(errno);
        return -1;
    }
    // Each HCI packet goes out as written: Nagle would hold a small one behind the peer's
    // delayed acknowledgement (some 40 ms for every answer).
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

int connect_unix(const std::string& path, std::string& error) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, as the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof(address.sun_path)) {
        error = "path too long";
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    error = "cannot connect to " + path + ": " + strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Bytes of the packet header that give its length, and where the length sits.
bool header_of(uint8_t type, size_t& header, size_t& length_at, size_t& length_size) {
    // The offsets count from the octet after the H4 type, so a caller indexing the raw stream adds
    // 1.
    switch (type) {
        case h4::kEvent:
            header = 2, length_at = 1, length_size = 1;
            return true;
        case h4::kAcl:
            header = 4, length_at = 2, length_size = 2;
            return true;
        case h4::kCommand:
            header = 3, length_at = 2, length_size = 1;
            return true;
        default:
            return false;
    }
}

}  // namespace

HciTransport::~HciTransport() {
    close();
}

bool HciTransport::open(const std::string& spec, std::string& error) {
    close();
    if (spec.rfind("tcp:", 0) == 0) {
        const std::string rest = spec.substr(4);
        // The last colon separates the port, so a host may contain colons itself: tcp:::1:9000
        // gives host ::1 and port 9000.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
            error = "expected tcp:HOST:PORT";
            return false;
        }
        mFd = connect_tcp(rest.substr(0, colon), rest.substr(colon + 1), error);
    } else if (spec.rfind("unix:", 0) == 0 && spec.size() > 5) {
        mFd = connect_unix(spec.substr(5), error);
    } else {
        error = "expected tcp:HOST:PORT or unix:PATH";
        return false;
    }
    mClosed = false;
    // Leftover bytes of an earlier stream would be taken for the start of a packet on the new one.
    mBuffer.clear();
    return mFd >= 0;
}

// Wakes a thread blocked in poll or recv while leaving the descriptor open and mFd unchanged. It
// takes no lock, so a writer stuck in send cannot hold it up.
void HciTransport::shutdown() {
    if (mFd >= 0)
        ::shutdown(mFd, SHUT_RDWR);
}

// Can be called repeatedly: once mFd is -1 there is nothing left to do. The lock keeps the
// descriptor from being closed, and its number reused, in the middle of a write.
void HciTransport::close() {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (mFd >= 0) {
        ::shutdown(mFd, SHUT_RDWR);
        ::close(mFd);
    }
    mFd = -1;
}

bool HciTransport::write(uint8_t type, const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (mFd < 0)
        return false;
    std::vector<uint8_t> frame;
    frame.reserve(packet.size() + 1);
    frame.push_back(type);
    frame.insert(frame.end(), packet.begin(), packet.end());
    size_t sent = 0;
    // A stream socket may accept only part of the frame, so the loop carries on from the first
    // unsent octet. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE
    // that would end the process.
    while (sent < frame.size()) {
        const ssize_t n = send(mFd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Here want is the total to have in mBuffer, not the number of further bytes. A negative timeout
// waits without limit; zero succeeds only if the bytes are already buffered. The deadline is fixed
// at entry, so data trickling in does not extend it.
bool HciTransport::fill(size_t want, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (mBuffer.size() < want) {
        int wait = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(left.count());
        }
        pollfd p = {mFd, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        uint8_t chunk[4096];
        const ssize_t n = recv(mFd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Set on end of stream or a receive error but not on a timeout, which keeps the two
            // kinds of false apart.
            mClosed = true;
            return false;
        }
        mBuffer.insert(mBuffer.end(), chunk, chunk + n);
    }
    return true;
}

// Nothing leaves mBuffer until the packet is whole, so a call that times out halfway loses nothing
// and the next one resumes with the same bytes. The timeout applies to each of the three fills
// separately.
bool HciTransport::read(uint8_t& type, std::vector<uint8_t>& packet, int timeout_ms) {
    if (mFd < 0 || !fill(1, timeout_ms))
        return false;
    size_t header, length_at, length_size;
    if (!header_of(mBuffer[0], header, length_at, length_size)) {
        // Not H4: the stream cannot be followed any further.
        mClosed = true;
        return false;
    }
    if (!fill(1 + header, timeout_ms))
        return false;
    // ACL lengths are little-endian: octets 1B 00 give 27, so 1 + 4 + 27 = 32 bytes are needed in
    // the buffer, and the caller gets 31 of them, without the type.
    const size_t length =
        length_size == 1
            ? mBuffer[1 + length_at]
            : static_cast<size_t>(mBuffer[1 + length_at] | mBuffer[2 + length_at] << 8);
    if (!fill(1 + header + length, timeout_ms))
        return false;
    type = mBuffer[0];
    packet.assign(mBuffer.begin() + 1, mBuffer.begin() + static_cast<long>(1 + header + length));
    mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<long>(1 + header + length));
    return true;
}

}  // namespace vesk_nwp::ble
