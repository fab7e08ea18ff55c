/*
 * Carries UDP over one non-blocking IPv6 socket per endpoint. Bind opens the socket and learns its
 * port, Listen registers it with the event loop, and the loop then calls OnReadable, which turns
 * each datagram into a packet buffer with its addressing and hands it to the callback. SendTo
 * needs just Bind, not Listen. Close undoes both steps and lets Bind be called again.
 */
#include "chip/platform/posix/udp_endpoint_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace chip::Inet {

CHIP_ERROR UDPEndPointImplSockets::Bind(uint16_t port, InterfaceId iface) {
    VerifyOrReturnError(mFd < 0, CHIP_ERROR_INCORRECT_STATE);
    mFd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    VerifyOrReturnError(mFd >= 0, CHIP_ERROR_INTERNAL);
    const int on = 1;
    setsockopt(mFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    // Asks the kernel to attach the destination address to each datagram; OnReadable takes it from
    // the control data.
    setsockopt(mFd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    sa.sin6_scope_id = iface;
    if (bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(mFd);
        mFd = -1;
        return CHIP_ERROR_INVALID_ADDRESS;
    }
    // With port 0 the kernel picks a free port, so the real one is read back from the socket.
    socklen_t len = sizeof(sa);
    getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len);
    mPort = ntohs(sa.sin6_port);
    return CHIP_NO_ERROR;
}

CHIP_ERROR UDPEndPointImplSockets::Listen(OnMessageReceivedFunct onMessage, void* appState) {
    VerifyOrReturnError(mFd >= 0 && onMessage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    mOnMessage = onMessage;
    mAppState = appState;
    // The loop keeps this pointer as context, so the endpoint must stay at its address until Close
    // removes the watch.
    return mLoop.WatchReadable(mFd, OnReadable, this);
}

CHIP_ERROR UDPEndPointImplSockets::SendTo(const IPAddress& addr, uint16_t port, InterfaceId iface,
                                          System::PacketBufferHandle&& msg) {
    VerifyOrReturnError(mFd >= 0, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(!msg.IsNull(), CHIP_ERROR_INVALID_ARGUMENT);
    sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    memcpy(&sa.sin6_addr, addr.bytes, 16);
    sa.sin6_scope_id = iface;
    const ssize_t n = sendto(mFd, msg->Start(), msg->DataLength(), 0,
                             reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // The socket does not block: a full send buffer is reported here, under the same code as other
    // send errors.
    VerifyOrReturnError(n == static_cast<ssize_t>(msg->DataLength()), CHIP_ERROR_SENDING_BLOCKED);
    return CHIP_NO_ERROR;
}

void UDPEndPointImplSockets::Close() {
    if (mFd < 0)
        return;
    // Unwatched before the close, because the kernel may give the same descriptor number to the
    // next socket opened.
    mLoop.Unwatch(mFd);
    close(mFd);
    mFd = -1;
    mOnMessage = nullptr;
}

void UDPEndPointImplSockets::OnReadable(int fd, void* ctx) {
    auto* self = static_cast<UDPEndPointImplSockets*>(ctx);
    // Drain what is queued; each datagram is delivered on its own.
    for (int i = 0; i < 16 && self->mFd == fd; ++i) {
        System::PacketBufferHandle buf =
            System::PacketBufferHandle::New(System::PacketBuffer::kBlockSize, 0);
        // Without a buffer nothing is read, so the datagram stays in the socket for a later call.
        if (buf.IsNull())
            return;
        sockaddr_in6 from = {};
        uint8_t control[128];
        iovec iov = {buf->Start(), buf->AvailableDataLength()};
        msghdr mh = {};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof(from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        // A negative result normally means that the queue is empty. Zero is a valid empty datagram
        // and is delivered.
        const ssize_t n = recvmsg(fd, &mh, 0);
        if (n < 0)
            return;
        // A datagram larger than any message was cut: drop it.
        if (mh.msg_flags & MSG_TRUNC)
            continue;
        buf->SetDataLength(static_cast<size_t>(n));
        IPPacketInfo info;
        memcpy(info.srcAddress.bytes, &from.sin6_addr, 16);
        info.srcPort = ntohs(from.sin6_port);
        // Only link-local peers carry a scope; others are reached through any interface.
        info.interface = from.sin6_scope_id;
        info.destPort = self->mPort;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo pi;
                // Copied out because control data need not be aligned for the structure.
                memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                memcpy(info.destAddress.bytes, &pi.ipi6_addr, 16);
            }
        }
        if (self->mOnMessage != nullptr)
            self->mOnMessage(self, std::move(buf), info);
    }
}

}  // namespace chip::Inet
