// The BLE worker as the BLE service drives it, over the simulated processor's real BLE calls with
// a fake controller as the central's radio: advertising data on the air, the device's states
// through connection, tuning and disconnection, stop and forget, and the events it refuses.
// Events the processor cannot be made to raise are spawned with the kit's records.
#include "applications/services/ble/worker/ble_worker.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/ble/worker/ble_worker_i.h"
#include "applications/services/ble/worker/device/ble_advertise.h"
#include "applications/services/ble/worker/device/ble_connection.h"
#include "applications/services/ble/worker/device/ble_device.h"
#include "applications/services/ble/worker/event_processor/ble_event_processor.h"
#include "ble_fake_controller.h"
#include "ble_test_loop.h"
#include "core/event_loop.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "nvm_test_service.h"
#include "rsi_ble_apis.h"
#include "rsi_ble_types.h"
#include "vesk_host_kernel.h"
#include "vesk_nwp_control.h"

namespace {

using ble_fake_controller::Bytes;
using ble_fake_controller::FakeController;
using firmware_env::eventually;
using firmware_env::run_in_task;

// Address bytes are stored least significant first, so the text form reads them backwards: 0xC6 is
// last here and first in kCentralText. Its top two bits are 11, the mark of a static random
// address.
constexpr uint8_t kCentral[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
constexpr uint8_t kStranger[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
constexpr char kCentralText[] = "C6:55:44:33:22:11";
// HCI opcodes carry the group in the top six bits and the command in the low ten: 0x2005 is LE
// group 0x08, command 0x05, while 0x0406 is link control group 0x01, command 0x06.
constexpr uint16_t kOpSetRandomAddress = 0x2005;
constexpr uint16_t kOpSetAdvertisingData = 0x2008;
constexpr uint16_t kOpSetScanResponseData = 0x2009;
constexpr uint16_t kOpSetAdvertisingEnable = 0x200A;
constexpr uint16_t kOpDisconnect = 0x0406;
constexpr uint16_t kOpSetPhy = 0x2032;
constexpr uint16_t kOpSetDataLength = 0x2022;

// What the worker told the front-end.
struct Report {
    bool connected;
    std::string address;
};

// The mutex guards the list because the callback can add to it while the test's thread polls it.
struct Reports {
    std::mutex mutex;
    std::vector<Report> list;
};
Reports reports;

// Copies the text instead of keeping the pointer, reading at most 18 characters: 17 for a full
// address and one for the terminator. The heap scope is declared first, so it is also closed last,
// after the string and the lock are gone.
void on_connection_changed(void* context, bool connected, const char* address) {
    (void)context;
    VeskHostHeapScope host;
    std::string text;
    for (size_t i = 0; i < 18 && address[i] != '\0'; ++i)
        text += address[i];
    std::lock_guard<std::mutex> lock(reports.mutex);
    reports.list.push_back({connected, text});
}

// Reads and clears under one lock, so a report arriving meanwhile lands in the new list and is not
// lost.
std::vector<Report> take_reports() {
    std::lock_guard<std::mutex> lock(reports.mutex);
    return std::exchange(reports.list, {});
}

// Null until start_once has run, then shared by the whole process. Commands recorded for one test
// stay visible to the next until forget_commands is called.
FakeController* controller = nullptr;

// Once per process, as at boot: the NVM service, the processor's radio on the fake controller,
// then the worker (which loads the bond and registers its callbacks).
void start_once() {
    // The static's initializer runs once, however many tests call this. The controller must exist
    // before the radio starts, since its spec is the argument, and the radio must be up before the
    // worker's init. The lambda returns a value, so only EXPECT can be used here: a failure is
    // recorded and the start goes on.
    static const bool done = [] {
        nvm_test_service::start_once("ble-worker");
        controller = new FakeController();
        char error[128] = {};
        EXPECT_TRUE(vesk_nwp_ble_start(controller->spec().c_str(), error, sizeof error)) << error;
        run_in_task([] { ble_worker_init(on_connection_changed, nullptr); });
        return true;
    }();
    (void)done;
}

BleDevice* device() {
    return ble_worker_instance->device;
}

BleDeviceState state() {
    return ble_device_get_state(device());
}

// True means only that the event was queued. The worker handles it later on its own thread, so
// callers wait for a log line or a state before checking its effect.
bool spawn(BleIncomingNwpEventType type, size_t size, const void* data) {
    bool queued = false;
    run_in_task([&] {
        queued = ble_incoming_nwp_event_processor_spawn_event(ble_worker_instance->event_proc, type,
                                                              size, data);
    });
    return queued;
}

// The size comes from the record's type, and that is the number the worker prints as "sz" when an
// event fails. Pass the exact struct of the event type.
template <typename Record>
bool spawn(BleIncomingNwpEventType type, const Record& record) {
    return spawn(type, sizeof record, &record);
}

// Taking the array by reference makes the compiler refuse anything but six bytes. Status 0 is a
// connection made, anything else a failed one.
rsi_ble_event_enhance_conn_status_t connection_record(const uint8_t (&address)[6],
                                                      uint16_t status) {
    rsi_ble_event_enhance_conn_status_t r{};
    memcpy(r.dev_addr, address, 6);
    r.role = 1;
    r.conn_interval = 24;
    r.supervision_timeout = 200;
    r.status = status;
    return r;
}

// The data bytes of an advertising or scan response command.
Bytes payload(const Bytes& params) {
    // The first parameter byte is the count of significant data bytes, and whatever follows them
    // is left out. An empty result stands both for no command recorded and for a command with
    // length 0.
    if (params.empty())
        return {};
    return Bytes(params.begin() + 1, params.begin() + 1 + params[0]);
}

// Counts log pieces, not occurrences, and matches any substring: "Failed event: 3" would also
// count a piece with "Failed event: 30".
size_t count_of(const std::vector<std::string>& log, const std::string& text) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// Started before anything of a test uses the firmware (its log capture included).
struct Started {
    Started() { start_once(); }
};

// The tests share one worker that lives as long as the process, so each must leave it stopped and
// disconnected. SetUp drops the records left by earlier tests, and TearDown brings the worker back
// to rest even when an assertion ended the test early.
class BleWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller->forget_commands();
        take_reports();
    }
    void TearDown() override {
        // Must come before the waits below: a test that took over the tick would otherwise leave
        // time standing still for them and for the next test.
        vesk_host_tick_set_manual(false);
        // The device's fields are the worker thread's: the test goes by its state and the log.
        if (central_connected && state() == BleDeviceStateConnected) {
            // Stopping a connected worker waits for the disconnection, so the radio has to report
            // it before stop() is called.
            controller->disconnect();
            EXPECT_TRUE(eventually([] { return state() != BleDeviceStateConnected; }));
        }
        // Runs also after tests that have already stopped the worker, so a second stop has to be
        // harmless.
        stop();
    }
    bool start() {
        bool started = false;
        run_in_task([&] { started = ble_worker_start(); });
        return started;
    }
    void stop() {
        run_in_task([] { ble_worker_stop(); });
    }
    // The flag is set before the wait so that TearDown also ends a connection that came up late. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void connect_central() {
        central_connected = true;
        controller->connect(kCentral, 1);
        ASSERT_TRUE(eventually([] { return state() == BleDeviceStateConnected; }));
    }
    // The central's features (bytes 0 and 1 of Read Remote Features Complete), then the link
    // encrypted: the tuning starts.
    void encrypt_with_features(uint8_t features0, uint8_t features1) {
        // LE Read Remote Features Complete: subevent 0x04, status 0, handle 0x0040 with its low
        // byte first, then eight feature bytes.
        controller->le_event({0x04, 0x00, 0x40, 0x00, features0, features1, 0, 0, 0, 0, 0, 0});
        // Called only for its wait: the features must have been received before encryption starts
        // the tuning that depends on them.
        log_with("ReceiveRemoteFeatures");
        ASSERT_TRUE(spawn(BleIncomingNwpEventTypeSmpEncryptStarted, encryption()));
    }
    static rsi_bt_event_encryption_enabled_t encryption() {
        rsi_bt_event_encryption_enabled_t e{};
        memcpy(e.dev_addr, kCentral, 6);
        e.enabled = 1;
        return e;
    }
    // The reports once at least one has come.
    std::vector<Report> wait_reports() {
        eventually([] {
            std::lock_guard<std::mutex> lock(reports.mutex);
            return !reports.list.empty();
        });
        return take_reports();
    }
    // The log once text has appeared in it (or after the wait gave up).
    std::vector<std::string> log_with(const std::string& text, size_t times = 1) {
        eventually([&] { return count_of(log.pieces(), text) >= times; });
        return log.pieces();
    }

    // Members are built in declaration order, so env has to stay above log.
    Started env;
    firmware_env::LogCapture log;
    bool central_connected = false;
};

TEST_F(BleWorkerTest, AdvertisingCarriesTheTemplateAndTheNameInTheScanResponse) {
    ASSERT_TRUE(start());
    EXPECT_EQ(state(), BleDeviceStateAdvertising);
    // The state changes before the controller has necessarily read the commands, so the test waits
    // for the enable, the last of them, before looking at the data.
    ASSERT_TRUE(controller->wait_command(kOpSetAdvertisingEnable));
    // Flags, service class 0x308A, appearance 0x0880, manufacturer with the company identifier
    // (the build's default, 0xFFFF).
    EXPECT_EQ(payload(controller->last_command(kOpSetAdvertisingData)),
              (Bytes{0x02, 0x01, 0x06, 0x03, 0x02, 0x8A, 0x30, 0x03, 0x19, 0x80, 0x08, 0x03, 0xFF,
                     0xFF, 0xFF}));
    // The length byte 0x0A covers the type byte and nine letters, and type 0x09 is a complete
    // name.
    EXPECT_EQ(payload(controller->last_command(kOpSetScanResponseData)),
              (Bytes{0x0A, 0x09, 'O', 'R', 'N', 'E', 'L', ' ', 'P', 'a', 'd'}));
    const std::vector<std::string> l = log_with("Start advertising...");
    EXPECT_EQ(count_of(l, "Worker Thread Start"), 1u);
    EXPECT_EQ(count_of(l, "Setting AE params successful and selected TX Power is 0 dbm"), 1u);
    // From the chip's static random address.
    const Bytes address = controller->last_command(kOpSetRandomAddress);
    // Checked with ASSERT because the next line reads byte 5, the most significant one. Both its
    // top bits set mean a static address.
    ASSERT_EQ(address.size(), 6u);
    EXPECT_EQ(address[5] & 0xC0, 0xC0);

    stop();
    EXPECT_EQ(state(), BleDeviceStateIdle);
    EXPECT_TRUE(
        eventually([] { return controller->last_command(kOpSetAdvertisingEnable) == Bytes{0}; }));
    EXPECT_EQ(count_of(log_with("BLE Stopped"), "BLE Stopped"), 1u);
}

TEST_F(BleWorkerTest, NewNameWhileAdvertisingIsAdvertisedCutTo26AndThreeDots) {
    ASSERT_TRUE(start());
    // Without this, the enable command from start() would count towards the two expected below.
    controller->forget_commands();
    // The name has 40 characters. The first 26 and three dots make 29, and with the length and
    // type bytes they fill the 31-byte scan response exactly. The length byte is 30, the type plus
    // 29.
    run_in_task([] { ble_worker_set_name("ORNEL Pad with a name of forty chars..!!"); });
    ASSERT_TRUE(eventually(
        [] { return payload(controller->last_command(kOpSetScanResponseData)).size() == 31; }));
    const std::string shown = "ORNEL Pad with a name of f...";
    Bytes expected = {30, 0x08};  // a shortened name
    expected.insert(expected.end(), shown.begin(), shown.end());
    EXPECT_EQ(payload(controller->last_command(kOpSetScanResponseData)), expected);
    // Stopped, then started again with the new name.
    EXPECT_TRUE(eventually([] {
        return controller->command_count(kOpSetAdvertisingEnable) >= 2 &&
               controller->last_command(kOpSetAdvertisingEnable) == Bytes{1};
    }));
    EXPECT_EQ(count_of(log_with("size: 29"), "New device name: " + shown + ", size: 29"), 1u);
    // The worker keeps its name for the whole process, so the default goes back for the other
    // tests. Its response is 11 bytes: two of header and nine letters.
    run_in_task([] { ble_worker_set_name("ORNEL Pad"); });
    EXPECT_TRUE(eventually(
        [] { return payload(controller->last_command(kOpSetScanResponseData)).size() == 11; }));
}

TEST_F(BleWorkerTest, CentralConnectsAndOnItsDisconnectionAdvertisingRestarts) {
    ASSERT_TRUE(start());
    connect_central();
    EXPECT_EQ(count_of(log_with("Connected, address"),
                       std::string("Connected, address : ") + kCentralText),
              1u);
    // An ATT notification or write spends 3 bytes on opcode and handle, so an MTU of 23 leaves 20
    // for the value.
    EXPECT_EQ(count_of(log.pieces(), "MTU size: 23, max payload size: 20"), 1u)
        << "the ATT default until an exchange";
    EXPECT_TRUE(take_reports().empty()) << "reported only once the connection is tuned";
    controller->forget_commands();
    controller->disconnect();
    ASSERT_TRUE(eventually([] { return state() == BleDeviceStateAdvertising; }));
    // Off, then on again (the controller reads the commands in their order).
    EXPECT_TRUE(eventually([] {
        return controller->command_count(kOpSetAdvertisingEnable) >= 2 &&
               controller->last_command(kOpSetAdvertisingEnable) == Bytes{1};
    }));
    const std::vector<Report> r = wait_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].connected);
    EXPECT_EQ(r[0].address, "");
}

// After encryption the tuning runs on the radio's events; its end reports the central.
TEST_F(BleWorkerTest, TunedConnectionIsReportedWithTwoMegabitAndDataLength) {
    ASSERT_TRUE(start());
    connect_central();
    encrypt_with_features(0x20, 0x01);  // LE Data Packet Length Extension, LE 2M PHY
    ASSERT_TRUE(controller->wait_command(kOpSetPhy));
    controller->le_event({0x0C, 0x00, 0x40, 0x00, 0x02, 0x02});  // PHY Update Complete: 2M
    log_with("PHY set done");
    // The tuning takes one step at a time: the data length request is awaited only after the PHY
    // update has been confirmed.
    ASSERT_TRUE(controller->wait_command(kOpSetDataLength));
    // Data Length Change has no status byte: subevent 0x07, handle 0x0040, then for each direction
    // 251 bytes (251, 0) and 2120 microseconds (0x48, 0x08 is 0x0848).
    controller->le_event({0x07, 0x40, 0x00, 251, 0, 0x48, 0x08, 251, 0, 0x48, 0x08});
    log_with("Length set done");
    const std::vector<Report> r = wait_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].connected);
    EXPECT_EQ(r[0].address, kCentralText);
    const std::vector<std::string> l = log.pieces();
    EXPECT_EQ(count_of(l, "Tx Phy rate = 0x2 and Rx Phy rate = 0x2"), 1u);
    EXPECT_EQ(count_of(l, "Max retry count exceeded"), 0u);
    // The match is case sensitive, so "Notifications enabled" does not add to this count.
    EXPECT_EQ(count_of(l, "Enabled"), 1u) << "the receiver";
    EXPECT_EQ(count_of(l, "Notifications enabled"), 1u);
}

TEST_F(BleWorkerTest, PhyNeverConfirmedStillReportsTheConnectionAfterTenRetries) {
    ASSERT_TRUE(start());
    connect_central();
    // With the tick in the test's hands no retry can come between two checks, which lets the loop
    // require exactly one callback per step.
    vesk_host_tick_set_manual(true);
    encrypt_with_features(0x00, 0x01);  // LE 2M PHY only
    // Each pass checks that step callbacks have run with nothing reported, then moves time until
    // the next one. The loop stops one short of the limit because its last advance brings the
    // final callback: with a limit of 10, nine passes see ten callbacks.
    for (size_t step = 1; step < BLE_CONNECTION_UPDATE_RETRIES; ++step) {
        ASSERT_EQ(
            count_of(log_with("connection_update_callback", step), "connection_update_callback"),
            step);
        EXPECT_TRUE(take_reports().empty()) << "step " << step;
        ASSERT_TRUE(advance_tick_until(
            [&] { return count_of(log.pieces(), "connection_update_callback") > step; }));
    }
    log_with("Max retry count exceeded");
    const std::vector<Report> r = wait_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].connected);
    // A second encryption (a key refresh) finds the tuning done: nothing runs again.
    ASSERT_TRUE(spawn(BleIncomingNwpEventTypeSmpEncryptStarted, encryption()));
    log_with("Connection tuning already started");
    // The count is read only after the log shows the second encryption was handled. Still being at
    // the limit proves that no new round began.
    EXPECT_EQ(count_of(log.pieces(), "connection_update_callback"),
              static_cast<size_t>(BLE_CONNECTION_UPDATE_RETRIES));
}

TEST_F(BleWorkerTest, FailedConnectionEventLeavesTheDeviceAdvertising) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(spawn(BleIncomingNwpEventTypeConnected, connection_record(kStranger, 0x3E)));
    // The 3 is the event type's number and 30 the size of the connection record. This line is
    // waited for because the reason is expected to be in the log by then.
    const std::vector<std::string> l = log_with("Failed event: 3, sz: 30");
    EXPECT_EQ(count_of(l, "Connection failed: 0x003e"), 1u);
    EXPECT_EQ(state(), BleDeviceStateAdvertising);
    EXPECT_EQ(count_of(l, "Connected, address"), 0u);
}

TEST_F(BleWorkerTest, SecondCentralIsRefusedAndItsDisconnectionLeavesTheFirst) {
    ASSERT_TRUE(start());
    connect_central();
    ASSERT_TRUE(spawn(BleIncomingNwpEventTypeConnected, connection_record(kStranger, 0)));
    std::vector<std::string> l = log_with("Failed event: 3");
    EXPECT_EQ(count_of(l, "Already connected with remote"), 1u);
    EXPECT_EQ(count_of(l, "Second central refused: C6:05:04:03:02:01"), 1u);
    rsi_ble_event_disconnect_t gone{};
    memcpy(gone.dev_addr, kStranger, 6);
    ASSERT_TRUE(spawn(BleIncomingNwpEventTypeDisconnected, gone));
    // Nothing should change here, so the log line is the only proof that the event was handled
    // before the state is checked.
    l = log_with("Not the connected central, ignored");
    EXPECT_EQ(state(), BleDeviceStateConnected);
    EXPECT_TRUE(take_reports().empty());
}

TEST_F(BleWorkerTest, WriteCommandIsLoggedAsAFailedEventAndReachesNothing) {
    ASSERT_TRUE(start());
    connect_central();
    rsi_ble_event_write_t write{};
    memcpy(write.dev_addr, kCentral, 6);
    write.pkt_type = RSI_BLE_WRITE_CMD;
    write.handle[0] = 0x20;
    write.length = 4;
    ASSERT_TRUE(spawn(BleIncomingNwpEventTypeWrite, write));
    // The 251 is the size of the whole write record, not the 4 bytes set as the write's length.
    const std::vector<std::string> l = log_with("Failed event: 10, sz: 251");
    EXPECT_EQ(count_of(l, "CMD event"), 1u);
    EXPECT_EQ(count_of(l, "Not found"), 0u) << "never looked up in the GATT model";
}

TEST_F(BleWorkerTest, EventWhileTheWorkerIsStoppedIsDiscarded) {
    // Nothing started the worker, so the event is refused at the call itself. That is why the log
    // is read below without a wait.
    EXPECT_FALSE(spawn(BleIncomingNwpEventTypeConnected, connection_record(kStranger, 0)));
    EXPECT_EQ(count_of(log.pieces(), "Processor stopped, discard event: 3"), 1u);
    EXPECT_EQ(count_of(log.pieces(), "Connected, address"), 0u);
}

TEST_F(BleWorkerTest, DisableWhileConnectedEndsTheThreadOnlyAfterTheDisconnection) {
    ASSERT_TRUE(start());
    connect_central();
    controller->forget_commands();
    std::atomic<bool> stopped{false};
    // Stop blocks until the central is gone, so it runs on a second thread while this one plays
    // the radio.
    std::thread disabler([&] {
        stop();
        stopped = true;
    });
    ASSERT_TRUE(controller->wait_command(kOpDisconnect));
    EXPECT_TRUE(eventually([] { return state() == BleDeviceStateStopping; }));
    // Gives a stop that does not wait time to return and be caught by the next check. Only the
    // disconnection below may release it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load());
    controller->disconnect();
    disabler.join();
    EXPECT_EQ(state(), BleDeviceStateIdle);
    EXPECT_EQ(count_of(log_with("BLE Stopped"), "BLE Stopped"), 1u);
    EXPECT_TRUE(take_reports().empty()) << "a Disable reports no disconnection";
}

// A disconnect that cannot go out leaves no disconnected event to wait for.
TEST_F(BleWorkerTest, DisconnectFailingDuringDisableDoesNotHangIt) {
    ASSERT_TRUE(start());
    // A central the processor does not know: its disconnect is refused.
    ASSERT_TRUE(spawn(BleIncomingNwpEventTypeConnected, connection_record(kStranger, 0)));
    ASSERT_TRUE(eventually([] { return state() == BleDeviceStateConnected; }));
    stop();
    const std::vector<std::string> l = log_with("BLE Stopped");
    // The code is a negative status printed as unsigned: 0xffffffd7 is -41 in 32 bits.
    EXPECT_EQ(count_of(l, "Failed to disconnect, error code : 0xffffffd7"), 1u);
    EXPECT_EQ(count_of(l, "Stop without disconnection"), 1u);
    // The next Enable starts afresh.
    EXPECT_TRUE(start());
    EXPECT_EQ(state(), BleDeviceStateAdvertising);
}

TEST_F(BleWorkerTest, ForgetWhileConnectedDisconnectsFirstAndAdvertisesAfter) {
    ASSERT_TRUE(start());
    connect_central();
    controller->forget_commands();
    std::atomic<bool> answered{false};
    std::thread forgetter([&] {
        run_in_task([] { ble_worker_forget_pairing(); });
        answered = true;
    });
    ASSERT_TRUE(controller->wait_command(kOpDisconnect));
    EXPECT_TRUE(eventually([] { return state() == BleDeviceStateForgetting; }));
    EXPECT_FALSE(answered.load());
    controller->disconnect();
    forgetter.join();
    EXPECT_EQ(state(), BleDeviceStateAdvertising);
    // The forget call has returned by now, so its log and its report are read without waiting.
    // Unlike a stop, a forget does report the disconnection.
    const std::vector<std::string> l = log.pieces();
    EXPECT_EQ(count_of(l, "Disconnect before forget"), 1u);
    EXPECT_EQ(count_of(l, "RPA disabled"), 1u);
    const std::vector<Report> r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].connected);
}

TEST_F(BleWorkerTest, ForgetWhileStoppedAnswersWithoutTheThread) {
    // Starts as true so that the false expected below can only come from the call.
    bool result = true;
    run_in_task([&] { result = ble_worker_forget_pairing(); });
    EXPECT_FALSE(result) << "no bond was stored";
    EXPECT_EQ(count_of(log.pieces(), "RPA disabled"), 1u);
    EXPECT_EQ(state(), BleDeviceStateIdle);
}

// Sends and confirmations run on the worker thread, and only while a central is connected; an
// acknowledgement no write waits for is dropped there with a log.
TEST_F(BleWorkerTest, SendsAndConfirmationsGoThroughTheWorkersQueue) {
    const uint8_t value[3] = {1, 2, 3};
    // The same two calls are made with the worker stopped and again while it advertises. Neither
    // round may queue anything, so the confirmation sent once connected is the only one to fail as
    // an event.
    run_in_task([&] {
        ble_worker_send(0x0099, sizeof value, value, 1);
        ble_worker_receive_confirm(0x0099, 0);
    });
    ASSERT_TRUE(start());
    run_in_task([&] {
        ble_worker_send(0x0099, sizeof value, value, 1);
        ble_worker_receive_confirm(0x0099, 0);
    });
    connect_central();
    run_in_task([&] { ble_worker_receive_confirm(0x0099, 0); });
    const std::vector<std::string> l = log_with("Failed event: 19, sz: 3");
    EXPECT_EQ(count_of(l, "[0099] - acknowledgement dropped"), 1u) << "the one while connected";
    EXPECT_EQ(count_of(l, "Failed event: 19"), 1u);
    EXPECT_EQ(count_of(l, "Processor stopped"), 0u) << "nothing queued while not connected";
}

// --- The event queue on its own ------------------------------------------------------------------

TEST(BleEventProcessor, FullQueueDropsAndCountsInsteadOfStopping) {
    start_once();
    firmware_env::LogCapture log;
    firmware_env::run_in_thread([] {
        // This is not a worker, only an address to hand over. It serves as long as nothing reads
        // through it, and the handlers never run because the loop is never run.
        int stand_in = 0;
        BleIncomingNwpEventProcessor* processor =
            ble_incoming_nwp_event_processor_alloc(reinterpret_cast<BleWorker*>(&stand_in));
        VeskEventLoop* loop = vesk_event_loop_alloc();
        ble_incoming_nwp_event_processor_subscribe(processor, loop);
        const uint8_t data[4] = {1, 2, 3, 4};
        // Nobody runs the loop: the queue fills.
        for (int i = 0; i < BLE_EVENT_QUEUE_SIZE; ++i) {
            EXPECT_TRUE(ble_incoming_nwp_event_processor_spawn_event(
                processor, BleIncomingNwpEventTypeWrite, sizeof data, data));
        }
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(
            processor, BleIncomingNwpEventTypeWrite, sizeof data, data));
        // A different type on purpose: the drop counter belongs to the processor, not to one event
        // type, so it reaches 2.
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(
            processor, BleIncomingNwpEventTypeMtu, sizeof data, data));
        EXPECT_EQ(ble_incoming_nwp_event_processor_get_dropped(processor), 2u);
        // Queued events go with the unsubscription; later ones are refused.
        ble_incoming_nwp_event_processor_unsubscribe(processor, loop);
        EXPECT_FALSE(ble_incoming_nwp_event_processor_spawn_event(
            processor, BleIncomingNwpEventTypeWrite, sizeof data, data));
        vesk_event_loop_free(loop);
    });
    const std::vector<std::string> l = log.pieces();
    EXPECT_EQ(count_of(l, "Queue full, event 10 dropped (1 so far)"), 1u);
    EXPECT_EQ(count_of(l, "Queue full, event 12 dropped (2 so far)"), 1u);
    EXPECT_EQ(count_of(l, "Processor stopped, discard event: 10"), 1u);
}

// --- Advertising on its own ----------------------------------------------------------------------

struct NameCase {
    const char* name;
    std::string given;
    uint8_t type;
    std::string shown;
};

// GoogleTest finds this by its name and signature and uses it to print the parameter, instead of
// dumping the struct's bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class BleAdvertiseName : public ::testing::TestWithParam<NameCase> {};

TEST_P(BleAdvertiseName, ElementHoldsTheNameOrItsCut) {
    start_once();
    const NameCase& c = GetParam();
    uint8_t element[31] = {};
    size_t size = 0;
    run_in_task([&] {
        BleAdvertiseContext* context = ble_advertise_alloc();
        ble_advertise_set_name(context, c.given.c_str());
        size = ble_advertise_get_name_element(context, element);
    });
    // The size counts both header bytes, while the length byte does not count itself: "ORNEL Pad"
    // gives 11 and 10, an empty name 2 and 1.
    ASSERT_EQ(size, c.shown.size() + 2);
    EXPECT_EQ(element[0], c.shown.size() + 1);
    EXPECT_EQ(element[1], c.type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(element + 2), c.shown.size()), c.shown);
}

// 29 bytes is the longest name that fits whole, as 31 less the two header bytes. One more and it
// is cut.
const std::string k29 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabc";
// 25 letters, then "é" (C3 A9) across the 26-byte cut.
const std::string kAccent = "ABCDEFGHIJKLMNOPQRSTUVWXY\xC3\xA9zzzz";
// 24 letters, then "€" (E2 82 AC) across the cut.
const std::string kEuro = "ABCDEFGHIJKLMNOPQRSTUVWX\xE2\x82\xAC-----";

// The limits count bytes, not characters, and a cut never splits a UTF-8 sequence. In kAccent byte
// 26 is C3 without its A9, so the cut moves back to 25. In kEuro bytes 25 and 26 begin a
// three-byte character, so it moves back to 24. Where C3 A9 ends exactly at byte 26, all 26 bytes
// stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, BleAdvertiseName,
    ::testing::Values(
        NameCase{"Default", "ORNEL Pad", 0x09, "ORNEL Pad"}, NameCase{"Empty", "", 0x09, ""},
        NameCase{"TwentyNineKeptWhole", k29, 0x09, k29},
        NameCase{"ThirtyCut", k29 + "d", 0x08, k29.substr(0, 26) + "..."},
        NameCase{"TwoByteCharacterNotSplit", kAccent, 0x08, kAccent.substr(0, 25) + "..."},
        NameCase{"ThreeByteCharacterNotSplit", kEuro, 0x08, kEuro.substr(0, 24) + "..."},
        NameCase{"TwoByteCharacterEndingAtTheCut", kAccent.substr(0, 24) + "\xC3\xA9" + "zzzz",
                 0x08, kAccent.substr(0, 24) + "\xC3\xA9..."}),
    firmware_env::CaseName());

// With a bond: the reduced data, no scan response, a resolvable address of ours, and only the
// bonded central gets a connection.
TEST(BleAdvertiseBonded, OnlyTheBondedCentralConnectsToTheReducedAdvertising) {
    start_once();
    rsi_bt_event_le_security_keys_t keys{};
    keys.Identity_addr_type = 1;
    memcpy(keys.Identity_addr, kCentral, 6);
    bool started = false;
    run_in_task([&] {
        BleAdvertiseContext* context = ble_advertise_alloc();
        started = ble_advertise_start(context, true, &keys);
    });
    ASSERT_TRUE(started);
    ASSERT_TRUE(controller->wait_command(kOpSetAdvertisingEnable));
    // Only the flags and the service class remain, 7 bytes: appearance and manufacturer data are
    // left out once there is a bond.
    EXPECT_EQ(payload(controller->last_command(kOpSetAdvertisingData)),
              (Bytes{0x02, 0x01, 0x06, 0x03, 0x02, 0x8A, 0x30}));
    EXPECT_EQ(payload(controller->last_command(kOpSetScanResponseData)), Bytes{});
    const Bytes address = controller->last_command(kOpSetRandomAddress);
    ASSERT_EQ(address.size(), 6u);
    // The top two bits are 01 for a resolvable private address, against 11 for the static one used
    // without a bond.
    EXPECT_EQ(address[5] & 0xC0, 0x40) << "resolvable private";

    controller->forget_commands();
    controller->connect(kStranger, 1);
    EXPECT_TRUE(controller->wait_command(kOpDisconnect)) << "a stranger is sent away";
    // Ends the stranger's link first, then clears the commands, so that the zero disconnects
    // expected at the end concern only the bonded central.
    controller->disconnect();
    controller->forget_commands();
    controller->connect(kCentral, 1);
    int32_t status = -1;
    EXPECT_TRUE(eventually([&] {
        // Used as a probe: the call succeeds once the processor knows a link to this address. It
        // is repeated because the connection is taken in some time after connect() returns.
        run_in_task([&] { status = rsi_ble_set_wo_resp_notify_buf_info(kCentral, 1, 10); });
        return status == RSI_SUCCESS;
    })) << "the bonded central stays";
    EXPECT_EQ(controller->command_count(kOpDisconnect), 0u);
    // There is no fixture here to clean up, so the test ends its own link.
    controller->disconnect();
}

}  // namespace
