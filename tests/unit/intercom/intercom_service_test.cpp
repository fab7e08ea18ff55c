// The link service as it boots, on the simulated USART0 with the test as the other side of the
// wire. The tick moves only by hand, so the stall limit is pinned to the millisecond.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "applications/services/intercom/intercom.h"
#include "core/record.h"
#include "core/state.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "hal_test_support.h"
#include "link_peer.h"
#include "vesk_hal/interrupt.h"
#include "vesk_hal/serial_control.h"
#include "vesk_host_kernel.h"

namespace {

using chip_test::Peer;

IntercomStatus link_status(Intercom* intercom) {
    uint8_t status = 0xFF;
    firmware_env::run_in_task([&] { vesk_state_get(intercom_get_state(intercom), &status); });
    return static_cast<IntercomStatus>(status);
}

// One tick at a time until cond holds; cond gives the threads waiting on a tick time to run.
void advance_ticks_until(const std::function<bool()>& cond, uint32_t limit) {
    for (uint32_t i = 0; i < limit && !cond(); i++) {
        vesk_host_tick_advance(1);
    }
}

// One service per process: its record and its port live for good.
TEST(IntercomService, StallEndsTheLinkAtExactly1000MsAndNoFrameMovesAfterwards) {
    firmware_env::start();
    hal_board_init_once();
    vesk_record_init();
    vesk_chip_link_set_wire_speed(false);
    firmware_env::run_in_task([] {
        vesk_hal_interrupt_init();
        vesk_hal_serial_control_init();
    });
    Peer peer;
    vesk_host_tick_set_manual(true);
    firmware_env::LogCapture log;
    Intercom* intercom = nullptr;
    firmware_env::run_in_task([&] {
        VeskThread* thread = vesk_thread_alloc_ex("IntercomSrv", 64 * 1024, intercom_srv, nullptr);
        vesk_thread_start(thread);
        intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    });

    // Presence: credit is this side's RTS, the firmware's CTS; enough for the handshake and a few
    // bytes of the first frame, which then stalls. The identifier waits in the receive FIFO.
    const std::string version = intercom_get_version_string();
    ASSERT_TRUE(peer.read_until([&] { return peer.credit >= version.size(); }));
    peer.send_data(version);
    peer.grant(static_cast<uint32_t>(version.size()) + 100);
    // Ticks until presence is seen (the first handshake byte); from there on nothing waits for a
    // tick before the first frame, so its stall timer starts at the present count.
    advance_ticks_until([&] { return peer.read_until([&] { return !peer.received.empty(); }, 20); },
                        1500);
    // The heartbeat goes out at once and stalls after its first 100 bytes; the stall timer started
    // before its DMA did, at the present tick.
    ASSERT_TRUE(peer.read_until([&] { return peer.received.size() == version.size() + 100; }));
    EXPECT_EQ(peer.received.substr(0, version.size()), version);
    EXPECT_EQ(link_status(intercom), IntercomStatusOk);

    vesk_host_tick_advance(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(link_status(intercom), IntercomStatusOk) << "999 ms without progress";
    vesk_host_tick_advance(1);
    EXPECT_TRUE(firmware_env::eventually(
        [&] { return link_status(intercom) == IntercomStatusErrorTimeout; }));
    EXPECT_TRUE(firmware_env::eventually([&] {
        return log.text().find("Unrecoverable error encountered. Suspending service...") !=
               std::string::npos;
    }));
    EXPECT_NE(log.text().find("[E][Intercom] \x1b[0mOther side is not responding"),
              std::string::npos);

    // Credit returns: the stalled frame was cancelled with the link and stays where it stopped.
    peer.grant(4096);
    peer.settle(200);
    EXPECT_EQ(peer.received.size(), version.size() + 100);
    vesk_host_tick_set_manual(false);
}

}  // namespace
