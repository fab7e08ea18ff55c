// The Wi-Fi service whole: the simulated processor (with a fast radio environment), the real local
// stack, and a link object without a port whose transmit side a stand-in loop plays, so that
// requests go in as the link's receive thread would hand them over and every frame the service
// sends is seen. Frames on the air are the processor's test sink and injector. One service per
// process: each test starts its own.
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/intercom/intercom_i.h"
#include "applications/services/network/network.h"
#include "applications/services/wifi/wifi.h"
#include "applications/services/wifi/wifi_i.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "link_stand_in.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "sl_net.h"
#include "vesk_chip_control_socket.h"
#include "vesk_host_kernel.h"
#include "vesk_nwp_control.h"

namespace {

using Bytes = std::vector<uint8_t>;
using firmware_env::eventually;
using firmware_env::run_in_task;
using link_test::LinkStandIn;

// One WPA2 access point, with delays of tens of milliseconds so that scans, joins, losses and
// retries finish quickly within a test. connect() relies on this SSID and passphrase, and the
// tests that switch the access point off or change its passphrase rely on this BSSID.
constexpr char RADIO[] = R"({
  "timing": {"scan_ms": 40, "associate_ms": 40, "beacon_loss_ms": 80, "retry_ms": 80,
             "deauth_retry_ms": 40},
  "access_points": [
    {"ssid": "lab", "bssid": "02:00:00:00:00:01", "channel": 6, "rssi": -40,
     "security": "wpa2", "passphrase": "correct horse"}]})";

// Source of the injected router frames. The echo test looks for this address as the destination of
// the reply, so the router advertisement has to carry the same one.
const uint8_t ROUTER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// What the station sent to the air and what record "wifi" published. Never destroyed: the
// stack and the service go on sending while the process exits.
struct Recorded {
    // Guards both vectors: the callbacks append to them while the test thread reads.
    std::mutex mutex;
    std::vector<Bytes> air;
    std::vector<int> states;
};

// The local static is initialised once even if a callback and the test thread get here together,
// and as only a pointer is static, no destructor runs at exit.
Recorded& recorded() {
    static Recorded* const r = new Recorded();
    return *r;
}

// Copies the frame, since the pointer is only borrowed for the call. The lock sits in an inner
// block so that the mutex is released before vesk_host_heap_exit(), and the vector grows only
// between the enter and exit calls.
void air_sink(const uint8_t* frame, size_t length, void*) {
    vesk_host_heap_enter();
    {
        std::lock_guard<std::mutex> lock(recorded().mutex);
        recorded().air.emplace_back(frame, frame + length);
    }
    vesk_host_heap_exit();
}

// Returns a copy taken under the lock, so a test can walk it while more frames arrive. Frames
// recorded later are not in it: call again to see them.
std::vector<Bytes> air() {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    return recorded().air;
}

// The published message is read as one byte and widened to int, so that it compares directly with
// the std::vector<int> lists in the tests.
void on_state(const void* message, void*) {
    const int state = *static_cast<const uint8_t*>(message);
    vesk_host_heap_enter();
    {
        std::lock_guard<std::mutex> lock(recorded().mutex);
        recorded().states.push_back(state);
    }
    vesk_host_heap_exit();
}

std::vector<int> states() {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    return recorded().states;
}

// Builds the raw request: type at byte 0, SSID at 1 to 34, passphrase at 35 to 98, mode at 99. The
// zero fill is what terminates the strings: "lab" fills bytes 1 to 3 and byte 4 stays 0. Longer
// strings are cut to the field, and one that fills its field has no terminator.
Bytes request(uint8_t type, const std::string& ssid = "", const std::string& passphrase = "",
              uint8_t mode = 0) {
    Bytes r(sizeof(WifiRequest), 0);
    r[0] = type;
    memcpy(&r[1], ssid.data(), std::min<size_t>(ssid.size(), 34));
    memcpy(&r[35], passphrase.data(), std::min<size_t>(passphrase.size(), 64));
    r[99] = mode;
    return r;
}

// Ones' complement sum over big-endian 16-bit words. The result is not inverted, so it can be
// passed in as the sum for the next block; that works only if the earlier block had an even
// length, as the 40-byte pudding of the pseudo-header has.
uint16_t checksum_add(uint32_t sum, const uint8_t* data, size_t length) {
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    // An odd last byte counts as the high half of a word padded with zero: 0x67 adds 0x6700.
    if (length % 2 != 0) {
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    }
    // One fold can carry again: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and only the second fold
    // gives 1.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// An Ethernet frame with an IPv6 packet carrying ICMPv6 message (checksum filled in).
Bytes icmp6_frame(const uint8_t dst_mac[6], const uint8_t src_mac[6], const ip6_addr_t& src,
                  const ip6_addr_t& dst, Bytes message) {
    // The IPv6 pseudo-header that the checksum covers but the frame does not carry: source,
    // destination, a 32-bit length in bytes 32 to 35 (the upper half stays zero) and next header
    // 58, ICMPv6, in byte 39.
    Bytes pseudo(40, 0);
    memcpy(&pseudo[0], src.addr, 16);
    memcpy(&pseudo[16], dst.addr, 16);
    pseudo[34] = static_cast<uint8_t>(message.size() >> 8);
    pseudo[35] = static_cast<uint8_t>(message.size());
    pseudo[39] = 58;
    // The checksum field has to be zero while it is summed. The message came by value, so the
    // caller's bytes stay as they were; it must be at least 4 bytes long.
    message[2] = message[3] = 0;
    const uint16_t sum = static_cast<uint16_t>(~checksum_add(
        checksum_add(0, pseudo.data(), pseudo.size()), message.data(), message.size()));
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum);
    Bytes frame(dst_mac, dst_mac + 6);
    frame.insert(frame.end(), src_mac, src_mac + 6);
    // EtherType 0x86DD, then the fixed IPv6 header: version 6, no traffic class or flow label,
    // payload length, next header 58, hop limit 255. Neighbour discovery messages with any other
    // hop limit are discarded by the receiver, so the router advertisement depends on it.
    frame.insert(frame.end(), {0x86, 0xDD, 0x60, 0, 0, 0, static_cast<uint8_t>(message.size() >> 8),
                               static_cast<uint8_t>(message.size()), 58, 255});
    // lwIP keeps the address words in network byte order, so their 16 bytes go into the frame
    // unchanged.
    frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(src.addr),
                 reinterpret_cast<const uint8_t*>(src.addr) + 16);
    frame.insert(frame.end(), reinterpret_cast<const uint8_t*>(dst.addr),
                 reinterpret_cast<const uint8_t*>(dst.addr) + 16);
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. Bad text fails the test, but the caller still gets an address and goes on.
ip6_addr_t address(const char* text) {
    ip6_addr_t a{};
    EXPECT_TRUE(ip6addr_aton(text, &a)) << text;
    return a;
}

// Fixture that brings up one service and talks to it from both ends: deliver() plays the other
// side's frames into the link, LinkStandIn collects what the service sends back, and the air
// functions play the radio. A test calls start() itself instead of using SetUp(), so it can first
// install a log capture or choose to leave the data channel undeclared.
class WifiService : public testing::Test {
  protected:
    // The order matters: radio environment and air sink first, then the link, then the service,
    // then the channel declarations. Tests that capture the log call firmware_env::start()
    // beforehand, so it runs twice there. A failed ASSERT in here ends only start(), not the test
    // that called it.
    void start(bool declare_wifi_data = true) {
        firmware_env::start();
        vesk_record_init();
        std::string error;
        ASSERT_TRUE(vesk_nwp_radio_set(RADIO, &error)) << error;
        vesk_nwp_wifi_control_install();
        vesk_nwp_air_set_sink(air_sink, nullptr);
        run_in_task([&] {
            for (IntercomChannel& channel : link_.channels) {
                intercom_channel_init(&channel, &link_);
            }
        });
        loop_ = new LinkStandIn(&link_);
        run_in_task([&] {
            // The link's record and the network are set up before the service thread is started.
            vesk_record_create(RECORD_INTERCOM, &link_);
            network_on_system_start();
            VeskThread* thread = vesk_thread_alloc_ex("WifiSrv", 64 * 1024, wifi_srv, nullptr);
            vesk_thread_start(thread);
        });
        declare(IntercomChannelIdWifiControl);
        if (declare_wifi_data) {
            declare(IntercomChannelIdWifiData);
        }
        run_in_task([] {
            // Subscribing before any request is sent lets states() begin with the first connect.
            // The record is not closed again, as the subscription lasts as long as the process.
            auto* hub = static_cast<VeskPubSub*>(vesk_record_open(RECORD_WIFI));
            vesk_pubsub_subscribe(hub, on_state, nullptr);
        });
        // Read from the processor itself, so the tests compare with the address in use instead of
        // a constant.
        sl_mac_address_t mac;
        ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac), SL_STATUS_OK);
        memcpy(mac_, mac.octet, 6);
    }

    // Wraps the payload in a link frame and hands it to the receive path from a task. The lambda
    // refers to locals, so it depends on run_in_task() returning only when the lambda is done. The
    // ASSERT leaves just the lambda; the test goes on with the failure recorded.
    void deliver(uint8_t channel, const Bytes& payload) {
        IntercomFrame frame{};
        intercom_build_frame(&frame, channel, payload.data(), payload.size());
        run_in_task([&] { ASSERT_TRUE(intercom_rx_handle_frame(&link_, &frame)); });
    }

    // Marks a channel ready on the other side. The message travels on the number
    // IntercomChannelIdMax, one that names no ordinary channel, with the channel concerned as its
    // second byte.
    void declare(uint8_t channel) {
        deliver(IntercomChannelIdMax, {IntercomMetaFrameTypeChannelReady, channel});
    }

    // The index-th response (type and status, payload) on the Wifi channel, link reports included.
    Bytes response(size_t index) {
        // If nothing arrives in time the test is marked failed and a zeroed response of full size
        // is returned, so that callers can still index as far as byte 1012 without leaving the
        // buffer.
        EXPECT_TRUE(eventually([&] { return loop_->frames(1).size() > index; })) << index;
        const auto frames = loop_->frames(1);
        return frames.size() > index ? frames[index] : Bytes(sizeof(WifiResponse));
    }

    // Link reports count too. An index worked out from this is exact only while no report can come
    // in between, as before any connect.
    size_t responses() { return loop_->frames(1).size(); }

    // Sends a request and returns its answer, skipping link reports.
    Bytes ask(const Bytes& payload) {
        // Counted before the request is delivered, because the answer may be out before deliver()
        // returns. Answers are not matched to requests: a late one to an earlier request would be
        // taken as this one's.
        size_t next = responses();
        deliver(IntercomChannelIdWifiControl, payload);
        for (;; next++) {
            Bytes r = response(next);
            // The zeroed response of a timeout is not a link report, so the loop ends then too.
            if (r[0] != WifiRequestTypeBackendInfo) {
                return r;
            }
        }
    }

    // Returns once the request is answered. The link report can still be on its way, so a test
    // that needs it must wait for it. The ASSERTs end only this function.
    void connect() {
        const Bytes answer = ask(request(WifiRequestTypeConnect, "lab", "correct horse", 2));
        ASSERT_EQ(answer[0], WifiRequestTypeConnect);
        ASSERT_EQ(answer[1], WifiStatusOk);
    }

    // The whole list since the start, oldest first, so tests compare its size with totals and not
    // with increments.
    std::vector<Bytes> data_frames() { return loop_->frames(IntercomChannelIdWifiData); }

    // The service and the stand-in keep using the link after the test body: it is never freed.
    Intercom& link_ = *new Intercom{};
    LinkStandIn* loop_ = nullptr;  // lives as long as the process: the service keeps sending
    // Valid only after start() has run to its end.
    uint8_t mac_[6];
};

TEST_F(WifiService, InitAnswersTheStationMac) {
    start();
    const Bytes answer = ask(request(WifiRequestTypeInit));
    ASSERT_EQ(answer.size(), sizeof(WifiResponse));
    EXPECT_EQ(answer[0], WifiRequestTypeInit);
    EXPECT_EQ(answer[1], WifiStatusOk);
    // The address fills bytes 4 to 9 of the response; byte 10 comes right after it.
    EXPECT_EQ(memcmp(&answer[4], mac_, 6), 0);
    EXPECT_EQ(answer[10], 0);
}

// Signal strengths fall from -30 to -59, so the two that must be left out are net28 and net29, and
// the rest are expected in order.
TEST_F(WifiService, AScanOfThirtyNetworksReportsTheStrongest28WithCount28) {
    start();
    std::string aps;
    for (int i = 0; i < 30; i++) {
        char entry[200];
        snprintf(entry, sizeof entry,
                 R"(%s{"ssid": "net%02d", "bssid": "02:00:00:00:01:%02x", "rssi": %d})",
                 i == 0 ? "" : ",", i, i, -30 - i);
        aps += entry;
    }
    std::string error;
    // Replaces the environment set by start(): at -40 the access point "lab" would otherwise show
    // up among the strongest.
    ASSERT_TRUE(vesk_nwp_radio_set(("{\"access_points\": [" + aps + "]}").c_str(), &error));
    const Bytes answer = ask(request(WifiRequestTypeScan));
    EXPECT_EQ(answer[0], WifiRequestTypeScan);
    EXPECT_EQ(answer[1], WifiStatusOk);
    // The 28 entries of 36 bytes start at byte 4, so they end at 4 + 36 * 28 = 1012, where the
    // count stands.
    EXPECT_EQ(answer[1012], 28);
    for (int i = 0; i < 28; i++) {
        const uint8_t* entry = &answer[4 + 36 * i];
        char name[8];
        snprintf(name, sizeof name, "net%02d", i);
        EXPECT_STREQ(reinterpret_cast<const char*>(entry), name);
        EXPECT_EQ(entry[34], WifiSecurityModeOpen);
        // The strength is sent as a positive number: -57 for net27 arrives as 57.
        EXPECT_EQ(entry[35], 30 + i);
    }
}

// The tick moves only by hand while it lives.
struct ManualTick {
    // Tied to a scope so that the tick runs by itself again even when a failed ASSERT leaves the
    // test early.
    ManualTick() { vesk_host_tick_set_manual(true); }
    ~ManualTick() { vesk_host_tick_set_manual(false); }
};

TEST_F(WifiService, ASecondScanIsRefusedAndALostScanEndIsAnsweredByTheWatchdog) {
    start();
    // Has to come before the scan whose end is to be lost.
    vesk_chip_control_handle_line(R"({"cmd":"wifi_scan_event_drop"})");
    const size_t before = responses();
    deliver(IntercomChannelIdWifiControl, request(WifiRequestTypeScan));
    deliver(IntercomChannelIdWifiControl, request(WifiRequestTypeScan));
    // The first scan gets no answer yet, so the first response to appear is the refusal of the
    // second.
    const Bytes refused = response(before);
    EXPECT_EQ(refused[0], WifiRequestTypeScan);
    EXPECT_EQ(refused[1], WifiStatusScanNotPossible);
    // The processor finishes the scan without telling: nothing more comes until the watchdog.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(vesk_nwp_kit_wait_idle(10000));
    EXPECT_EQ(responses(), before + 1);
    {
        ManualTick manual;
        // Jumps over the watchdog's wait instead of sleeping through it. The timeout comes as a
        // scan response with a count of 0.
        vesk_host_tick_advance(15001);
        const Bytes timed_out = response(before + 1);
        EXPECT_EQ(timed_out[0], WifiRequestTypeScan);
        EXPECT_EQ(timed_out[1], WifiStatusTimeout);
        EXPECT_EQ(timed_out[1012], 0);
    }
    // Shows that the timeout released the scan state and that only one scan end was dropped: the
    // new scan finds "lab". The tick is no longer manual here.
    const Bytes next = ask(request(WifiRequestTypeScan));
    EXPECT_EQ(next[1], WifiStatusOk);
    EXPECT_EQ(next[1012], 1);
}

TEST_F(WifiService, MalformedConnectsAreAnsweredWithErrorAndNeverReachTheProcessor) {
    start();
    Bytes unterminated = request(WifiRequestTypeConnect, "", "correct horse", 2);
    memset(&unterminated[1], 'S', 34);
    // In order: an unexpected mode, an SSID of 33 bytes where 32 is the limit, a passphrase of 5
    // characters where WPA2 needs 8, and an SSID field with no terminator in its 34 bytes.
    const Bytes cases[] = {
        request(WifiRequestTypeConnect, "lab", "correct horse", 8),
        request(WifiRequestTypeConnect, std::string(33, 'x'), "correct horse", 2),
        request(WifiRequestTypeConnect, "lab", "short", 2),
        unterminated,
    };
    for (const Bytes& c : cases) {
        const Bytes answer = ask(c);
        EXPECT_EQ(answer[0], WifiRequestTypeConnect);
        EXPECT_EQ(answer[1], WifiStatusError);
    }
    // No stored profile means that none of the refused requests got as far as configuring the
    // client.
    sl_net_wifi_client_profile_t profile;
    EXPECT_EQ(sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, 0, &profile),
              SL_STATUS_NOT_AVAILABLE);
    // Request types outside the served four get no answer (one of type 4 would read as a link
    // report), and the service goes on: the next answer is the next request's.
    for (const uint8_t type : {uint8_t{4}, uint8_t{5}, uint8_t{9}, uint8_t{0xFF}})
        deliver(IntercomChannelIdWifiControl, request(type));
    const Bytes init = ask(request(WifiRequestTypeInit));
    EXPECT_EQ(init[0], WifiRequestTypeInit);
    EXPECT_EQ(init[1], WifiStatusOk);
}

TEST_F(WifiService, ConnectWhileConnectedAnswersAlreadyConnectedAndKeepsTheProfile) {
    start();
    connect();
    // Read without waiting, so the state has to be published before the answer to the connect goes
    // out. The check after the disconnect relies on the same order.
    EXPECT_EQ(states(), std::vector<int>{WifiBackendStateConnected});
    // The passphrase has the minimum valid length, so the refusal can only come from the existing
    // connection and not from the checks on malformed requests.
    const Bytes again = ask(request(WifiRequestTypeConnect, "elsewhere", "12345678", 2));
    EXPECT_EQ(again[1], WifiStatusAlreadyConnected);
    sl_net_wifi_client_profile_t profile;
    ASSERT_EQ(sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, 0, &profile), SL_STATUS_OK);
    EXPECT_EQ(profile.config.ssid.length, 3);
    EXPECT_EQ(memcmp(profile.config.ssid.value, "lab", 3), 0);
    EXPECT_EQ(ask(request(WifiRequestTypeDisconnect))[1], WifiStatusOk);
    EXPECT_EQ(states(),
              (std::vector<int>{WifiBackendStateConnected, WifiBackendStateDisconnected}));
}

TEST_F(WifiService, FramesFromTheAirReachTheOtherSidePaddedAndSplit) {
    start();
    connect();
    // A broadcast ARP frame of 14 + 28 = 42 bytes, below the Ethernet minimum of 60 without
    // checksum; the other side must get it filled up with zeros.
    Bytes arp(42, 0xA5);
    memset(arp.data(), 0xFF, 6);
    arp[12] = 0x08;
    arp[13] = 0x06;
    vesk_nwp_air_inject(arp.data(), arp.size());
    ASSERT_TRUE(eventually([&] { return data_frames().size() == 1; }));
    Bytes padded = arp;
    padded.resize(60, 0);
    EXPECT_EQ(data_frames()[0], padded);

    Bytes ipv4(1514);
    for (size_t i = 0; i < ipv4.size(); i++) {
        // A running pattern, so that a lost, repeated or shifted piece shows in the comparison.
        // The destination and EtherType are written over it afterwards.
        ipv4[i] = static_cast<uint8_t>(i * 7);
    }
    memcpy(ipv4.data(), mac_, 6);
    ipv4[12] = 0x08;
    ipv4[13] = 0x00;
    vesk_nwp_air_inject(ipv4.data(), ipv4.size());
    ASSERT_TRUE(eventually([&] { return data_frames().size() == 3; }));
    const auto frames = data_frames();
    // 1514 bytes do not fit one link frame: 1019 go first and the remaining 495 follow. The pieces
    // carry nothing extra, so joining them gives the frame back.
    EXPECT_EQ(frames[1].size(), 1019u);
    EXPECT_EQ(frames[2].size(), 495u);
    Bytes joined = frames[1];
    joined.insert(joined.end(), frames[2].begin(), frames[2].end());
    EXPECT_EQ(joined, ipv4);
}

TEST_F(WifiService, BuffersWhoseLengthIsWrongAreDroppedAndCounted) {
    firmware_env::start();
    firmware_env::LogCapture log;
    start();
    connect();
    // A raw receive buffer: 16 bytes of header, whose first two hold the frame length with the low
    // byte first, then 60 bytes of data. 0xF4, 0x01 reads as 0x01F4 = 500.
    Bytes runt(16 + 60, 0);
    runt[0] = 10;  // a 10-byte frame: less than a header
    vesk_nwp_air_deliver_buffer(runt.data(), runt.size());
    Bytes past(16 + 60, 0);
    past[0] = 0xF4;  // 500 bytes claimed in a buffer of 60
    past[1] = 0x01;
    vesk_nwp_air_deliver_buffer(past.data(), past.size());
    // Waiting for the processor to go idle gives the empty list below its meaning: the buffers
    // have been handled, not merely queued.
    ASSERT_TRUE(vesk_nwp_kit_wait_idle(10000));
    EXPECT_TRUE(data_frames().empty());
    EXPECT_NE(log.text().find("RX: Dropped packet (1 total)"), std::string::npos);
    // The second drop within the second is counted without a line of its own.
    EXPECT_EQ(log.text().find("RX: Dropped packet (2 total)"), std::string::npos);
}

TEST_F(WifiService, FramesForAnUndeclaredWifiDataAreDroppedAtOnce) {
    firmware_env::start();
    firmware_env::LogCapture log;
    start(false);
    connect();
    Bytes arp(60, 0);
    memset(arp.data(), 0xFF, 6);
    arp[12] = 0x08;
    arp[13] = 0x06;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++) {
        vesk_nwp_air_inject(arp.data(), arp.size());
    }
    ASSERT_TRUE(vesk_nwp_kit_wait_idle(10000));
    // Five frames with the 200 ms wait each would take a second.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_NE(log.text().find("RX: Dropped packet (1 total)"), std::string::npos);
    EXPECT_EQ(log.text().find("RX: Dropped packet (5 total)"), std::string::npos);
    // Steps past the one-second limit on drop lines. The next line must say 6, which shows that
    // the four silent drops were counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    vesk_nwp_air_inject(arp.data(), arp.size());
    ASSERT_TRUE(vesk_nwp_kit_wait_idle(10000));
    EXPECT_NE(log.text().find("RX: Dropped packet (6 total)"), std::string::npos);
}

TEST_F(WifiService, ABlockedLinkDropsAFrameAfter200ms) {
    firmware_env::start();
    firmware_env::LogCapture log;
    start();
    connect();
    // The link report that follows the association must be out before the link holds.
    ASSERT_TRUE(eventually([&] {
        for (const Bytes& f : loop_->frames(1)) {
            if (f[0] == WifiRequestTypeBackendInfo) {
                return true;
            }
        }
        return false;
    }));
    loop_->hold();
    Bytes arp(60, 0);
    memset(arp.data(), 0xFF, 6);
    arp[12] = 0x08;
    arp[13] = 0x06;
    vesk_nwp_air_inject(arp.data(), arp.size());  // taken, then the link holds
    vesk_nwp_air_inject(arp.data(), arp.size());  // waits 200 ms and is dropped
    ASSERT_TRUE(eventually(
        [&] { return log.text().find("RX: Dropped packet (1 total)") != std::string::npos; }));
    // The single frame is the one taken before the link held; the dropped one must not turn up
    // here.
    EXPECT_EQ(data_frames().size(), 1u);
}

TEST_F(WifiService, TheOtherSidesFramesGoToTheAirOnlyWhileAssociated) {
    firmware_env::start();
    firmware_env::LogCapture log;
    start();
    Bytes frame(100, 0x3C);
    // Bytes 6 to 11 are the source address, so the frame claims to come from the station itself.
    memcpy(frame.data() + 6, mac_, 6);
    deliver(IntercomChannelIdWifiData, frame);
    // Checked without waiting: the drop happens while deliver() runs, in the link's receive path.
    EXPECT_NE(log.text().find("TX: Dropped packet (1 total), reason: 0x10021"), std::string::npos);
    EXPECT_TRUE(air().empty());
    connect();
    const size_t before = air().size();
    deliver(IntercomChannelIdWifiData, frame);
    ASSERT_TRUE(eventually([&] { return air().size() > before; }));
    bool seen = false;
    // The local stack sends on the air as well, so the frame is searched for by content and not by
    // position.
    for (const Bytes& f : air()) {
        seen = seen || f == frame;
    }
    EXPECT_TRUE(seen);
}

TEST_F(WifiService, IPv6FromTheAirIsAnsweredByTheLocalStackAndItsSlaacAddressSurvivesReflection) {
    firmware_env::start();
    firmware_env::LogCapture log;
    start();
    connect();
    ASSERT_TRUE(
        eventually([&] { return log.text().find("IPv6 address is valid") != std::string::npos; }));
    // A router advertisement with its link-layer address and a SLAAC prefix.
    const ip6_addr_t router = address("fe80::1");
    const ip6_addr_t all_nodes = address("ff02::1");
    // IPv6 multicast maps to 33:33 followed by the last four bytes of the group, here ::1.
    const uint8_t all_nodes_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
    // Type 134, hop limit 64, router lifetime 0x0708 = 1800 s. Option 1 gives the router's MAC in
    // 8 bytes. Option 3 is the prefix, 4 * 8 = 32 bytes long: a /64, on-link and autonomous
    // (0xC0), valid for 0x15180 = 86400 s and preferred for 0x3840 = 14400 s. The 16 prefix bytes
    // are appended below, and icmp6_frame() fills in the checksum.
    Bytes ra = {134,
                0,
                0,
                0,
                64,
                0,
                0x07,
                0x08,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                1,
                1,
                ROUTER_MAC[0],
                ROUTER_MAC[1],
                ROUTER_MAC[2],
                ROUTER_MAC[3],
                ROUTER_MAC[4],
                ROUTER_MAC[5],
                3,
                4,
                64,
                0xC0,
                0,
                1,
                0x51,
                0x80,
                0,
                0,
                0x38,
                0x40,
                0,
                0,
                0,
                0};
    const ip6_addr_t prefix = address("2001:db8:1::");
    ra.insert(ra.end(), reinterpret_cast<const uint8_t*>(prefix.addr),
              reinterpret_cast<const uint8_t*>(prefix.addr) + 16);
    const Bytes ra_frame = icmp6_frame(all_nodes_mac, ROUTER_MAC, router, all_nodes, ra);
    vesk_nwp_air_inject(ra_frame.data(), ra_frame.size());
    // The station's solicitation for its new address comes back from the access point and must
    // not make it a duplicate.
    ASSERT_TRUE(eventually([&] {
        bool preferred = false;
        run_in_task([&] {
            // lwIP state may be touched from outside its own thread only with the core lock held.
            LOCK_TCPIP_CORE();
            // Slot 0 holds the link-local address, which is valid already; only the later slots
            // can show the SLAAC address. It becomes preferred after duplicate detection has
            // passed.
            for (int i = 1; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
                preferred =
                    preferred || ip6_addr_ispreferred(netif_ip6_addr_state(netif_default, i));
            }
            UNLOCK_TCPIP_CORE();
        });
        return preferred;
    }));
    // The dropped packet shows that something was really filtered; without it, the missing
    // duplicate message would prove little.
    EXPECT_NE(log.text().find("Dropping packet"), std::string::npos);
    EXPECT_EQ(log.text().find("Duplicate IPv6 address"), std::string::npos);

    // An echo request to the link-local address is answered on the air, not sent to the other side.
    ip6_addr_t link_local{};
    run_in_task([&] {
        LOCK_TCPIP_CORE();
        ip6_addr_copy(link_local, *netif_ip6_addr(netif_default, 0));
        UNLOCK_TCPIP_CORE();
    });
    const Bytes echo = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    const Bytes echo_frame = icmp6_frame(mac_, ROUTER_MAC, router, link_local, echo);
    const size_t before = air().size();
    vesk_nwp_air_inject(echo_frame.data(), echo_frame.size());
    auto reply_seen = [&] {
        const auto frames = air();
        for (size_t i = before; i < frames.size(); i++) {
            const Bytes& f = frames[i];
            // Offsets count from the Ethernet header: next header at 14 + 6 = 20, ICMPv6 type at
            // 14 + 40 = 54, where 129 is an echo reply. The 12-byte message makes the frame at
            // least 66 bytes long.
            if (f.size() >= 66 && memcmp(f.data(), ROUTER_MAC, 6) == 0 && f[20] == 58 &&
                f[54] == 129 && memcmp(&f[f.size() - 4], "ping", 4) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(eventually(reply_seen));
    EXPECT_TRUE(data_frames().empty());
}

TEST_F(WifiService, AChainedPacketOfTheLocalStackLeavesWhole) {
    firmware_env::start();
    firmware_env::LogCapture log;
    start();
    connect();
    ASSERT_TRUE(
        eventually([&] { return log.text().find("IPv6 address is valid") != std::string::npos; }));
    // PBUF_REF stores a pointer and no copy, so the data is static and outlives whatever still
    // refers to it.
    static uint8_t payload[300];
    for (size_t i = 0; i < sizeof payload; i++) {
        payload[i] = static_cast<uint8_t>(0x80 + i);
    }
    const size_t before = air().size();
    run_in_task([&] {
        LOCK_TCPIP_CORE();
        struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
        // A reference to the data: the UDP and IP headers go into a buffer of their own in front.
        struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, sizeof payload, PBUF_REF);
        p->payload = payload;
        ip_addr_t to;
        // A multicast destination needs no neighbour lookup, so the packet can leave at once.
        ipaddr_aton("ff02::1", &to);
        EXPECT_EQ(udp_sendto_if(pcb, p, &to, 9999, netif_default), ERR_OK);
        // udp_sendto_if() does not take over the buffer: the caller still holds its reference and
        // gives it up with pbuf_free().
        EXPECT_NE(p->ref, 0);
        pbuf_free(p);
        udp_remove(pcb);
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_TRUE(eventually([&] { return air().size() > before; }));
    bool whole = false;
    for (const Bytes& f : air()) {
        // Ethernet, IPv6 and UDP headers take 14 + 40 + 8 = 62 bytes, so the frame is 362 long
        // with the data from byte 62. A frame made from the first buffer alone would have only the
        // headers.
        whole = whole || (f.size() == 14 + 40 + 8 + sizeof payload &&
                          memcmp(&f[62], payload, sizeof payload) == 0);
    }
    EXPECT_TRUE(whole);
}

TEST_F(WifiService, ALostAccessPointIsReconnectingUntilItReturns) {
    start();
    connect();
    vesk_chip_control_handle_line(
        R"({"cmd":"wifi_ap_set","bssid":"02:00:00:00:00:01","on":false})");
    ASSERT_TRUE(eventually([&] { return states().size() == 2; }));
    vesk_chip_control_handle_line(R"({"cmd":"wifi_ap_set","bssid":"02:00:00:00:00:01","on":true})");
    ASSERT_TRUE(eventually([&] { return states().size() == 3; }));
    EXPECT_EQ(states(), (std::vector<int>{WifiBackendStateConnected, WifiBackendStateReconnecting,
                                          WifiBackendStateConnected}));
    // A link report at each change of polling: Connected, Reconnecting, Connected.
    std::vector<int> reported;
    ASSERT_TRUE(eventually([&] {
        // The condition runs repeatedly and reads the full list each time, so earlier findings
        // must be cleared or they would be counted twice.
        reported.clear();
        for (const Bytes& f : loop_->frames(1)) {
            if (f[0] == WifiRequestTypeBackendInfo) {
                reported.push_back(f[4]);
            }
        }
        return reported.size() >= 3;
    }));
    EXPECT_EQ(reported, (std::vector<int>{1, 2, 1}));
}

TEST_F(WifiService, ChangedCredentialsEndReconnectingWithTheStationDown) {
    start();
    connect();
    vesk_chip_control_handle_line(
        R"({"cmd":"wifi_ap_set","bssid":"02:00:00:00:00:01","passphrase":"another horse"})");
    ASSERT_TRUE(eventually([&] { return states().size() == 3; }));
    EXPECT_EQ(states(), (std::vector<int>{WifiBackendStateConnected, WifiBackendStateReconnecting,
                                          WifiBackendStateDisconnected}));
    // Several times the 80 ms retry delay, so a station that still tried to reconnect would have
    // had the time to leave the idle phase.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string reply = vesk_chip_control_handle_line(R"({"cmd":"wifi_aps"})");
    EXPECT_NE(reply.find("\"phase\":\"idle\""), std::string::npos) << reply;
}

}  // namespace
