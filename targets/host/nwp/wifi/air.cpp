// The air between the station's access point and its network: a TAP device (--air tap:NAME), a
// test's sink and injector, or nothing (frames to the air are counted and dropped). Frames for the
// station reach the firmware on the kit thread in processor receive buffers, a bounded number at
// a time, as the processor's buffer pool would allow. Frames from the station to a TAP wait in
// the processor's transmit buffers for its own writer thread: a send only copies the frame, so
// the sender does not pay for the host's network stack taking it.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "nwp_private.h"
#include "sl_si91x_driver.h"
#include "sl_wifi.h"
#include "vesk_nwp_control.h"
#include "wifi_private.h"

// One processor receive buffer: the descriptor, then the frame.
struct sl_wifi_buffer_s {
    uint16_t length;  // bytes used in data
    uint8_t data[SL_SI91X_RX_DESCRIPTOR_LENGTH + 1514];
};

namespace vesk_nwp::wifi {

namespace {

constexpr uint32_t RX_BUFFERS = 32;
// As many transmit buffers as receive buffers; a send finding none free fails, as the processor's
// does when its pool is spent.
constexpr uint32_t TX_BUFFERS = 32;
constexpr size_t ETHERNET_HEADER = 14;
constexpr size_t ETHERNET_MAX = 1514;

struct TxBuffer {
    uint16_t length;
    uint8_t data[ETHERNET_MAX];
};

struct Air {
    std::mutex mutex;
    int tap_fd = -1;
    // Transmit buffers, a ring under mutex: the writer owns tx[tx_head] while it writes it.
    TxBuffer tx[TX_BUFFERS];
    uint32_t tx_head = 0;
    uint32_t tx_count = 0;
    std::condition_variable tx_ready;
    VeskNwpAirSink sink = nullptr;
    void* sink_context = nullptr;
    std::atomic<uint32_t> in_flight{0};  // buffers handed to the kit and not yet returned
    VeskNwpAirCounters counters{};       // under mutex
};

Air& air() {
    static Air* const a = [] {
        HostHeap host;
        return new Air();
    }();
    return *a;
}

void count(uint64_t VeskNwpAirCounters::*field) {
    std::lock_guard<std::mutex> guard(air().mutex);
    air().counters.*field += 1;
}

bool station_mac(uint8_t mac[6]) {
    sl_mac_address_t address;
    if (sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &address) != SL_STATUS_OK) {
        return false;
    }
    memcpy(mac, address.octet, 6);
    return true;
}

void tap_reader(int fd) {
    uint8_t frame[ETHERNET_MAX + 64];
    for (;;) {
        const ssize_t n = read(fd, frame, sizeof frame);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return;
        }
        count(&VeskNwpAirCounters::from_air);
        air_to_station(frame, static_cast<size_t>(n));
    }
}

void tap_writer(int fd) {
    Air& a = air();
    std::unique_lock<std::mutex> guard(a.mutex);
    for (;;) {
        a.tx_ready.wait(guard, [&a] { return a.tx_count > 0; });
        const TxBuffer& buffer = a.tx[a.tx_head];
        guard.unlock();
        const bool written = write(fd, buffer.data, buffer.length) == buffer.length;
        guard.lock();
        if (!written) {
            a.counters.to_air_dropped++;
        }
        a.tx_head = (a.tx_head + 1) % TX_BUFFERS;
        a.tx_count--;
    }
}

}  // namespace

void air_to_station(const uint8_t* frame, size_t length) {
    HostHeap host;
    if (length < ETHERNET_HEADER || length > ETHERNET_MAX) {
        count(&VeskNwpAirCounters::not_for_station);
        return;
    }
    uint8_t mac[6];
    std::array<uint8_t, 6> bssid;
    bool associated;
    {
        std::lock_guard<std::mutex> guard(lock());
        associated = station_associated_bssid(bssid);
    }
    // Unicast frames for other stations are not sent into the cell.
    if (!associated || !station_mac(mac) || ((frame[0] & 1) == 0 && memcmp(frame, mac, 6) != 0)) {
        count(&VeskNwpAirCounters::not_for_station);
        return;
    }
    if (air().in_flight.fetch_add(1) >= RX_BUFFERS) {
        air().in_flight.fetch_sub(1);
        count(&VeskNwpAirCounters::rx_overflow);
        return;
    }
    auto* buffer = new sl_wifi_buffer_s();
    buffer->length = static_cast<uint16_t>(SL_SI91X_RX_DESCRIPTOR_LENGTH + length);
    buffer->data[0] = static_cast<uint8_t>(length);
    buffer->data[1] = static_cast<uint8_t>(length >> 8);
    memcpy(buffer->data + SL_SI91X_RX_DESCRIPTOR_LENGTH, frame, length);
    count(&VeskNwpAirCounters::to_station);
    kit_post([buffer] {
        sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, buffer);
        HostHeap inner;
        delete buffer;
        air().in_flight.fetch_sub(1);
    });
}

bool air_from_station(const uint8_t* frame, size_t length, bool reflect) {
    HostHeap host;
    VeskNwpAirSink sink;
    void* context;
    bool delivered = false;
    {
        Air& a = air();
        std::lock_guard<std::mutex> guard(a.mutex);
        if (a.tap_fd >= 0) {
            if (a.tx_count == TX_BUFFERS || length > ETHERNET_MAX) {
                return false;
            }
            TxBuffer& buffer = a.tx[(a.tx_head + a.tx_count) % TX_BUFFERS];
            buffer.length = static_cast<uint16_t>(length);
            memcpy(buffer.data, frame, length);
            a.tx_count++;
            a.tx_ready.notify_one();
            delivered = true;
        }
        a.counters.to_air++;
        sink = a.sink;
        context = a.sink_context;
    }
    if (sink != nullptr) {
        sink(frame, length, context);
        delivered = true;
    }
    if (!delivered) {
        count(&VeskNwpAirCounters::to_air_dropped);
    }
    if (reflect && (frame[0] & 1) != 0) {
        count(&VeskNwpAirCounters::reflected);
        air_to_station(frame, length);
    }
    return true;
}

}  // namespace vesk_nwp::wifi

using namespace vesk_nwp;
using namespace vesk_nwp::wifi;

extern "C" void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset,
                                               uint16_t* data_length) {
    if (buffer == nullptr || offset > buffer->length) {
        if (data_length != nullptr) {
            *data_length = 0;
        }
        return nullptr;
    }
    if (data_length != nullptr) {
        *data_length = static_cast<uint16_t>(buffer->length - offset);
    }
    return buffer->data + offset;
}

bool vesk_nwp_air_open(const char* spec, std::string* error) {
    HostHeap host;
    const std::string text = spec != nullptr ? spec : "";
    if (text == "none") {
        return true;
    }
    if (text.rfind("tap:", 0) != 0 || text.size() <= 4 || text.size() - 4 >= IFNAMSIZ) {
        *error = "--air takes none or tap:NAME (a name of at most 15 bytes)";
        return false;
    }
    const std::string name = text.substr(4);
    // The device must exist: with the right to make one, the ioctl below would quietly create it.
    if (if_nametoindex(name.c_str()) == 0) {
        *error = "TAP device " + name + ": no such device";
        return false;
    }
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("/dev/net/tun: ") + strerror(errno);
        return false;
    }
    ifreq request = {};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        *error = "TAP device " + name + ": " + strerror(errno);
        close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(air().mutex);
        air().tap_fd = fd;
    }
    std::thread(tap_reader, fd).detach();
    std::thread(tap_writer, fd).detach();
    return true;
}

void vesk_nwp_air_set_sink(VeskNwpAirSink sink, void* context) {
    HostHeap host;
    std::lock_guard<std::mutex> guard(air().mutex);
    air().sink = sink;
    air().sink_context = context;
}

void vesk_nwp_air_inject(const uint8_t* frame, size_t length) {
    count(&VeskNwpAirCounters::from_air);
    air_to_station(frame, length);
}

void vesk_nwp_air_deliver_buffer(const uint8_t* bytes, size_t length) {
    HostHeap host;
    auto* buffer = new sl_wifi_buffer_s();
    buffer->length = static_cast<uint16_t>(std::min(length, sizeof buffer->data));
    memcpy(buffer->data, bytes, buffer->length);
    kit_post([buffer] {
        sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, buffer);
        HostHeap inner;
        delete buffer;
    });
}

VeskNwpAirCounters vesk_nwp_air_counters(void) {
    HostHeap host;
    std::lock_guard<std::mutex> guard(air().mutex);
    return air().counters;
}
