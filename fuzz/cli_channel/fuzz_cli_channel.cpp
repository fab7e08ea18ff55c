// Cli channel payloads into the shell-over-link service, as the link's receive thread hands them
// over: Spawn, Disconnect, Data and frames that break the format, in any order and at full speed.
// The input is a run of frames, each a length byte (taken modulo 65) and that many bytes; the
// service runs on its own thread behind them, with a shell whenever a session is open. Whatever
// comes in, the service must keep the message format on the way out, never hold up the receive
// side for long, and stop cleanly afterwards.

#include <stdint.h>

#include "applications/services/cli_intercom/cli_intercom_i.h"
#include "core/kernel.h"
#include "core/semaphore.h"
#include "fuzz_cli_registry.h"
#include "fuzz_firmware.h"

namespace {

constexpr size_t FRAME_DATA_MAX = 64;
// A Data frame may wait for room once; far less than this.
constexpr uint32_t RECEIVE_LIMIT_MS = 5000;

size_t transmit(const uint8_t* message, size_t size, uint32_t, void*) {
    FUZZ_EXPECT(size >= 1);
    const unsigned type = message[0] >> 6;
    const size_t length = message[0] & 0x3F;
    FUZZ_EXPECT(size == 1 + length);
    FUZZ_EXPECT((type == 2 && length > 0) || (type == 1 && length == 0));
    return size;
}

struct Service {
    CliRegistry* registry;
    CliIntercom* cli;
    VeskSemaphore* ready;
};

int32_t service_thread(void* context) {
    auto* service = static_cast<Service*>(context);
    service->cli = cli_intercom_alloc_ex(service->registry, transmit, nullptr);
    vesk_semaphore_release(service->ready);
    cli_intercom_run(service->cli);
    cli_intercom_free(service->cli);
    return 0;
}

void run_input(const uint8_t* data, size_t size) {
    Service service = {fuzz_cli::registry(), nullptr, vesk_semaphore_alloc(1, 0)};
    VeskThread* thread = vesk_thread_alloc_ex("CliIntercomSrv", 4096, service_thread, &service);
    vesk_thread_start(thread);
    vesk_semaphore_acquire(service.ready, VeskWaitForever);

    uint8_t frame[FRAME_DATA_MAX];
    size_t at = 0;
    while (at < size) {
        size_t length = data[at++] % (FRAME_DATA_MAX + 1);
        length = length < size - at ? length : size - at;
        memcpy(frame, data + at, length);
        at += length;
        const uint32_t start = vesk_get_tick();
        cli_intercom_receive(service.cli, frame, length);
        FUZZ_EXPECT(vesk_get_tick() - start < RECEIVE_LIMIT_MS);
        // Lets the service act between frames now and then, as a real link's pace would.
        vesk_delay_tick(0);
    }

    cli_intercom_stop(service.cli);
    vesk_thread_join(thread);
    vesk_thread_free(thread);
    vesk_semaphore_free(service.ready);
}

}  // namespace

FUZZ_FIRMWARE_TARGET(run_input)
