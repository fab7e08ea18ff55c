// Benchmark build only: an echo service on the Debug channel, which the production service table
// never opens. Every frame the other side sends there comes back with the same payload, so the
// other side can saturate both directions of the link at once. The IP echo of
// ip_echo_service.cpp starts beside it.
//
// It is started like a table service, just before the scheduler starts (the reset entry's
// vesk_run is wrapped at link time), so the production tables stay untouched.

#include <string.h>

#include "applications/services/intercom/intercom.h"
#include "boot/svc_startup.h"
#include "core/check.h"
#include "core/message_queue.h"
#include "core/record.h"

namespace {

constexpr size_t ECHO_QUEUE_DEPTH = 4;

struct EchoMessage {
    uint16_t size;
    uint8_t data[1019];
};

// Runs on the link's receive thread: copy and return. A full queue holds the receive thread, and
// with it the other side through flow control, rather than dropping a frame.
void echo_rx_callback(const uint8_t* data, size_t size, void* context) {
    if (size == 0) {
        return;
    }
    EchoMessage message;
    vesk_check(size <= sizeof(message.data));
    message.size = static_cast<uint16_t>(size);
    memcpy(message.data, data, size);
    vesk_check(vesk_message_queue_put(static_cast<VeskMessageQueue*>(context), &message,
                                      VeskWaitForever) == VeskStatusOk);
}

int32_t echo_srv(void* context) {
    (void)context;
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    VeskMessageQueue* queue = vesk_message_queue_alloc(ECHO_QUEUE_DEPTH, sizeof(EchoMessage));
    IntercomChannel* channel =
        intercom_channel_open(intercom, IntercomChannelIdDebug, echo_rx_callback, queue);
    EchoMessage message;
    for (;;) {
        vesk_check(vesk_message_queue_get(queue, &message, VeskWaitForever) == VeskStatusOk);
        intercom_tx(channel, message.data, message.size, VeskWaitForever);
    }
}

constexpr PelorixInternalApplication ECHO_SERVICE = {echo_srv, "EchoSrv", "echo", 2048};

}  // namespace

extern const PelorixInternalApplication IP_ECHO_SERVICE;

extern "C" void __real_vesk_run(void);

extern "C" void __wrap_vesk_run(void) {
    run_service(&ECHO_SERVICE);
    run_service(&IP_ECHO_SERVICE);
    __real_vesk_run();
}
