// Benchmark and test build only: UDP and TCP echo on port 7 of the local IPv6 stack, so that
// tests on the Wi-Fi network have something to talk to and `netstat` has open blocks to list.
// The production service table has no such service.

#include "applications/services/network/network.h"
#include "boot/svc_startup.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/record.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

namespace {

constexpr u16_t ECHO_PORT = 7;

void udp_echo(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    (void)arg;
    udp_sendto(pcb, p, addr, port);
    pbuf_free(p);
}

err_t tcp_echo_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    (void)arg;
    (void)err;
    if (p == nullptr) {
        tcp_close(pcb);
        return ERR_OK;
    }
    // Data that does not fit the send buffer is not echoed: a test echo, not a relay.
    for (struct pbuf* q = p; q != nullptr; q = q->next) {
        tcp_write(pcb, q->payload, q->len, TCP_WRITE_FLAG_COPY);
    }
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    tcp_output(pcb);
    return ERR_OK;
}

err_t tcp_echo_accept(void* arg, struct tcp_pcb* pcb, err_t err) {
    (void)arg;
    if (err != ERR_OK || pcb == nullptr) {
        return ERR_VAL;
    }
    tcp_recv(pcb, tcp_echo_recv);
    return ERR_OK;
}

int32_t ip_echo_srv(void* context) {
    (void)context;
    network_init_current_thread(static_cast<Network*>(vesk_record_open(RECORD_NETWORK)));
    LOCK_TCPIP_CORE();
    struct udp_pcb* udp = udp_new_ip_type(IPADDR_TYPE_V6);
    vesk_check(udp != nullptr && udp_bind(udp, IP6_ADDR_ANY, ECHO_PORT) == ERR_OK);
    udp_recv(udp, udp_echo, nullptr);
    struct tcp_pcb* tcp = tcp_new_ip_type(IPADDR_TYPE_V6);
    vesk_check(tcp != nullptr && tcp_bind(tcp, IP6_ADDR_ANY, ECHO_PORT) == ERR_OK);
    tcp = tcp_listen(tcp);
    vesk_check(tcp != nullptr);
    tcp_accept(tcp, tcp_echo_accept);
    UNLOCK_TCPIP_CORE();
    for (;;) {
        vesk_delay_ms(VeskWaitForever);
    }
}

}  // namespace

extern const PelorixInternalApplication IP_ECHO_SERVICE = {ip_echo_srv, "IpEchoSrv", "ip_echo",
                                                           2048};
