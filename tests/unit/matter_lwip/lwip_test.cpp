/*
 * Runs the UDP endpoint and the DNS-SD advertiser against a real lwIP stack, with two interfaces
 * joined by an in-memory wire. A sent frame goes through WireOutput into a ring, and the wire
 * thread feeds it to the other interface. Received datagrams then wait until RunUntil turns the
 * Matter event loop, which calls Endpoint::OnMessage. StartStack must come first and runs once;
 * stack, wire and counters are shared by both fixtures. The DNS-SD tests build queries and decode
 * answers with a small DNS codec of their own, independent of the advertiser.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chip/crypto/crypto.h"
#include "chip/platform/lwip/dnssd_lwip.h"
#include "chip/platform/lwip/udp_endpoint_lwip.h"
#include "chip/platform/posix/event_loop.h"
#include "chip/platform/posix/platform_manager_impl.h"
#include "chip/platform/posix/random_posix.h"
#include "core/kernel.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "lwip/ethip6.h"
#include "lwip/memp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "netif/ethernet.h"

using namespace chip;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- the wire

// Two Ethernet interfaces of the one lwIP stack, "device" and "peer", joined by a wire: frames
// one sends are delivered to the other by a wire thread under the core lock, as a driver's
// receive would. The wire also keeps the mDNS datagrams the device sends.
struct Wire {
    // A frame sent while all slots are taken is dropped and counted in overflows.
    static constexpr size_t kSlots = 64;
    // The byte array holds a full Ethernet frame: a 14-byte header and the 1500-byte MTU set in
    // NetifInit.
    struct Frame {
        netif* to;
        uint16_t len;
        uint8_t bytes[1514];
    };
    // Core lock guards all of it.
    Frame ring[kSlots];
    // Index of the oldest waiting frame; the next one is written count slots further on.
    size_t head = 0;
    size_t count = 0;
    size_t overflows = 0;
    // UDP payloads without their headers (14 Ethernet, 40 IPv6 and 8 UDP bytes, so from offset
    // 62), ready for Decode.
    std::vector<std::vector<uint8_t>> mdnsFromDevice;
    std::atomic<bool> stop{false};
};

Wire gWire;
// The two interfaces are told apart by address: NetifInit and WireOutput compare against &gDevice
// and take anything else as the peer.
netif gDevice;
netif gPeer;
VeskThread* gWireThread = nullptr;

// Reports success even for a dropped frame, as a real wire would, so a loss shows up in overflows
// and not at the sender. The bytes are copied because the pbuf still belongs to the caller.
err_t WireOutput(netif* from, pbuf* p) {
    if (gWire.count == Wire::kSlots || p->tot_len > sizeof(Wire::Frame::bytes)) {
        ++gWire.overflows;
        return ERR_OK;
    }
    // Wraps around the ring: with head 62 and count 3 the frame goes to slot 65 % 64 = 1.
    Wire::Frame& f = gWire.ring[(gWire.head + gWire.count) % Wire::kSlots];
    f.to = from == &gDevice ? &gPeer : &gDevice;
    f.len = static_cast<uint16_t>(pbuf_copy_partial(p, f.bytes, p->tot_len, 0));
    ++gWire.count;
    // Ethernet, IPv6 with UDP next, destination port 5353.
    if (from == &gDevice && f.len > 14 + 40 + 8 && f.bytes[12] == 0x86 && f.bytes[13] == 0xDD &&
        f.bytes[14 + 6] == 17 && f.bytes[14 + 40 + 2] == 0x14 && f.bytes[14 + 40 + 3] == 0xE9)
        gWire.mdnsFromDevice.emplace_back(f.bytes + 14 + 48, f.bytes + f.len);
    return ERR_OK;
}

// Moves one frame per hold of the core lock, so that other threads get a turn between frames.
int32_t WireBody(void*) {
    while (!gWire.stop.load()) {
        bool delivered = false;
        LOCK_TCPIP_CORE();
        if (gWire.count > 0) {
            Wire::Frame& f = gWire.ring[gWire.head];
            gWire.head = (gWire.head + 1) % Wire::kSlots;
            --gWire.count;
            // Taken from the pool, so a datagram waiting in an endpoint's queue shows in
            // PbufPoolUsed(). If the pool is empty the frame is lost without being counted in
            // overflows.
            pbuf* p = pbuf_alloc(PBUF_RAW, f.len, PBUF_POOL);
            if (p != nullptr) {
                // The slot is already released, so the bytes must be out of it before
                // ethernet_input: the stack may answer from inside that call, and WireOutput could
                // then reuse the slot.
                pbuf_take(p, f.bytes, f.len);
                // On success the stack owns the pbuf and frees it; on an error it is still ours.
                if (ethernet_input(p, f.to) != ERR_OK)
                    pbuf_free(p);
            }
            delivered = true;
        }
        UNLOCK_TCPIP_CORE();
        // Sleeps only when the ring was empty, and after the unlock, so the stack is not held up
        // meanwhile.
        if (!delivered)
            vesk_delay_ms(1);
    }
    return 0;
}

err_t NetifInit(netif* n) {
    n->name[0] = n == &gDevice ? 'W' : 'P';
    n->name[1] = 'L';
    // ethip6_output resolves the neighbour's MAC address, adds the Ethernet header and passes the
    // frame on to linkoutput.
    n->output_ip6 = ethip6_output;
    n->linkoutput = WireOutput;
    n->mtu = 1500;
    n->hwaddr_len = 6;
    // The last MAC byte is what sets the two interfaces apart; their link-local addresses and the
    // advertised host name 02005E10000A follow from the MAC.
    const uint8_t last = n == &gDevice ? 0x0A : 0x0B;
    const uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, last};
    memcpy(n->hwaddr, mac, 6);
    // The MLD flag lets the interface join multicast groups, which the mDNS group depends on.
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHERNET | NETIF_FLAG_MLD6;
    return ERR_OK;
}

// A bad literal is recorded as a test failure but does not stop the caller, which then gets an
// unusable address.
Inet::IPAddress Addr(const char* text) {
    Inet::IPAddress a;
    EXPECT_TRUE(Inet::IPAddress::FromString(text, a)) << text;
    return a;
}

// Link-local from the MAC, and a unique-local address; both preferred at once (no duplicate
// detection on a wire of two). The unique-local address ends as the link-local one does, so that
// both share one solicited-node group: the four MLD groups of the configuration are for one
// interface, and here two interfaces share them.
void AddAddresses(netif* n, const char* ula) {
    // This fills slot 0. For MAC 02:00:5E:10:00:0A the address ends in 10:000a, as does
    // fd00:a11::10:a, so the low 24 bits agree and both map to the group ff02::1:ff10:a.
    netif_create_ip6_linklocal_address(n, 1);
    netif_ip6_addr_set_state(n, 0, IP6_ADDR_PREFERRED);
    ip6_addr_t a;
    ASSERT_TRUE(ip6addr_aton(ula, &a));
    // Receives the slot lwIP chose. With slot 0 taken by the link-local address this is 1, the
    // number the tests pass to NetifAddress.
    s8_t index = -1;
    ASSERT_EQ(netif_add_ip6_address(n, &a, &index), ERR_OK);
    netif_ip6_addr_set_state(n, index, IP6_ADDR_PREFERRED);
}

Inet::IPAddress NetifAddress(netif* n, int index) {
    Inet::IPAddress a;
    // lwIP keeps the address words in network byte order, so the 16 bytes can be copied as they
    // stand.
    memcpy(a.bytes, netif_ip6_addr(n, index)->addr, 16);
    return a;
}

Inet::InterfaceId IndexOf(netif* n) {
    return netif_get_index(n);
}

// Takes the core lock itself, so call it without holding that lock. Needs lwIP's memp statistics
// to be enabled.
uint16_t PbufPoolUsed() {
    LOCK_TCPIP_CORE();
    const uint16_t used = lwip_stats.memp[MEMP_PBUF_POOL]->used;
    UNLOCK_TCPIP_CORE();
    return used;
}

bool WireIdle() {
    LOCK_TCPIP_CORE();
    const bool idle = gWire.count == 0;
    UNLOCK_TCPIP_CORE();
    return idle;
}

// lwIP, its interfaces and the wire, once for the process (lwIP cannot be started twice).
void StartStack() {
    static std::once_flag once;
    std::call_once(once, [] {
        firmware_env::start();
        firmware_env::run_in_task([] {
            // Kept: the releasing thread may still be inside the release when the waiter wakes.
            static VeskSemaphore* started = vesk_semaphore_alloc(1, 0);
            // The callback runs once the tcpip thread is initialised; interfaces may not be added
            // before that, hence the wait below.
            tcpip_init([](void* s) { vesk_semaphore_release(static_cast<VeskSemaphore*>(s)); },
                       started);
            ASSERT_EQ(vesk_semaphore_acquire(started, VeskWaitForever), VeskStatusOk);
            LOCK_TCPIP_CORE();
            // The wire calls ethernet_input directly under the core lock, so its frames do not
            // pass through tcpip_input.
            netif_add(&gDevice, nullptr, NetifInit, tcpip_input);
            netif_add(&gPeer, nullptr, NetifInit, tcpip_input);
            for (netif* n : {&gDevice, &gPeer}) {
                netif_set_up(n);
                netif_set_link_up(n);
            }
            AddAddresses(&gDevice, "fd00:a11::10:a");
            AddAddresses(&gPeer, "fd00:a11::10:b");
            UNLOCK_TCPIP_CORE();
            // Started after the lock is released. Frames the interfaces sent while being set up
            // wait in the ring until now.
            gWireThread = vesk_thread_alloc_ex("Wire", 16384, WireBody, nullptr);
            vesk_thread_start(gWireThread);
        });
        // Never freed, since the clock serves the whole process.
        System::Clock::Internal::SetSystemClock(new DeviceLayer::Posix::ClockImpl);
        Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
        ASSERT_EQ(DeviceLayer::PlatformManagerImpl::Instance().InitChipStack(), CHIP_NO_ERROR);
    });
}

DeviceLayer::Posix::EventLoop& Loop() {
    return DeviceLayer::PlatformManagerImpl::Instance().Loop();
}

// The Matter thread of these tests: the host event loop, run on a kernel task (lwIP is entered
// from kernel tasks only).
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    bool done = false;
    // Receive callbacks are delivered while this loop turns; between calls, datagrams pile up in
    // the endpoints' queues. Several tests depend on that pause.
    firmware_env::run_in_task([&] { done = Loop().RunUntil(pred, limit); });
    return done;
}

// A failed ASSERT inside fn leaves fn alone; the test body goes on after this call.
void InTask(const std::function<void()>& fn) {
    firmware_env::run_in_task(fn);
}

// Polls pred on a kernel task (it may take the core lock) for up to a generous limit.
bool Eventually(const std::function<bool()>& pred) {
    // Unlike RunUntil this does not turn the Matter loop, so pred can watch queues fill without
    // anything draining them.
    bool done = false;
    InTask([&] {
        // Unsigned subtraction keeps the elapsed time right across a tick wrap: from 0xFFFFFFF0 to
        // 0x10 is 0x20 ticks. pred is tried at least once.
        const uint32_t start = vesk_get_tick();
        while (!(done = pred()) && vesk_get_tick() - start < 20000)
            vesk_delay_ms(1);
    });
    return done;
}

struct Received {
    std::string payload;
    Inet::IPPacketInfo info;
    bool onStackThread = false;
};

// Listen is given this object's address, so an Endpoint must stay where it is while open.
struct Endpoint {
    Inet::UDPEndPointImplLwIP ep{DeviceLayer::PlatformManagerImpl::Instance()};
    std::vector<Received> received;
    bool echo = false;  // answer each datagram from within the receive callback

    static void OnMessage(Inet::UDPEndPoint* ep, System::PacketBufferHandle&& msg,
                          const Inet::IPPacketInfo& info) {
        // The pointer that Open passed to Listen.
        auto* self = static_cast<Endpoint*>(ep->mAppState);
        Received r;
        // Copied, because the message buffer goes away with the handle when the callback ends.
        r.payload.assign(reinterpret_cast<const char*>(msg->Start()), msg->DataLength());
        r.info = info;
        r.onStackThread = Loop().IsStackThread();
        // Stored before the echo is sent, so the datagram is on record even if the reply fails.
        self->received.push_back(r);
        if (self->echo) {
            // The reply names the arrival interface, since a link-local sender address means
            // nothing without its link.
            const std::string reply = "re:" + r.payload;
            EXPECT_EQ(
                ep->SendTo(info.srcAddress, info.srcPort, info.interface,
                           System::PacketBufferHandle::NewWithData(reply.data(), reply.size())),
                CHIP_NO_ERROR);
        }
    }

    void Open(uint16_t port) {
        InTask([&] {
            // With port 0 the stack picks a free port, which tests read back through
            // GetBoundPort().
            ASSERT_EQ(ep.Bind(port), CHIP_NO_ERROR);
            ASSERT_EQ(ep.Listen(OnMessage, this), CHIP_NO_ERROR);
        });
    }
    void Send(const Inet::IPAddress& to, uint16_t port, Inet::InterfaceId iface,
              const std::string& text) {
        InTask([&] {
            EXPECT_EQ(ep.SendTo(to, port, iface,
                                System::PacketBufferHandle::NewWithData(text.data(), text.size())),
                      CHIP_NO_ERROR);
        });
    }
    void Close() {
        InTask([&] { ep.Close(); });
    }
};

class LwipUdp : public testing::Test {
  protected:
    // The device listens on 5540 and echoes; the peer takes any free port and just records.
    void SetUp() override {
        StartStack();
        device.Open(5540);
        peer.Open(0);
        device.echo = true;
    }
    void TearDown() override {
        device.Close();
        peer.Close();
        // Nothing the tests sent is left in lwIP's buffers.
        EXPECT_TRUE(Eventually(WireIdle));
        // Checked after the wire is idle: a frame still in the ring would take a pool pbuf after
        // the count had already read zero.
        EXPECT_TRUE(Eventually([] { return PbufPoolUsed() == 0; }));
        // The counter is never reset, so one dropped frame also fails this check in the tests that
        // follow.
        InTask([] {
            LOCK_TCPIP_CORE();
            EXPECT_EQ(gWire.overflows, 0u);
            UNLOCK_TCPIP_CORE();
        });
    }
    Endpoint device;
    Endpoint peer;
};

TEST_F(LwipUdp, DatagramsCrossBothWaysOverLinkLocalAndUniqueLocal) {
    struct Case {
        int deviceAddr;  // netif address slot: 0 link-local, 1 unique-local
        bool namedInterface;
    };
    for (const Case c : {Case{0, true}, Case{1, true}}) {
        SCOPED_TRACE(c.deviceAddr);
        device.received.clear();
        peer.received.clear();
        const Inet::IPAddress to = NetifAddress(&gDevice, c.deviceAddr);
        // Source selection prefers an address of the destination's scope, so the same slot on the
        // peer is expected as the sender.
        const Inet::IPAddress from = NetifAddress(&gPeer, c.deviceAddr);
        peer.Send(to, 5540, IndexOf(&gPeer), "ping");
        // Waiting for the reply is enough: the device must have received the ping to echo it, so
        // its record can be read without a second wait.
        ASSERT_TRUE(RunUntil([&] { return peer.received.size() == 1; }));

        ASSERT_EQ(device.received.size(), 1u);
        const Received& in = device.received[0];
        EXPECT_EQ(in.payload, "ping");
        EXPECT_TRUE(in.onStackThread);
        EXPECT_EQ(in.info.srcAddress, from);
        EXPECT_EQ(in.info.destAddress, to);
        EXPECT_EQ(in.info.srcPort, peer.ep.GetBoundPort());
        EXPECT_EQ(in.info.destPort, 5540);
        // The ping left through the peer's interface but must be reported with the device's index,
        // the one it arrived on.
        EXPECT_EQ(in.info.interface, IndexOf(&gDevice));

        // The answer was sent from inside the receive callback, so that ran without the core
        // lock held.
        const Received& back = peer.received[0];
        EXPECT_EQ(back.payload, "re:ping");
        EXPECT_EQ(back.info.srcAddress, to);
        EXPECT_EQ(back.info.srcPort, 5540);
        EXPECT_EQ(back.info.interface, IndexOf(&gPeer));
    }
}

TEST_F(LwipUdp, UnreachableDestinationsAreErrorsNotCrashes) {
    InTask([&] {
        // SendTo takes over the handle it is given, so each call needs a new message.
        auto msg = [] { return System::PacketBufferHandle::NewWithData("x", 1); };
        // A link-local peer without its link.
        EXPECT_EQ(device.ep.SendTo(Addr("fe80::1"), 5540, Inet::kAnyInterface, msg()),
                  CHIP_ERROR_INVALID_ADDRESS);
        // An interface that does not exist.
        EXPECT_EQ(device.ep.SendTo(Addr("fd00:a11::10:b"), 5540, 77, msg()),
                  CHIP_ERROR_INVALID_ADDRESS);
        // No route off the link.
        EXPECT_EQ(device.ep.SendTo(Addr("2001:db8::1"), 5540, Inet::kAnyInterface, msg()),
                  CHIP_ERROR_INVALID_ADDRESS);
        // Twice on one port.
        Inet::UDPEndPointImplLwIP other(DeviceLayer::PlatformManagerImpl::Instance());
        // The fixture's device endpoint already holds 5540.
        EXPECT_EQ(other.Bind(5540), CHIP_ERROR_INVALID_ADDRESS);
    });
}

TEST_F(LwipUdp, ABurstBeyondTheQueueIsDroppedAndCountedAndEveryPbufComesBack) {
    device.echo = false;
    const Inet::IPAddress to = NetifAddress(&gDevice, 1);
    // Resolve the neighbours first, so that the burst is not held in the ND queue.
    peer.Send(to, 5540, IndexOf(&gPeer), "warm-up");
    ASSERT_TRUE(RunUntil([&] { return device.received.size() == 1; }));
    // Drops the warm-up, so that index i below lines up with payload i.
    device.received.clear();

    // The Matter thread is not running: the datagrams wait in the endpoint's queue.
    constexpr size_t kBurst = 20;
    // 20 frames fit the wire's 64 slots even if none is delivered meanwhile, so the loss counted
    // below is the endpoint's own.
    for (size_t i = 0; i < kBurst; ++i)
        peer.Send(to, 5540, IndexOf(&gPeer), std::to_string(i));
    // With a limit of 8, for example, 12 would be dropped. The burst must exceed the limit, or the
    // unsigned difference wraps.
    const uint32_t dropped = kBurst - Inet::UDPEndPointImplLwIP::kMaxPendingReceives;
    // The newest datagrams are the ones refused, so reaching this count also shows that the whole
    // burst has arrived.
    ASSERT_TRUE(Eventually([&] { return device.ep.DroppedCount() == dropped; }));
    InTask([] { EXPECT_GT(PbufPoolUsed(), 0u); });

    ASSERT_TRUE(RunUntil(
        [&] { return device.received.size() == Inet::UDPEndPointImplLwIP::kMaxPendingReceives; }));
    // The first ones, in order.
    for (size_t i = 0; i < device.received.size(); ++i)
        EXPECT_EQ(device.received[i].payload, std::to_string(i));
    EXPECT_TRUE(Eventually([] { return PbufPoolUsed() == 0; }));
}

TEST_F(LwipUdp, ClosingWithDatagramsPendingFreesThemAndTheScheduledWorkFindsNothing) {
    device.echo = false;
    const Inet::IPAddress to = NetifAddress(&gDevice, 1);
    peer.Send(to, 5540, IndexOf(&gPeer), "warm-up");
    ASSERT_TRUE(RunUntil([&] { return device.received.size() == 1; }));

    // Destroyed outright (not only closed) while its drain is queued for the Matter thread.
    auto* doomed = new Endpoint;
    doomed->Open(5600);
    for (int i = 0; i < 3; ++i)
        peer.Send(to, 5600, IndexOf(&gPeer), "late");
    // The wire thread delivers under the core lock and this count takes it too, so three pbufs in
    // use means that all three datagrams sit in the endpoint's queue.
    ASSERT_TRUE(Eventually([] { return PbufPoolUsed() == 3; }));
    InTask([&] {
        // No Close() first: the destructor itself must give back the queued pbufs. The count is
        // read in the same task, before the Matter loop has had a turn.
        delete doomed;
        EXPECT_EQ(PbufPoolUsed(), 0u);
    });
    // The queued drain runs now and must not touch the endpoint (ASan would see it).
    bool ran = false;
    // A marker queued behind the endpoint's drain. Since work runs in the order it was scheduled,
    // the drain has been through once ran is true.
    ASSERT_EQ(DeviceLayer::PlatformManagerImpl::Instance().ScheduleWork(
                  [](intptr_t r) { *reinterpret_cast<bool*>(r) = true; },
                  reinterpret_cast<intptr_t>(&ran)),
              CHIP_NO_ERROR);
    ASSERT_TRUE(RunUntil([&] { return ran; }));
}

// ---------------------------------------------------------------- DNS messages of the test

struct Record {
    std::string name;
    uint16_t type = 0;
    uint32_t ttl = 0;
    std::string target;  // PTR, SRV
    uint16_t port = 0;   // SRV
    // A set, because the order of TXT strings carries no meaning and the tests compare whole sets.
    std::set<std::string> txt;
    Inet::IPAddress aaaa;
};

// Decode puts the answer, authority and additional sections into one list, so tests can look up a
// record wherever the responder placed it.
struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Record> records;  // answers and additional records

    std::vector<Record> Find(const std::string& name, uint16_t type) const {
        std::vector<Record> out;
        for (const Record& r : records) {
            // DNS names compare without regard to case.
            if (r.type == type && strcasecmp(r.name.c_str(), name.c_str()) == 0)
                out.push_back(r);
        }
        return out;
    }
};

constexpr uint16_t kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;

// Writes length-prefixed labels: "_tcp.local" becomes 4 "_tcp" 5 "local" 0. A label must stay
// under 64 bytes, as the top two bits of the length mark a compression pointer.
void PutName(std::vector<uint8_t>& m, const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), dotted.begin() + static_cast<long>(start),
                 dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.push_back(0);
}

std::vector<uint8_t> Query(uint16_t id, const std::string& name, uint16_t type) {
    // Twelve header bytes: the id, zero flags for a standard query, one question and three empty
    // sections.
    std::vector<uint8_t> m = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    PutName(m, name);
    // The type, then class 1 (Internet).
    m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return m;
}

// Decodes a name with compression; false when malformed.
bool GetName(const std::vector<uint8_t>& m, size_t& off, std::string& out) {
    // pos follows the name wherever pointers lead, while off ends just behind the bytes the name
    // takes at its original place.
    size_t pos = off;
    bool jumped = false;
    out.clear();
    // Bounds labels and pointers together, so pointers that form a loop end in false.
    for (int guard = 0; guard < 64; ++guard) {
        if (pos >= m.size())
            return false;
        const uint8_t c = m[pos];
        if (c == 0) {
            if (!jumped)
                off = pos + 1;
            return true;
        }
        // Both top bits set mark a pointer with a 14-bit offset: C0 0C leads to 12, the first byte
        // after the header.
        if ((c & 0xC0) == 0xC0) {
            if (pos + 1 >= m.size())
                return false;
            // The first pointer ends the name at its original place; later jumps must not move
            // off.
            if (!jumped)
                off = pos + 2;
            jumped = true;
            pos = static_cast<size_t>((c & 0x3F) << 8 | m[pos + 1]);
            continue;
        }
        if (pos + 1 + c > m.size())
            return false;
        if (!out.empty())
            out += '.';
        out.append(reinterpret_cast<const char*>(&m[pos + 1]), c);
        pos += 1 + c;
    }
    return false;
}

std::optional<Message> Decode(const std::vector<uint8_t>& m) {
    // Does no bounds check of its own; the size tests around the calls have to come first.
    auto u16 = [&](size_t o) { return static_cast<uint16_t>(m[o] << 8 | m[o + 1]); };
    if (m.size() < 12)
        return std::nullopt;
    Message msg;
    msg.id = u16(0);
    msg.flags = u16(2);
    const size_t qd = u16(4);
    const size_t rr = u16(6) + u16(8) + u16(10);
    size_t off = 12;
    std::string name;
    for (size_t i = 0; i < qd; ++i) {
        // Each question is skipped: its name, then 4 bytes of type and class.
        if (!GetName(m, off, name) || off + 4 > m.size())
            return std::nullopt;
        off += 4;
    }
    for (size_t i = 0; i < rr; ++i) {
        Record r;
        if (!GetName(m, off, r.name) || off + 10 > m.size())
            return std::nullopt;
        // The fixed part takes 10 bytes: type at 0, class at 2 (not kept), TTL at 4 and data
        // length at 8.
        r.type = u16(off);
        r.ttl = static_cast<uint32_t>(u16(off + 4)) << 16 | u16(off + 6);
        const size_t len = u16(off + 8);
        off += 10;
        if (off + len > m.size())
            return std::nullopt;
        // Names in the data are read with a separate cursor, so off can step by the declared
        // length and the next record is found whatever the data holds.
        size_t rd = off;
        if (r.type == kPtr && !GetName(m, rd, r.target))
            return std::nullopt;
        // SRV data is priority, weight, port and target, two bytes each before the name: the port
        // is at 4, the target at 6.
        if (r.type == kSrv) {
            r.port = u16(off + 4);
            rd = off + 6;
            if (!GetName(m, rd, r.target))
                return std::nullopt;
        }
        if (r.type == kTxt) {
            // Strings follow one another, each behind its length byte: 4 "CM=1" is stepped over by
            // 5.
            for (size_t p = off; p < off + len; p += 1 + m[p])
                r.txt.emplace(reinterpret_cast<const char*>(&m[p + 1]), m[p]);
        }
        if (r.type == kAaaa && len == 16)
            memcpy(r.aaaa.bytes, &m[off], 16);
        off += len;
        msg.records.push_back(r);
    }
    return msg;
}

// ---------------------------------------------------------------- DNS-SD

constexpr uint64_t kInstance = 0x0123456789ABCDEFULL;
constexpr uint64_t kFabric = 0x87E1B004E235A130ULL;
constexpr uint64_t kNode = 0x8FC7772401CD0696ULL;
// The names are the hexadecimal digits of the constants above and must change with them.
const char* const kCommissionable = "0123456789ABCDEF._matterc._udp.local";
const char* const kOperational = "87E1B004E235A130-8FC7772401CD0696._matter._tcp.local";

Dnssd::CommissionAdvertisingParameters Commissionable() {
    // The expected records follow from these values: 3840 is 0xF00, whose top 4 of 12 bits give
    // the short discriminator 15 in _S15; 0xFFF1 and 0x8000 appear as 65521 and 32768.
    Dnssd::CommissionAdvertisingParameters c;
    c.longDiscriminator = 3840;
    c.vendorId = 0xFFF1;
    c.productId = 0x8000;
    c.deviceType = 0x0100;
    c.deviceName = "ORNEL Pad";
    c.commissioningMode = 1;
    c.sessionIdleIntervalMs = 500;
    c.sessionActiveIntervalMs = 300;
    c.pairingHint = 33;
    return c;
}

Dnssd::OperationalAdvertisingParameters Operational() {
    // No port is set here or in Commissionable(), yet the tests expect 5540 in the SRV records.
    Dnssd::OperationalAdvertisingParameters o;
    o.compressedFabricId = kFabric;
    o.nodeId = kNode;
    o.sessionIdleIntervalMs = 500;
    o.sessionActiveIntervalMs = 300;
    return o;
}

class LwipDnssd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        StartStack();
        // Done once for the suite, so the tests share one advertised set and must leave it as
        // found, except the last.
        InTask([] {
            ASSERT_EQ(advertiser.Init(&gDevice, kInstance), CHIP_NO_ERROR);
            ASSERT_EQ(advertiser.Advertise(Commissionable()), CHIP_NO_ERROR);
            ASSERT_EQ(advertiser.Advertise(Operational()), CHIP_NO_ERROR);
            ASSERT_EQ(advertiser.FinalizeServiceUpdate(), CHIP_NO_ERROR);
        });
    }
    static void TearDownTestSuite() {
        InTask([] { advertiser.Shutdown(); });
    }
    void SetUp() override { querier.Open(0); }
    void TearDown() override { querier.Close(); }

    // Asks the device (to the mDNS group, from an ordinary port: a legacy unicast query) until
    // an answer with the id comes or the limit passes; the responder stays silent while it
    // probes its names, which restarts whenever a service is added.
    std::optional<Message> Ask(const std::string& name, uint16_t type, int attempts = 60) {
        // Shared by all tests, so a late answer to an earlier question cannot match a new id.
        static uint16_t nextId = 0x4000;
        const uint16_t id = ++nextId;
        const std::vector<uint8_t> q = Query(id, name, type);
        const std::string text(q.begin(), q.end());
        // Each attempt waits up to 250 ms: the default 60 allow 15 seconds, while the 4 used where
        // silence is expected cost about one. Retries keep the id, so an answer to an earlier
        // attempt still counts.
        for (int i = 0; i < attempts; ++i) {
            querier.Send(Addr("ff02::fb"), 5353, IndexOf(&gPeer), text);
            std::optional<Message> answer;
            RunUntil(
                [&] {
                    for (const Received& r : querier.received) {
                        std::optional<Message> m =
                            Decode(std::vector<uint8_t>(r.payload.begin(), r.payload.end()));
                        if (m && m->id == id)
                            answer = m;
                    }
                    return answer.has_value();
                },
                250ms);
            if (answer)
                return answer;
        }
        return std::nullopt;
    }

    static Dnssd::AdvertiserLwIP advertiser;
    Endpoint querier;
};

// Constructed during static initialisation, before StartStack; Init binds it to the interface
// later.
Dnssd::AdvertiserLwIP LwipDnssd::advertiser;

TEST_F(LwipDnssd, BrowsingTheCommissionableServiceFindsTheInstanceItsRecordsAndAddresses) {
    std::optional<Message> m = Ask("_matterc._udp.local", kPtr);
    ASSERT_TRUE(m);
    // The top flag bit marks a response.
    EXPECT_EQ(m->flags & 0x8000, 0x8000);
    ASSERT_EQ(m->Find("_matterc._udp.local", kPtr).size(), 1u);
    EXPECT_EQ(m->Find("_matterc._udp.local", kPtr)[0].target, kCommissionable);

    // Follows the chain a real browser would: the PTR target names the instance, its SRV record
    // names the host, and the host name leads to the addresses.
    m = Ask(kCommissionable, kSrv);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Find(kCommissionable, kSrv).size(), 1u);
    const Record srv = m->Find(kCommissionable, kSrv)[0];
    EXPECT_EQ(srv.port, 5540);
    EXPECT_EQ(srv.target, std::string(advertiser.HostName()) + ".local");
    EXPECT_EQ(std::string(advertiser.HostName()), "02005E10000A");

    m = Ask(kCommissionable, kTxt);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Find(kCommissionable, kTxt).size(), 1u);
    EXPECT_EQ(m->Find(kCommissionable, kTxt)[0].txt,
              (std::set<std::string>{"D=3840", "VP=65521+32768", "CM=1", "DT=256", "DN=ORNEL Pad",
                                     "SII=500", "SAI=300", "PH=33"}));

    m = Ask(srv.target, kAaaa);
    ASSERT_TRUE(m);
    std::vector<Inet::IPAddress> addresses;
    for (const Record& r : m->Find(srv.target, kAaaa))
        addresses.push_back(r.aaaa);
    // Both of the device's addresses must be there, in any order.
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), NetifAddress(&gDevice, 0)),
              addresses.end());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), NetifAddress(&gDevice, 1)),
              addresses.end());
}

TEST_F(LwipDnssd, EverySubtypeAnswerLeadsToItsInstanceAndCarriesWhereItIs) {
    struct Case {
        const char* subtype;
        const char* instance;
    };
    for (const Case c : {Case{"_L3840._sub._matterc._udp.local", kCommissionable},
                         Case{"_S15._sub._matterc._udp.local", kCommissionable},
                         Case{"_V65521._sub._matterc._udp.local", kCommissionable},
                         Case{"_CM._sub._matterc._udp.local", kCommissionable},
                         Case{"_T256._sub._matterc._udp.local", kCommissionable},
                         Case{"_I87e1b004e235a130._sub._matter._tcp.local", kOperational}}) {
        SCOPED_TRACE(c.subtype);
        std::optional<Message> m = Ask(c.subtype, kPtr);
        ASSERT_TRUE(m);
        // A legacy querier gets its id and question back, and short-lived answers.
        const std::vector<Record> ptr = m->Find(c.subtype, kPtr);
        ASSERT_EQ(ptr.size(), 1u);
        EXPECT_EQ(ptr[0].target, c.instance);
        // Answers to legacy queries carry a TTL of at most 10 seconds, as such a querier will not
        // see later mDNS updates.
        EXPECT_EQ(ptr[0].ttl, 10u);
        // The same answer says where the instance is: no second query needed.
        const std::vector<Record> srv = m->Find(c.instance, kSrv);
        ASSERT_EQ(srv.size(), 1u);
        EXPECT_EQ(srv[0].port, 5540);
        EXPECT_EQ(m->Find(c.instance, kTxt).size(), 1u);
        std::vector<Inet::IPAddress> addresses;
        for (const Record& r : m->Find(srv[0].target, kAaaa))
            addresses.push_back(r.aaaa);
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), NetifAddress(&gDevice, 0)),
                  addresses.end());
    }
    // A subtype of a discriminator the device does not have goes unanswered.
    EXPECT_FALSE(Ask("_L1234._sub._matterc._udp.local", kPtr, 4));
}

TEST_F(LwipDnssd, TheOperationalServiceHasItsPortAndMrpKeys) {
    std::optional<Message> m = Ask(kOperational, kSrv);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Find(kOperational, kSrv).size(), 1u);
    EXPECT_EQ(m->Find(kOperational, kSrv)[0].port, 5540);
    m = Ask(kOperational, kTxt);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Find(kOperational, kTxt).size(), 1u);
    // The comparison is exact, so a commissioning key leaking into this service would fail here.
    EXPECT_EQ(m->Find(kOperational, kTxt)[0].txt, (std::set<std::string>{"SII=500", "SAI=300"}));
}

// Last in the suite: it changes the advertised set.
TEST_F(LwipDnssd, ZClosingTheWindowWithdrawsTheCommissionableServiceWithAGoodbye) {
    InTask([] {
        // Empties the capture before the withdrawal, so that what is found later was sent from
        // here on.
        LOCK_TCPIP_CORE();
        gWire.mdnsFromDevice.clear();
        UNLOCK_TCPIP_CORE();
        // Removes both services. The operational one is added again, so the commissionable one
        // alone stays withdrawn.
        ASSERT_EQ(advertiser.RemoveServices(), CHIP_NO_ERROR);
        ASSERT_EQ(advertiser.Advertise(Operational()), CHIP_NO_ERROR);
        ASSERT_EQ(advertiser.FinalizeServiceUpdate(), CHIP_NO_ERROR);
    });
    // The operational service is back (the responder has finished probing) ...
    ASSERT_TRUE(Ask("_matter._tcp.local", kPtr));
    // ... and the commissionable one is gone, subtypes included.
    EXPECT_FALSE(Ask("_matterc._udp.local", kPtr, 4));
    EXPECT_FALSE(Ask("_L3840._sub._matterc._udp.local", kPtr, 4));

    // Caches were told: PTR records with a TTL of 0, on the mDNS group.
    std::vector<Record> goodbyes;
    InTask([&] {
        LOCK_TCPIP_CORE();
        for (const auto& bytes : gWire.mdnsFromDevice) {
            // The capture also holds probes and ordinary announcements; the zero TTL and the
            // target pick out the goodbyes.
            std::optional<Message> m = Decode(bytes);
            if (m) {
                for (const Record& r : m->records) {
                    if (r.type == kPtr && r.ttl == 0 && r.target == kCommissionable)
                        goodbyes.push_back(r);
                }
            }
        }
        UNLOCK_TCPIP_CORE();
    });
    // A set, since a goodbye may be sent more than once. Six owners are expected: the service type
    // and its five subtypes.
    std::set<std::string> owners;
    for (const Record& r : goodbyes)
        owners.insert(r.name);
    EXPECT_EQ(owners, (std::set<std::string>{
                          "_matterc._udp.local", "_L3840._sub._matterc._udp.local",
                          "_S15._sub._matterc._udp.local", "_V65521._sub._matterc._udp.local",
                          "_CM._sub._matterc._udp.local", "_T256._sub._matterc._udp.local"}));
}

}  // namespace
