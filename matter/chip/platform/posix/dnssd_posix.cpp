/*
 * Answers mDNS queries and announces services over one IPv6 UDP socket. The stack thread changes
 * the set in a cycle: RemoveServices marks all services stale, Advertise takes back or updates the
 * ones still wanted, and FinalizeServiceUpdate queues goodbyes and announcements. The thread in
 * Run sends that queue, answers queries and joins interfaces that appear later. mMutex guards the
 * records and queues they share, and a pipe wakes the thread from poll when there is new work.
 */
#include "chip/platform/posix/dnssd_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"
#include "chip/dnssd/mdns_wire.h"

namespace chip::Dnssd {

namespace {

// Counts the first send, so a new service is queued with two repeats left.
constexpr uint8_t kAnnouncements = 3;
constexpr uint64_t kAnnounceIntervalMs = 1000;
// New interfaces (a veth that comes up later) are joined within this time.
constexpr int kRejoinIntervalMs = 2000;
constexpr size_t kMaxAddresses = 8;

// The monotonic clock keeps due times steady when the wall clock is set. For example, 5 s and
// 250000000 ns give 5250.
uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The link-local mDNS group. The address alone does not name a link, so each join and send also
// carries an interface index.
in6_addr Group() {
    in6_addr group = {};
    inet_pton(AF_INET6, "ff02::fb", &group);
    return group;
}

bool Usable(const ifaddrs* a) {
    return a->ifa_name != nullptr && (a->ifa_flags & IFF_UP) != 0 &&
           (a->ifa_flags & IFF_MULTICAST) != 0 && (a->ifa_flags & IFF_LOOPBACK) == 0;
}

std::vector<unsigned> UsableInterfaces() {
    std::vector<unsigned> out;
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        return out;
    for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
        if (!Usable(a))
            continue;
        const unsigned index = if_nametoindex(a->ifa_name);
        // An interface has one entry per address, so its index can come up repeatedly. Index 0
        // means the name could not be resolved, as when the interface has just gone.
        if (index != 0 && std::find(out.begin(), out.end(), index) == out.end())
            out.push_back(index);
    }
    freeifaddrs(addrs);
    return out;
}

// The IPv6 addresses of one interface: what a querier on that link can reach us at.
size_t AddressesOf(unsigned index, uint8_t (&out)[kMaxAddresses][16]) {
    size_t n = 0;
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        return 0;
    for (const ifaddrs* a = addrs; a != nullptr && n < kMaxAddresses; a = a->ifa_next) {
        if (!Usable(a) || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 ||
            if_nametoindex(a->ifa_name) != index)
            continue;
        memcpy(out[n++], &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    }
    freeifaddrs(addrs);
    return n;
}

// The host name: the first hardware address of six bytes, in hex; random without one.
void MakeHostName(char (&out)[17]) {
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) == 0) {
        for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
            if (!Usable(a) || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET)
                continue;
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (ll->sll_halen != 6)
                continue;
            // Six bytes give 12 digits, and the random fallback below gives 16, which with the
            // terminator fills the 17 bytes exactly.
            snprintf(out, sizeof(out), "%02X%02X%02X%02X%02X%02X", ll->sll_addr[0], ll->sll_addr[1],
                     ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
            freeifaddrs(addrs);
            return;
        }
        freeifaddrs(addrs);
    }
    uint64_t random = 0;
    (void)Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&random), sizeof(random));
    snprintf(out, sizeof(out), "%016llX", static_cast<unsigned long long>(random));
}

// Compares everything but the instance and type, which Publish has matched already. Order counts:
// the same TXT entries in another order are a change.
bool SameContent(const ServiceRecord& a, const ServiceRecord& b) {
    if (a.port != b.port || a.subtypeCount != b.subtypeCount || a.txtCount != b.txtCount)
        return false;
    for (size_t i = 0; i < a.subtypeCount; ++i) {
        if (strcmp(a.subtypes[i], b.subtypes[i]) != 0)
            return false;
    }
    for (size_t i = 0; i < a.txtCount; ++i) {
        if (strcmp(a.txt[i], b.txt[i]) != 0)
            return false;
    }
    return true;
}

void SendTo(int fd, const uint8_t* msg, size_t len, const in6_addr& to, uint16_t port,
            unsigned index) {
    sockaddr_in6 dest = {};
    dest.sin6_family = AF_INET6;
    dest.sin6_addr = to;
    dest.sin6_port = htons(port);
    // A link-local destination is ambiguous without the scope, and for the group it selects the
    // link the message leaves on.
    dest.sin6_scope_id = index;
    if (sendto(fd, msg, len, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest)) < 0)
        ChipLogDetail(Discovery, "mDNS send on interface %u failed", index);
}

}  // namespace

CHIP_ERROR AdvertiserPosix::Init() {
    uint64_t name = 0;
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&name), sizeof(name)));
    return Init(name);
}

CHIP_ERROR AdvertiserPosix::Init(uint64_t commissionableInstanceName) {
    // A non-negative mSocket marks a started advertiser, so a second Init needs a Shutdown first.
    VerifyOrReturnError(mSocket < 0, CHIP_ERROR_INCORRECT_STATE);
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    VerifyOrReturnError(fd >= 0, CHIP_ERROR_INTERNAL);
    const int one = 1;
    const int hops = 255;
    sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(Mdns::kPort);
    // The reuse options must come before bind, or the port could not be shared with another
    // responder. IPV6_RECVPKTINFO lets Receive see which interface a query came in on. The pipe is
    // created last, so on any failure the socket alone has to be closed.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one)) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
        pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ChipLogError(Discovery, "mDNS socket: %s", strerror(errno));
        close(fd);
        return CHIP_ERROR_INTERNAL;
    }
    char host[17];
    MakeHostName(host);
    mResponder.SetHostName(host);
    mCommissionableName = commissionableInstanceName;
    // Set only once nothing can fail any more, because the other calls take it as proof of a
    // started advertiser.
    mSocket = fd;
    // Runs without the mutex, which is fine only because the thread does not exist yet.
    JoinNewInterfaces();
    // Must precede the thread, since Run returns as soon as it finds this false.
    mRunning = true;
    mThread = std::thread([this] { Run(); });
    ChipLogProgress(Discovery, "mDNS responder for host %s.local", host);
    return CHIP_NO_ERROR;
}

void AdvertiserPosix::Shutdown() {
    if (mSocket < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Goodbyes still queued go now, with one for every service still published.
        for (const Pending& p : mPending) {
            if (p.ttl == 0)
                SendOnEveryInterface(p.record, 0);
        }
        // Services withdrawn but not yet finalized are still held by the responder, so this loop
        // covers them too.
        for (size_t i = 0; i < mResponder.ServiceCount(); ++i)
            SendOnEveryInterface(mResponder.Service(i), 0);
        mRunning = false;
    }
    Wake();
    // The mutex is released before the join, because Run needs it to see mRunning and return. The
    // descriptors are closed after the join, while no thread can be polling them.
    mThread.join();
    close(mSocket);
    close(mWake[0]);
    close(mWake[1]);
    mSocket = -1;
    mWake[0] = mWake[1] = -1;
    // Clears the records and queues so that a later Init starts empty.
    mResponder = Mdns::Responder();
    mStale.clear();
    mUpdated.clear();
    mPending.clear();
    mJoined.clear();
}

// Sends nothing and leaves the responder's records in place, so queries are still answered during
// an update. It copies all current services to mStale, from which Publish takes back those
// advertised again.
CHIP_ERROR AdvertiserPosix::RemoveServices() {
    VerifyOrReturnError(mSocket >= 0, CHIP_ERROR_INCORRECT_STATE);
    std::lock_guard<std::mutex> lock(mMutex);
    mStale.clear();
    mUpdated.clear();
    for (size_t i = 0; i < mResponder.ServiceCount(); ++i)
        mStale.push_back(mResponder.Service(i));
    return CHIP_NO_ERROR;
}

CHIP_ERROR AdvertiserPosix::Advertise(const CommissionAdvertisingParameters& params) {
    ServiceRecord record;
    ReturnErrorOnFailure(MakeCommissionableRecord(params, mCommissionableName, record));
    return Publish(record);
}

CHIP_ERROR AdvertiserPosix::Advertise(const OperationalAdvertisingParameters& params) {
    ServiceRecord record;
    ReturnErrorOnFailure(MakeOperationalRecord(params, record));
    return Publish(record);
}

CHIP_ERROR AdvertiserPosix::Publish(const ServiceRecord& record) {
    VerifyOrReturnError(mSocket >= 0, CHIP_ERROR_INCORRECT_STATE);
    std::lock_guard<std::mutex> lock(mMutex);
    // Instance and type together identify a service; a difference in anything else makes it an
    // update of the same one.
    const auto same = [&](const ServiceRecord& r) {
        return strcmp(r.instance, record.instance) == 0 && strcmp(r.type, record.type) == 0;
    };
    // Done before the comparison below, so that an unchanged service is also spared its goodbye.
    mStale.erase(std::remove_if(mStale.begin(), mStale.end(), same), mStale.end());
    // Unchanged records stay as they are: nothing to announce again.
    for (size_t i = 0; i < mResponder.ServiceCount(); ++i) {
        if (same(mResponder.Service(i)) && SameContent(mResponder.Service(i), record))
            return CHIP_NO_ERROR;
    }
    // Only a record the responder accepted goes on to mUpdated and is announced.
    VerifyOrReturnError(mResponder.Put(record), CHIP_ERROR_NO_MEMORY);
    mUpdated.push_back(record);
    return CHIP_NO_ERROR;
}

CHIP_ERROR AdvertiserPosix::FinalizeServiceUpdate() {
    VerifyOrReturnError(mSocket >= 0, CHIP_ERROR_INCORRECT_STATE);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const uint64_t now = NowMs();
        for (const ServiceRecord& r : mStale) {
            mResponder.Remove(r);
            // A goodbye has TTL 0, is due at once and is not repeated.
            mPending.push_back({r, 0, now, 0});
        }
        for (const ServiceRecord& r : mUpdated)
            mPending.push_back({r, kRecordTtl, now, kAnnouncements - 1});
        mStale.clear();
        mUpdated.clear();
    }
    // Without this the thread could sleep up to kRejoinIntervalMs before it looked at the queue.
    // The lock is already released, so the thread need not wait for it on waking.
    Wake();
    return CHIP_NO_ERROR;
}

// The pipe does not block, and a write that fails because it is full loses nothing: the unread
// bytes already wake the poll.
void AdvertiserPosix::Wake() {
    const char byte = 1;
    (void)!write(mWake[1], &byte, 1);
}

// Needs the mutex once the thread runs. An index is recorded only after a successful join, so a
// failed one is tried again on the next pass.
void AdvertiserPosix::JoinNewInterfaces() {
    for (const unsigned index : UsableInterfaces()) {
        if (std::find(mJoined.begin(), mJoined.end(), index) != mJoined.end())
            continue;
        ipv6_mreq join = {};
        join.ipv6mr_multiaddr = Group();
        join.ipv6mr_interface = index;
        if (setsockopt(mSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof(join)) == 0)
            mJoined.push_back(index);
    }
}

// Call with the mutex held once the thread runs. The message is built anew for each interface,
// because it carries only the addresses valid on that link.
void AdvertiserPosix::SendOnEveryInterface(const ServiceRecord& record, uint32_t ttl) {
    uint8_t message[Mdns::Responder::kMaxMessage];
    for (const unsigned index : mJoined) {
        uint8_t addresses[kMaxAddresses][16];
        Mdns::Responder::Addresses here;
        here.v6 = addresses;
        here.count = AddressesOf(index, addresses);
        const size_t len = mResponder.Announce(record, here, ttl, message, sizeof(message));
        if (len != 0)
            SendTo(mSocket, message, len, Group(), Mdns::kPort, index);
    }
}

// Sends what is due and requeues what has repeats left. An announcement queued at 0 ms with two
// repeats goes out at about 0, 1000 and 2000 ms and is then erased.
void AdvertiserPosix::SendDue(uint64_t nowMs) {
    for (size_t i = 0; i < mPending.size();) {
        Pending& p = mPending[i];
        if (p.dueMs > nowMs) {
            ++i;
            continue;
        }
        SendOnEveryInterface(p.record, p.ttl);
        if (p.repeatsLeft == 0) {
            // The erase moves the next entry into position i, so the index stays and p must not be
            // used again.
            mPending.erase(mPending.begin() + static_cast<long>(i));
            continue;
        }
        --p.repeatsLeft;
        // Counted from this pass rather than the old due time, so a delayed thread does not send
        // the repeats in a burst.
        p.dueMs = nowMs + kAnnounceIntervalMs;
        ++i;
    }
}

// Handles one datagram per call; if more are waiting, the next poll returns at once.
void AdvertiserPosix::Receive() {
    uint8_t query[9000];
    uint8_t control[256];
    sockaddr_in6 from = {};
    iovec iov = {query, sizeof(query)};
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // The caller holds the mutex, so a blocking read here would also stall the stack thread.
    const ssize_t len = recvmsg(mSocket, &msg, MSG_DONTWAIT);
    if (len <= 0)
        return;
    // Only a fallback, since the kernel sets the scope for link-local senders; the packet info
    // below names the arrival interface for the others too.
    unsigned index = from.sin6_scope_id;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            // Copied out because the control data need not be aligned for in6_pktinfo.
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            index = info.ipi6_ifindex;
        }
    }
    if (std::find(mJoined.begin(), mJoined.end(), index) == mJoined.end())
        return;  // loopback, or an interface we do not serve
    uint8_t addresses[kMaxAddresses][16];
    Mdns::Responder::Addresses here;
    here.v6 = addresses;
    here.count = AddressesOf(index, addresses);
    uint8_t answer[Mdns::Responder::kMaxMessage];
    bool unicast = false;
    const size_t n = mResponder.Answer(query, static_cast<size_t>(len), ntohs(from.sin6_port), here,
                                       answer, sizeof(answer), unicast);
    if (n == 0)
        return;
    // A unicast answer returns to the port the query came from; otherwise the whole group hears it
    // on the same link.
    if (unicast)
        SendTo(mSocket, answer, n, from.sin6_addr, ntohs(from.sin6_port), index);
    else
        SendTo(mSocket, answer, n, Group(), Mdns::kPort, index);
}

// Holds the mutex for everything but the poll, so the stack thread can update services while this
// one waits.
void AdvertiserPosix::Run() {
    uint64_t nextJoin = NowMs() + kRejoinIntervalMs;
    for (;;) {
        int timeout = kRejoinIntervalMs;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mRunning)
                return;
            const uint64_t now = NowMs();
            // Sleeps until the earliest due entry: one 300 ms ahead gives 300, an overdue one
            // gives 0, and an empty queue leaves the rejoin interval.
            for (const Pending& p : mPending)
                timeout = std::min<int>(timeout, p.dueMs > now ? int(p.dueMs - now) : 0);
        }
        pollfd fds[2] = {{mSocket, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        (void)poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            char drain[16];
            // Reads until the non-blocking pipe is empty, as a leftover byte would end the next
            // poll at once.
            while (read(mWake[0], drain, sizeof(drain)) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked again because Shutdown may have cleared it during the poll.
        if (!mRunning)
            return;
        if (fds[0].revents & POLLIN)
            Receive();
        const uint64_t now = NowMs();
        // Tested by time on each pass rather than on a poll timeout, so steady traffic cannot put
        // off the joining of new interfaces.
        if (now >= nextJoin) {
            JoinNewInterfaces();
            nextJoin = now + kRejoinIntervalMs;
        }
        SendDue(now);
    }
}

}  // namespace chip::Dnssd
