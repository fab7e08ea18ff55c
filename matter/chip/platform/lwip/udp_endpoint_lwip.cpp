/*
 * Receives and sends IPv6 UDP datagrams through lwIP, moving received ones from lwIP's thread to
 * the stack's thread. Bind creates the control block and Listen attaches a heap-allocated Receiver
 * to it. From then on OnRecv queues each accepted pbuf in the Receiver's ring, and one scheduled
 * Drain empties the ring, copying every datagram into a packet buffer for the message callback.
 * SendTo goes the other way, copying a packet buffer into a pbuf. Close detaches the Receiver,
 * which is deleted there or, while a drain is outstanding, by that drain.
 */
#include "chip/platform/lwip/udp_endpoint_lwip.h"

#include <new>

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

namespace chip::Inet {

namespace {

// Holds the core lock for one scope.
class CoreLock {
  public:
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// Copies the address bytes only; lwIP's zone is left behind, so OnRecv reports the interface
// separately.
void ToIPAddress(const ip_addr_t* from, IPAddress& to) {
    memcpy(to.bytes, ip_2_ip6(from)->addr, sizeof(to.bytes));
}

// ERR_RTE also comes from SendTo itself, when the interface index is unknown or a scoped
// destination names no interface. Codes not listed count as a blocked send.
CHIP_ERROR FromLwipError(err_t err) {
    switch (err) {
        case ERR_OK:
            return CHIP_NO_ERROR;
        case ERR_MEM:
        case ERR_BUF:
            return CHIP_ERROR_NO_MEMORY;
        case ERR_RTE:
        case ERR_VAL:
        case ERR_ARG:
            return CHIP_ERROR_INVALID_ADDRESS;
        default:
            return CHIP_ERROR_SENDING_BLOCKED;
    }
}

}  // namespace

// Shared by the endpoint, lwIP's receive callback and scheduled drain work; every field is
// guarded by the core lock. It outlives the endpoint while a drain is scheduled.
struct UDPEndPointImplLwIP::Receiver {
    struct Entry {
        pbuf* p;
        IPPacketInfo info;
    };

    UDPEndPointImplLwIP* endPoint;  // none once closed
    DeviceLayer::PlatformManager* platform;
    Entry ring[kMaxPendingReceives];
    // Index of the oldest entry. The next free one is (head + count) % kMaxPendingReceives: with
    // head 6 and count 3 that is 9 % 8 = 1.
    size_t head = 0;
    size_t count = 0;
    // True from a successful schedule until Drain finds the ring empty, so at most one drain is
    // outstanding. Close reads it to decide who deletes the receiver.
    bool drainScheduled = false;
    uint32_t dropped = 0;

    void FreePending() {
        for (; count > 0; --count, head = (head + 1) % kMaxPendingReceives)
            pbuf_free(ring[head].p);
    }

    // lwIP's thread, core lock held.
    static void OnRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
    // The stack's thread, core lock not held.
    static void Drain(intptr_t arg);
};

void UDPEndPointImplLwIP::Receiver::OnRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr,
                                           u16_t port) {
    // lwIP hands ownership of p to this callback, so every path must either free it or leave it in
    // the ring.
    auto* r = static_cast<Receiver*>(arg);
    if (p == nullptr)
        return;
    // Size is checked here, before queueing, so that a datagram no packet buffer could hold takes
    // up no ring entry.
    if (r->endPoint == nullptr || r->count == kMaxPendingReceives ||
        p->tot_len > System::PacketBuffer::kBlockSize) {
        ++r->dropped;
        pbuf_free(p);
        return;
    }
    Entry& e = r->ring[(r->head + r->count) % kMaxPendingReceives];
    e.p = p;
    // Ring entries are reused, so the info of an earlier datagram is cleared first.
    e.info = IPPacketInfo();
    ToIPAddress(addr, e.info.srcAddress);
    // lwIP keeps the current destination and input interface only while this callback runs, so
    // they must be saved now and not looked up in Drain.
    ToIPAddress(ip_current_dest_addr(), e.info.destAddress);
    e.info.srcPort = port;
    e.info.destPort = pcb->local_port;
    const netif* in = ip_current_input_netif();
    e.info.interface = in != nullptr ? netif_get_index(in) : kAnyInterface;
    ++r->count;
    if (r->drainScheduled)
        return;
    // The first datagram of a batch schedules the drain; a refused schedule drops it.
    if (r->platform->ScheduleWork(Drain, reinterpret_cast<intptr_t>(r)) != CHIP_NO_ERROR) {
        // With no drain scheduled the ring was empty before this datagram, so undoing the count
        // leaves it empty and the next datagram tries to schedule again.
        --r->count;
        ++r->dropped;
        pbuf_free(p);
        return;
    }
    // Setting the flag after the schedule is early enough: Drain may already have started, but it
    // must wait for the core lock held here before it can look at the flag.
    r->drainScheduled = true;
}

// Takes one datagram per pass, holding the core lock only to pop it. The callback runs unlocked
// because it may call SendTo or Close, which take the lock themselves.
void UDPEndPointImplLwIP::Receiver::Drain(intptr_t arg) {
    auto* r = reinterpret_cast<Receiver*>(arg);
    for (;;) {
        Entry e;
        UDPEndPointImplLwIP* endPoint;
        {
            CoreLock lock;
            endPoint = r->endPoint;
            if (endPoint == nullptr)
                break;  // closed: Close left the receiver to this work
            if (r->count == 0) {
                // Cleared under the same lock as the empty check, so a datagram arriving just
                // afterwards sees false and schedules a new drain.
                r->drainScheduled = false;
                return;
            }
            e = r->ring[r->head];
            r->head = (r->head + 1) % kMaxPendingReceives;
            --r->count;
        }
        // The datagram is ours alone now; pbuf_free is safe outside the core lock (lightweight
        // protection guards the reference count and the pools).
        System::PacketBufferHandle buf = System::PacketBufferHandle::New(e.p->tot_len, 0);
        if (!buf.IsNull()) {
            // A pbuf may be a chain of segments; this gathers them into the one contiguous buffer.
            buf->SetDataLength(pbuf_copy_partial(e.p, buf->Start(), e.p->tot_len, 0));
        }
        pbuf_free(e.p);
        if (buf.IsNull()) {
            CoreLock lock;
            ++r->dropped;
            continue;
        }
        if (endPoint->mOnMessage == nullptr)
            continue;
        // The callback may close (or even delete) the endpoint; the loop checks again.
        endPoint->mOnMessage(endPoint, std::move(buf), e.info);
    }
    // Reached only through the break, once the endpoint is closed. Close has already freed the
    // queued pbufs, and the lock was released on leaving its scope.
    delete r;
}

CHIP_ERROR UDPEndPointImplLwIP::Bind(uint16_t port, InterfaceId iface) {
    VerifyOrReturnError(mPcb == nullptr, CHIP_ERROR_INCORRECT_STATE);
    // lwIP's interface indexes are 8 bits wide. Without this check 257 would be cast to 1 and
    // select another interface.
    VerifyOrReturnError(iface <= 0xFF, CHIP_ERROR_INVALID_ARGUMENT);
    CoreLock lock;
    netif* bound = nullptr;
    if (iface != kAnyInterface) {
        bound = netif_get_by_index(static_cast<u8_t>(iface));
        VerifyOrReturnError(bound != nullptr, CHIP_ERROR_INVALID_ADDRESS);
    }
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
    VerifyOrReturnError(pcb != nullptr, CHIP_ERROR_NO_MEMORY);
    if (udp_bind(pcb, IP6_ADDR_ANY, port) != ERR_OK) {
        udp_remove(pcb);
        return CHIP_ERROR_INVALID_ADDRESS;
    }
    if (bound != nullptr)
        udp_bind_netif(pcb, bound);
    mPcb = pcb;
    // Read back from the control block because port 0 makes lwIP choose a free port.
    mPort = pcb->local_port;
    return CHIP_NO_ERROR;
}

CHIP_ERROR UDPEndPointImplLwIP::Listen(OnMessageReceivedFunct onMessage, void* appState) {
    VerifyOrReturnError(mPcb != nullptr && onMessage != nullptr && mReceiver == nullptr,
                        CHIP_ERROR_INCORRECT_STATE);
    auto* r = new (std::nothrow) Receiver;
    VerifyOrReturnError(r != nullptr, CHIP_ERROR_NO_MEMORY);
    r->endPoint = this;
    r->platform = &mPlatform;
    mOnMessage = onMessage;
    mAppState = appState;
    CoreLock lock;
    mReceiver = r;
    // Registered last, since OnRecv may run as soon as the core lock is released and needs the
    // receiver filled in.
    udp_recv(mPcb, Receiver::OnRecv, r);
    return CHIP_NO_ERROR;
}

CHIP_ERROR UDPEndPointImplLwIP::SendTo(const IPAddress& addr, uint16_t port, InterfaceId iface,
                                       System::PacketBufferHandle&& msg) {
    VerifyOrReturnError(mPcb != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(!msg.IsNull() && iface <= 0xFF, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(msg->DataLength() <= 0xFFFF, CHIP_ERROR_MESSAGE_TOO_LONG);
    // From here the message is consumed, whatever the result; the checks above leave it with the
    // caller.
    const System::PacketBufferHandle sent = std::move(msg);
    const auto len = static_cast<u16_t>(sent->DataLength());
    // PBUF_TRANSPORT reserves room for the headers in front of the payload. The copy is made
    // before the core lock is taken, which keeps the locked part short.
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, len, PBUF_RAM);
    VerifyOrReturnError(p != nullptr, CHIP_ERROR_NO_MEMORY);
    pbuf_take(p, sent->Start(), len);
    ip_addr_t dest;
    memset(&dest, 0, sizeof(dest));
    IP_SET_TYPE_VAL(dest, IPADDR_TYPE_V6);
    memcpy(ip_2_ip6(&dest)->addr, addr.bytes, sizeof(addr.bytes));
    err_t err;
    {
        CoreLock lock;
        if (iface != kAnyInterface) {
            netif* out = netif_get_by_index(static_cast<u8_t>(iface));
            if (out == nullptr) {
                err = ERR_RTE;
            } else {
                // Gives a scoped destination, such as a link-local one, the zone of the chosen
                // interface; an address without scope is left as it is.
                ip6_addr_assign_zone(ip_2_ip6(&dest), IP6_UNKNOWN, out);
                err = udp_sendto_if(mPcb, p, &dest, port, out);
            }
        } else if (ip6_addr_has_scope(ip_2_ip6(&dest), IP6_UNKNOWN)) {
            err = ERR_RTE;  // which link is not known
        } else {
            err = udp_sendto(mPcb, p, &dest, port);
        }
    }
    // lwIP's send functions do not take over the pbuf, so it is freed here on success and failure
    // alike.
    pbuf_free(p);
    return FromLwipError(err);
}

// May be called repeatedly, and from inside the message callback. In that case drainScheduled is
// still true, so the receiver is left to the running Drain, which finds endPoint null on its next
// pass and deletes it.
void UDPEndPointImplLwIP::Close() {
    if (mPcb == nullptr)
        return;
    Receiver* orphan = nullptr;
    {
        CoreLock lock;
        // Once the control block is removed under the core lock, lwIP can no longer call OnRecv
        // with this receiver.
        udp_remove(mPcb);
        mPcb = nullptr;
        if (mReceiver != nullptr) {
            mReceiver->FreePending();
            mReceiver->endPoint = nullptr;
            if (!mReceiver->drainScheduled)
                orphan = mReceiver;
            mReceiver = nullptr;
        }
    }
    delete orphan;
    mOnMessage = nullptr;
    mPort = 0;
}

// The count lives in the receiver, so it reads 0 before Listen and again after Close.
uint32_t UDPEndPointImplLwIP::DroppedCount() const {
    if (mReceiver == nullptr)
        return 0;
    CoreLock lock;
    return mReceiver->dropped;
}

}  // namespace chip::Inet
