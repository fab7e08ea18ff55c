// The connection tuning on a loop of its own, over the processor's real BLE calls with a fake
// controller connected as the central's: which requests go out, when the tuning ends, and that a
// freed connection takes its timer with it. The tick is the test's: retries come 500 ms apart.
#include "applications/services/ble/worker/device/ble_connection.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "ble_fake_controller.h"
#include "ble_test_loop.h"
#include "firmware_env.h"
#include "rsi_ble_apis.h"
#include "vesk_host_kernel.h"
#include "vesk_nwp_control.h"

namespace {

using ble_fake_controller::FakeController;

constexpr uint8_t kCentral[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
// HCI opcodes of the LE controller group: 0x08 << 10 gives 0x2000, plus command 0x32 for the PHY
// and 0x22 for the data length.
constexpr uint16_t kOpSetPhy = 0x2032;
constexpr uint16_t kOpSetDataLength = 0x2022;
constexpr uint8_t kFeatureDle = 1 << 5;  // byte 0
constexpr uint8_t kFeature2M = 1 << 0;   // byte 1

// Counts log pieces, not occurrences: a piece that holds the text twice counts once.
size_t count_of(const std::vector<std::string>& log, const std::string& text) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// The controller and its connected central are shared by the whole suite, while each test has its
// own loop, log and connection context. Calls on the context go through loop.run, so that they
// happen on the same thread as the tuning's steps.
class BleConnectionTuning : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        firmware_env::start();
        controller = new FakeController();
        char error[128] = {};
        ASSERT_TRUE(vesk_nwp_ble_start(controller->spec().c_str(), error, sizeof error)) << error;
        controller->connect(kCentral, 1);
        // Connected once the processor takes calls for the central.
        ASSERT_TRUE(firmware_env::eventually([] {
            int32_t status = -1;
            firmware_env::run_in_task(
                [&] { status = rsi_ble_set_wo_resp_notify_buf_info(kCentral, 1, 10); });
            return status == RSI_SUCCESS;
        }));
    }
    static void TearDownTestSuite() {
        // The processor is stopped before the controller it talks to is deleted.
        vesk_nwp_ble_stop();
        delete controller;
    }
    void SetUp() override {
        vesk_host_tick_set_manual(true);
        // Drops the commands of earlier tests, since the controller outlives them and
        // command_count would include them.
        controller->forget_commands();
    }
    void TearDown() override {
        // Null when the test never called start() or has freed the connection itself.
        if (context != nullptr) {
            loop.run([this] { ble_connection_free(context); });
        }
        vesk_host_tick_set_manual(false);
    }

    // A connection to a central with the given feature bytes 0 and 1, its tuning started.
    void start(uint8_t features0, uint8_t features1) {
        // All in one turn of the loop: the feature bytes must be in place before the tuning
        // starts, because they decide which requests it makes. The first step has run by the time
        // start() returns.
        loop.run([&] {
            context = ble_connection_alloc(BleDeviceAddressTypeOrigin, kCentral);
            BleDeviceBase* peer = ble_connection_get_peer(context);
            peer->features[0] = features0;
            peer->features[1] = features1;
            started = ble_connection_start_update_parameters(
                context, loop.loop(), [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &done);
        });
    }
    // Time up to the next step; returns once it has run.
    void next_retry() {
        // A step is recognised by its name in the log, so the tests depend on that text staying
        // there once per step.
        const size_t steps = count_of(log.pieces(), "connection_update_callback");
        ASSERT_TRUE(advance_tick_until(
            [&] { return count_of(log.pieces(), "connection_update_callback") > steps; }));
        // The log line can appear while the step is still running. An empty turn queued behind it
        // returns only after the step has finished, so the checks that follow see its results.
        loop.run([] {});  // the step's turn is over
        // Exactly one more: the tick must not have been pushed so far that two steps ran.
        EXPECT_EQ(count_of(log.pieces(), "connection_update_callback"), steps + 1);
    }
    uint8_t current() {
        uint8_t status = 0;
        loop.run([&] { status = ble_connection_get_current_status(context); });
        return status;
    }

    static FakeController* controller;
    firmware_env::LogCapture log;
    TestLoopThread loop;
    BleConnectionContext* context = nullptr;
    bool started = false;
    std::atomic<int> done{0};  // written on the loop thread
};
FakeController* BleConnectionTuning::controller = nullptr;

TEST_F(BleConnectionTuning, CentralWithoutTwoMegabitAndDataLengthEndsAfterTheFirstStep) {
    start(0, 0);
    EXPECT_TRUE(started);
    EXPECT_EQ(done.load(), 1);
    // dle_done is set even though this central lacks the data length feature. A confirmed data
    // length has a flag of its own, length_update_done.
    EXPECT_EQ(current(), dle_done);
    const std::vector<std::string> l = log.pieces();
    EXPECT_EQ(count_of(l, "2MPhy not supported, skip"), 1u);
    EXPECT_EQ(count_of(l,
                       "Buffer configuration done for notify and set_att cmds buf mode = 1 , "
                       "max buff count =10"),
              1u);
    EXPECT_EQ(controller->command_count(kOpSetPhy), 0u);
    EXPECT_EQ(controller->command_count(kOpSetDataLength), 0u);
}

TEST_F(BleConnectionTuning, CentralWithBothConfirmingEndsOnceEveryStepIsDone) {
    start(kFeatureDle, kFeature2M);
    EXPECT_EQ(done.load(), 0);
    ASSERT_TRUE(controller->wait_command(kOpSetPhy));
    // The confirmation is fed in by the test, on the loop's thread; 2 is the 2M PHY in each
    // direction.
    loop.run([&] { ble_connection_set_phy(context, 2, 2); });
    next_retry();
    ble_fake_controller::Bytes params;
    ASSERT_TRUE(controller->wait_command(kOpSetDataLength, &params));
    // Handle, then 251 octets and 17040 µs.
    EXPECT_EQ(params, (ble_fake_controller::Bytes{0x40, 0x00, 251, 0x00, 0x90, 0x42}));
    EXPECT_EQ(done.load(), 0);
    // The confirmed time, 2120, is below the 17040 asked for, and the step still counts as done.
    loop.run([&] { ble_connection_set_data_length(context, {251, 2120, 251, 2120}); });
    next_retry();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(current(), phy_2m_update_done | length_update_done | dle_done);
    // wait_command above has already taken the one request off the record, so 0 means that no
    // second one followed.
    EXPECT_EQ(controller->command_count(kOpSetPhy), 0u) << "2M asked for once";
    const std::vector<std::string> l = log.pieces();
    EXPECT_EQ(count_of(l, "PHY set done"), 1u);
    EXPECT_EQ(count_of(l, "Length set done"), 1u);
    EXPECT_EQ(count_of(l, "Max retry count exceeded"), 0u);
}

TEST_F(BleConnectionTuning, PhyNeverConfirmedEndsAfterTenRetriesAnyway) {
    start(0, kFeature2M);
    // Starts at 1 because start() has run the first step itself: with ten rounds, nine are left
    // for next_retry, and done must still be 0 before each of them.
    for (int retry = 1; retry < BLE_CONNECTION_UPDATE_RETRIES; ++retry) {
        EXPECT_EQ(done.load(), 0) << "retry " << retry;
        next_retry();
    }
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(count_of(log.pieces(), "Max retry count exceeded"), 1u);
    // The PHY flag stays clear: giving up ends the tuning but does not claim 2M.
    EXPECT_EQ(current(), dle_done);
    EXPECT_GT(controller->command_count(kOpSetPhy), 1u) << "asked again on later rounds";
    // Nothing runs after the end.
    vesk_host_tick_advance(5 * BLE_CONNECTION_UPDATE_RETRY_MS);
    // The first empty turn lets through what the tick may have queued, the second what that work
    // may have queued in turn.
    loop.run([] {});
    loop.run([] {});
    EXPECT_EQ(count_of(log.pieces(), "connection_update_callback"),
              static_cast<size_t>(BLE_CONNECTION_UPDATE_RETRIES));
}

TEST_F(BleConnectionTuning, ATuningRunsOncePerConnection) {
    start(0, 0);
    bool again = true;
    loop.run([&] {
        again = ble_connection_start_update_parameters(
            context, loop.loop(), [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &done);
    });
    // Refused even though the first tuning is already over, and the callback does not run a second
    // time.
    EXPECT_FALSE(again);
    EXPECT_EQ(done.load(), 1);
}

TEST_F(BleConnectionTuning, FreedConnectionTakesItsRetryTimerWithIt) {
    start(0, kFeature2M);
    loop.run([&] { ble_connection_free(context); });
    // Keeps TearDown from freeing the connection again.
    context = nullptr;
    // Counted after the free, so that a step logged from here on can only come from a timer left
    // behind.
    const size_t steps = count_of(log.pieces(), "connection_update_callback");
    vesk_host_tick_advance(3 * BLE_CONNECTION_UPDATE_RETRY_MS);
    loop.run([] {});
    loop.run([] {});
    EXPECT_EQ(count_of(log.pieces(), "connection_update_callback"), steps);
    EXPECT_EQ(done.load(), 0);
}

// The PHY event carries HCI values: only a transmit PHY of 2M (2) completes the step; Coded (3)
// has bit 1 set but is not 2M.
TEST_F(BleConnectionTuning, PhyEventIsReadAsAValue) {
    struct Case {
        uint8_t tx, rx;
        bool two_megabit;
        uint8_t tx_bits;
    } cases[] = {{1, 1, false, phy_le_1m},
                 {2, 1, true, phy_le_2m},
                 {3, 3, false, phy_le_coded},
                 {1, 2, false, phy_le_1m}};
    for (const Case& c : cases) {
        // Each case gets a fresh connection, freed in the same turn; otherwise the flag set by the
        // 2M case would still stand when Coded is checked.
        loop.run([&] {
            BleConnectionContext* fresh =
                ble_connection_alloc(BleDeviceAddressTypeOrigin, kCentral);
            ble_connection_set_phy(fresh, c.tx, c.rx);
            EXPECT_EQ((ble_connection_get_current_status(fresh) & phy_2m_update_done) != 0,
                      c.two_megabit)
                << "tx " << int(c.tx);
            // The getter returns a bit constant and not the event's number: 3 comes back as
            // phy_le_coded.
            EXPECT_EQ(ble_connection_get_tx_phy(fresh), c.tx_bits) << "tx " << int(c.tx);
            ble_connection_free(fresh);
        });
    }
}

}  // namespace
