// The local IP stack's start and the names of its interfaces.
#include "applications/services/network/network.h"

#include "core/check.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"

namespace {

constexpr const char* netif_names[NetworkNetifCount] = {"WL", "EX"};

// Called by lwIP on its own thread once that thread runs; context is the semaphore
// network_on_system_start waits on.
void network_tcpip_init_done(void* context) {
    vesk_check(vesk_semaphore_release(static_cast<VeskSemaphore*>(context)) == VeskStatusOk);
}

}  // namespace

void network_on_system_start(void) {
    // Starts at 0, so the acquire below blocks until the callback has released it. The record
    // comes last: whoever finds it may use the stack at once.
    VeskSemaphore* started = vesk_semaphore_alloc(1, 0);
    tcpip_init(network_tcpip_init_done, started);
    vesk_check(vesk_semaphore_acquire(started, VeskWaitForever) == VeskStatusOk);
    vesk_semaphore_free(started);
    vesk_record_create(RECORD_NETWORK, NETWORK_MARKER);
}

void network_netif_assign_name(struct netif* netif, NetworkNetif id) {
    vesk_check(netif != nullptr && id < NetworkNetifCount);
    // lwIP's name field holds exactly two characters and no terminating NUL, so they are copied
    // singly.
    netif->name[0] = netif_names[id][0];
    netif->name[1] = netif_names[id][1];
}

void network_init_current_thread(Network* network) {
    vesk_check(network == NETWORK_MARKER);
}

void network_deinit_current_thread(Network* network) {
    vesk_check(network == NETWORK_MARKER);
}
