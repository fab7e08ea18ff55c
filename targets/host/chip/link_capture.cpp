// Link capture: what crosses the link wire, in both directions, as a pcap file for Wireshark.
//
// The file has link type LINKTYPE_USER0 (147) and nanosecond time stamps (wall clock, taken as
// the bytes cross the wire). Each record starts with a two-byte pseudo-header, then the bytes:
//   direction: 0 sent by the chip, 1 received from the other side
//   kind:      0 one handshake byte, 1 one link frame (1024 bytes)
// Each direction is cut into records by a LinkCaptureStream, which runs whether or not a capture
// is on. Presence is a line level, not bytes, and is not recorded; a frame incomplete when the
// capture stops is not written. A record goes out in one write, so a file cut short by a crash
// ends at a record boundary.
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string.h>
#include <mutex>

#include "link_capture_stream.h"
#include "periph_private.h"
#include "vesk_chip_control_socket.h"

namespace vesk_chip {

namespace {

using json = nlohmann::json;

constexpr uint32_t PCAP_MAGIC_NS = 0xA1B23C4Du;
constexpr uint32_t LINKTYPE_USER0 = 147;
constexpr uint32_t SNAPLEN = 65535;
constexpr size_t PSEUDO_HEADER = 2;
constexpr size_t RECORD_HEADER = 16;

struct Capture {
    std::mutex mutex;
    int fd = -1;                   // the capture file while a capture is on
    std::string path;              // its name
    uint64_t records = 0;          // records written to it
    std::string error;             // why the last capture ended by itself ("" if it did not)
    LinkCaptureStream streams[2];  // index: VeskChipLinkDirection
    uint8_t record[RECORD_HEADER + PSEUDO_HEADER + LinkCaptureStream::FRAME_BYTES] = {};
};

Capture& capture() {
    static Capture* const c = new Capture();
    return *c;
}

void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

bool write_all(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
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

void close_capture(Capture& c) {
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
    }
    for (LinkCaptureStream& stream : c.streams) {
        stream.stop_recording();
    }
}

// Under the capture's mutex, while a capture is on.
void write_record(Capture& c, VeskChipLinkDirection direction, LinkCaptureStream::Kind kind,
                  const uint8_t* bytes, size_t size, const timespec& at) {
    const size_t length = PSEUDO_HEADER + size;
    put_le32(c.record, static_cast<uint32_t>(at.tv_sec));
    put_le32(c.record + 4, static_cast<uint32_t>(at.tv_nsec));
    put_le32(c.record + 8, static_cast<uint32_t>(length));
    put_le32(c.record + 12, static_cast<uint32_t>(length));
    c.record[RECORD_HEADER] = static_cast<uint8_t>(direction);
    c.record[RECORD_HEADER + 1] = kind;
    memcpy(c.record + RECORD_HEADER + PSEUDO_HEADER, bytes, size);
    if (!write_all(c.fd, c.record, RECORD_HEADER + length)) {
        c.error = "writing " + c.path + ": " + strerror(errno);
        close_capture(c);
        return;
    }
    c.records++;
}

json command_capture(const json& request) {
    const bool stop =
        request.contains("stop") && request["stop"].is_boolean() && request["stop"].get<bool>();
    if (request.contains("file")) {
        if (!request["file"].is_string() || request["file"].get<std::string>().empty()) {
            return vesk_chip_control_error("\"file\" must name the capture file");
        }
        std::string error;
        if (!vesk_chip_link_capture_start(request["file"].get<std::string>(), &error)) {
            return vesk_chip_control_error(error);
        }
    } else if (stop) {
        vesk_chip_link_capture_stop();
    }
    const VeskChipLinkCaptureState state = vesk_chip_link_capture_state();
    json reply = {{"active", state.active}, {"file", state.path}, {"records", state.records}};
    if (!state.error.empty()) {
        reply["error_seen"] = state.error;
    }
    return reply;
}

// The control socket's command table is built on first use, so registering here is safe in any
// order of static construction.
const bool command_registered = [] {
    vesk_chip_control_add_command("capture", command_capture);
    return true;
}();

}  // namespace

void link_capture(VeskChipLinkDirection direction, const uint8_t* bytes, size_t size) {
    Capture& c = capture();
    std::lock_guard<std::mutex> guard(c.mutex);
    timespec at = {};
    if (c.fd >= 0) {
        clock_gettime(CLOCK_REALTIME, &at);
    }
    c.streams[direction].feed(bytes, size, c.fd >= 0,
                              [&](LinkCaptureStream::Kind kind, const uint8_t* record, size_t n) {
                                  // A failed write closes the file: the rest is not recorded.
                                  if (c.fd >= 0) {
                                      write_record(c, direction, kind, record, n, at);
                                  }
                              });
}

void link_capture_restart(VeskChipLinkDirection direction) {
    Capture& c = capture();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.streams[direction].restart();
}

}  // namespace vesk_chip

using namespace vesk_chip;

bool vesk_chip_link_capture_start(const std::string& path, std::string* error) {
    Capture& c = capture();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (c.fd >= 0) {
        *error = "a capture to " + c.path + " is running";
        return false;
    }
    // Link frames carry keys and credentials: the file is for its owner only.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "capture file " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t header[24] = {};
    put_le32(header, PCAP_MAGIC_NS);
    header[4] = 2;  // version 2.4
    header[6] = 4;
    put_le32(header + 16, SNAPLEN);
    put_le32(header + 20, LINKTYPE_USER0);
    if (!write_all(fd, header, sizeof header)) {
        *error = "capture file " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    c.fd = fd;
    c.path = path;
    c.records = 0;
    c.error.clear();
    return true;
}

void vesk_chip_link_capture_stop(void) {
    Capture& c = capture();
    std::lock_guard<std::mutex> guard(c.mutex);
    close_capture(c);
}

VeskChipLinkCaptureState vesk_chip_link_capture_state(void) {
    Capture& c = capture();
    std::lock_guard<std::mutex> guard(c.mutex);
    return {c.fd >= 0, c.path, c.records, c.error};
}
