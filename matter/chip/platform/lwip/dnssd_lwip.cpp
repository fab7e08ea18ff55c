/*
 * Advertises the device's DNS-SD services through lwIP's mDNS responder and answers subtype
 * queries itself. Init starts the responder once and puts a hook in front of its socket's receive
 * callback; the hook answers subtype questions from the advertiser's slots, then passes each
 * packet on. Services are updated in rounds: RemoveServices marks the current ones stale,
 * Advertise renews or adds records, and FinalizeServiceUpdate withdraws what is still stale and
 * announces the rest. The slots and the globals here are shared with lwIP's thread, so they are
 * used under the core lock.
 */
#include "chip/platform/lwip/dnssd_lwip.h"

#include <cstdio>
#include <cstring>

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"
#include "chip/dnssd/mdns_responder.h"
#include "chip/dnssd/mdns_wire.h"
#include "lwip/apps/mdns.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/dns.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

namespace chip::Dnssd {

using namespace Mdns;

namespace {

// Questions are read from the first bytes of a query; answers, with their additional records,
// are built here. Only lwIP's thread touches them, under the core lock.
uint8_t gQuery[512];
uint8_t gReply[Responder::kMaxMessage];

// Holds lwIP's core lock for a scope, so early returns release it too. Copying is disabled because
// a copy would unlock a second time.
class CoreLock {
  public:
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// The one active advertiser, or null; while it is null the hook only forwards packets.
AdvertiserLwIP* gAdvertiser = nullptr;
// Stays true after Shutdown, because the responder and the hook remain installed. Hooking again
// would save OnMdnsPacket as its own successor and make it call itself without end.
bool gResponderStarted = false;
udp_pcb* gMdnsPcb = nullptr;
udp_recv_fn gMdnsRecv = nullptr;
void* gMdnsRecvArg = nullptr;

void SendReply(pbuf* reply, const ip_addr_t* to, uint16_t port, netif* out) {
    if (udp_sendto_if(gMdnsPcb, reply, to, port, out) != ERR_OK)
        ChipLogError(Discovery, "mDNS subtype answer not sent");
}

// Copies the first len bytes of gReply into a new pbuf, so the buffer can be reused on return. If
// no pbuf can be allocated, the message is dropped. udp_sendto_if does not take ownership, so the
// pbuf is freed here whether or not sending worked.
void SendMessage(size_t len, const ip_addr_t* to, uint16_t port, netif* out) {
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(len), PBUF_RAM);
    if (p == nullptr)
        return;
    pbuf_take(p, gReply, static_cast<u16_t>(len));
    SendReply(p, to, port, out);
    pbuf_free(p);
}

// Builds ff02::fb, the link-local IPv6 multicast group of mDNS. The memset also clears fields that
// the macros may leave unset.
ip_addr_t MdnsGroup() {
    ip_addr_t group;
    memset(&group, 0, sizeof(group));
    IP_SET_TYPE_VAL(group, IPADDR_TYPE_V6);
    IP6_ADDR(ip_2_ip6(&group), PP_HTONL(0xFF020000UL), 0, 0, PP_HTONL(0xFBUL));
    return group;
}

// TXT entries of one service, when lwIP builds a TXT answer or an announcement.
void AddTxtItems(mdns_service* service, void* userdata) {
    // Points at the record inside an advertiser slot, which must therefore stay in place for as
    // long as lwIP holds the service.
    const auto* r = static_cast<const ServiceRecord*>(userdata);
    for (size_t i = 0; i < r->txtCount; ++i) {
        if (mdns_resp_add_service_txtitem(service, r->txt[i],
                                          static_cast<u8_t>(strlen(r->txt[i]))) != ERR_OK)
            ChipLogError(Discovery, "TXT entry %s does not fit", r->txt[i]);
    }
}

}  // namespace

// The receive hook of the responder's socket (lwIP's thread, core lock held).
struct AdvertiserLwIPAccess {
    // Subtype questions are handled first because the packet no longer belongs to this code once
    // gMdnsRecv has been called.
    static void OnMdnsPacket(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
        if (p != nullptr && gAdvertiser != nullptr &&
            ip_current_input_netif() == gAdvertiser->mNetif)
            AnswerSubtypeQueries(*gAdvertiser, p, addr, port);
        // The responder answers the rest and frees the packet.
        gMdnsRecv(arg, pcb, p, addr, port);
    }

    static void AnswerSubtypeQueries(AdvertiserLwIP& a, pbuf* p, const ip_addr_t* addr,
                                     u16_t port) {
        // Gathers a possibly chained packet into one flat buffer; len is the number of bytes
        // really copied, at most 512.
        const size_t len = pbuf_copy_partial(p, gQuery, sizeof(gQuery), 0);
        static_assert(AdvertiserLwIP::kMaxServices <= Responder::kMaxServices);
        const ServiceRecord* services[AdvertiserLwIP::kMaxServices];
        size_t count = 0;
        for (const AdvertiserLwIP::Slot& slot : a.mSlots) {
            // Stale services are still answered for until FinalizeServiceUpdate withdraws them.
            if (slot.lwipSlot >= 0)
                services[count++] = &slot.record;
        }
        uint8_t addresses[LWIP_IPV6_NUM_ADDRESSES][16];
        Responder::Addresses here;
        here.v6 = addresses;
        for (s8_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
            // Only valid addresses are offered, packed from index 0. lwIP keeps them in network
            // byte order, so the 16 bytes are copied as they are.
            if (ip6_addr_isvalid(netif_ip6_addr_state(a.mNetif, i)))
                memcpy(addresses[here.count++], netif_ip6_addr(a.mNetif, i)->addr, 16);
        }
        bool unicast = false;
        const size_t n =
            AnswerQuery(a.mHostName, Services(services, count), Questions::kSubtypesOnly, gQuery,
                        len, port, here, gReply, sizeof(gReply), unicast);
        if (n == 0)
            return;
        // A query sent to our own address is answered to the querier alone.
        unicast = unicast || !ip_addr_cmp_zoneless(ip_current_dest_addr(), &kGroup());
        const ip_addr_t group = kGroup();
        // A unicast answer goes back to the querier's own address and port, any other to the group
        // on the mDNS port.
        if (unicast)
            SendMessage(n, addr, port, a.mNetif);
        else
            SendMessage(n, &group, kPort, a.mNetif);
    }

    // Tells caches that a withdrawn service is gone: its PTR records with a TTL of 0.
    static void SendGoodbye(AdvertiserLwIP& a, const ServiceRecord& r) {
        char domain[80];
        ServiceDomain(r, domain, sizeof(domain));
        // Leaves room for the header, which is written last, once the number of answers is known.
        size_t out = SIZEOF_DNS_HDR;
        size_t domainAt = 0;
        uint16_t answers = 0;
        if (!WritePtr(gReply, sizeof(gReply), out, "", domain, domainAt, r, 0))
            return;
        ++answers;
        // One record for each subtype follows the one for the service type, so a service with two
        // subtypes sends three answers. If one does not fit, nothing is sent.
        for (size_t s = 0; s < r.subtypeCount; ++s) {
            char owner[40];
            snprintf(owner, sizeof(owner), "%s._sub", r.subtypes[s]);
            if (!WritePtr(gReply, sizeof(gReply), out, owner, domain, domainAt, r, 0))
                return;
            ++answers;
        }
        // Clears the ID and all counts; then the flags go in at offset 2 and the answer count at
        // offset 6. The message is built in gReply, so the caller must hold the core lock.
        memset(gReply, 0, SIZEOF_DNS_HDR);
        Put16(gReply + 2, kFlagsResponse);
        Put16(gReply + 6, answers);
        const ip_addr_t group = kGroup();
        SendMessage(out, &group, kPort, a.mNetif);
    }

    static const ip_addr_t& kGroup() {
        static const ip_addr_t group = MdnsGroup();
        return group;
    }
};

// Draws a random 64-bit instance name for commissionable advertising, then continues in the other
// Init.
CHIP_ERROR AdvertiserLwIP::Init(netif* nif) {
    uint64_t name = 0;
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&name), sizeof(name)));
    return Init(nif, name);
}

CHIP_ERROR AdvertiserLwIP::Init(netif* nif, uint64_t commissionableInstanceName) {
    VerifyOrReturnError(nif != nullptr && mNetif == nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    CoreLock lock;
    VerifyOrReturnError(gAdvertiser == nullptr, CHIP_ERROR_INCORRECT_STATE);
    // The host name below is built from exactly six hardware address bytes.
    VerifyOrReturnError(netif_is_up(nif) && nif->hwaddr_len == 6, CHIP_ERROR_INCORRECT_STATE);
    if (!gResponderStarted) {
        mdns_resp_init();
        // The responder's own socket: the one bound to the mDNS port.
        for (udp_pcb* pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
            if (pcb->local_port == kPort)
                gMdnsPcb = pcb;
        }
        VerifyOrReturnError(gMdnsPcb != nullptr, CHIP_ERROR_INTERNAL);
        // The original callback and its argument are saved before udp_recv replaces them, since
        // OnMdnsPacket has to call on to the responder.
        gMdnsRecv = gMdnsPcb->recv;
        gMdnsRecvArg = gMdnsPcb->recv_arg;
        udp_recv(gMdnsPcb, AdvertiserLwIPAccess::OnMdnsPacket, gMdnsRecvArg);
        gResponderStarted = true;
    }
    // Twelve hex digits: an address starting 02:1A gives a name starting "021A".
    snprintf(mHostName, sizeof(mHostName), "%02X%02X%02X%02X%02X%02X", nif->hwaddr[0],
             nif->hwaddr[1], nif->hwaddr[2], nif->hwaddr[3], nif->hwaddr[4], nif->hwaddr[5]);
    VerifyOrReturnError(mdns_resp_add_netif(nif, mHostName, kRecordTtl) == ERR_OK,
                        CHIP_ERROR_NO_MEMORY);
    // The members are set only after lwIP has accepted the interface, so a failed Init does not
    // leave the advertiser marked as running.
    mNetif = nif;
    mCommissionableName = commissionableInstanceName;
    gAdvertiser = this;
    return CHIP_NO_ERROR;
}

// Does nothing before a successful Init. The services are withdrawn first, while mNetif is still
// set, and the lock is taken only afterwards because both calls take it themselves.
void AdvertiserLwIP::Shutdown() {
    if (mNetif == nullptr)
        return;
    (void)RemoveServices();
    (void)FinalizeServiceUpdate();
    CoreLock lock;
    mdns_resp_remove_netif(mNetif);
    mNetif = nullptr;
    gAdvertiser = nullptr;
}

CHIP_ERROR AdvertiserLwIP::RemoveServices() {
    VerifyOrReturnError(mNetif != nullptr, CHIP_ERROR_INCORRECT_STATE);
    CoreLock lock;
    // Only marks slots in use; nothing leaves the network yet. Empty slots are never stale, so
    // FinalizeServiceUpdate does not hand lwIP a negative slot number.
    for (Slot& slot : mSlots)
        slot.stale = slot.lwipSlot >= 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR AdvertiserLwIP::Advertise(const CommissionAdvertisingParameters& params) {
    ServiceRecord record;
    ReturnErrorOnFailure(MakeCommissionableRecord(params, mCommissionableName, record));
    return Publish(record);
}

CHIP_ERROR AdvertiserLwIP::Advertise(const OperationalAdvertisingParameters& params) {
    ServiceRecord record;
    ReturnErrorOnFailure(MakeOperationalRecord(params, record));
    return Publish(record);
}

// Renews a service with the same instance and type, or registers a new one in a free slot. The
// record is copied into the slot, so the caller's may be a local.
CHIP_ERROR AdvertiserLwIP::Publish(const ServiceRecord& record) {
    VerifyOrReturnError(mNetif != nullptr, CHIP_ERROR_INCORRECT_STATE);
    CoreLock lock;
    Slot* free = nullptr;
    for (Slot& slot : mSlots) {
        if (slot.lwipSlot >= 0 && strcmp(slot.record.instance, record.instance) == 0 &&
            strcmp(slot.record.type, record.type) == 0) {
            // Same instance again: its records are replaced in place, and its name, already
            // probed, stays.
            slot.record = record;
            // Saves the service from the removal that FinalizeServiceUpdate would otherwise carry
            // out.
            slot.stale = false;
            return CHIP_NO_ERROR;
        }
        // The first free slot is only remembered, as a later slot may still hold the same service.
        if (slot.lwipSlot < 0 && free == nullptr)
            free = &slot;
    }
    VerifyOrReturnError(free != nullptr, CHIP_ERROR_NO_MEMORY);
    // Copied before registering, because lwIP is given pointers into the slot's record and not the
    // caller's.
    free->record = record;
    const s8_t lwipSlot =
        mdns_resp_add_service(mNetif, free->record.instance, free->record.type,
                              strcmp(record.proto, "_udp") == 0 ? DNSSD_PROTO_UDP : DNSSD_PROTO_TCP,
                              record.port, kRecordTtl, AddTxtItems, &free->record);
    VerifyOrReturnError(lwipSlot >= 0, CHIP_ERROR_NO_MEMORY);
    // Set only on success, so a refused service leaves the slot free.
    free->lwipSlot = lwipSlot;
    return CHIP_NO_ERROR;
}

// Ends an update round. If A and B were marked stale and only A was advertised again, B is deleted
// and its goodbye sent, while A stays registered.
CHIP_ERROR AdvertiserLwIP::FinalizeServiceUpdate() {
    VerifyOrReturnError(mNetif != nullptr, CHIP_ERROR_INCORRECT_STATE);
    CoreLock lock;
    for (Slot& slot : mSlots) {
        if (!slot.stale)
            continue;
        mdns_resp_del_service(mNetif, slot.lwipSlot);
        // The slot keeps its own copy of the record, so the goodbye can still be built after lwIP
        // has dropped the service.
        AdvertiserLwIPAccess::SendGoodbye(*this, slot.record);
        slot.lwipSlot = -1;
        slot.stale = false;
    }
    // One announcement after the loop covers all the services that remain.
    mdns_resp_announce(mNetif);
    return CHIP_NO_ERROR;
}

}  // namespace chip::Dnssd
