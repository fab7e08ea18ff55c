// The data transport on a fake processor. Its transmitters alone: notifications queued on a
// worker-like thread's event loop and sent once enabled, with the processor's buffer-full
// backpressure; indications one at a time, each waited for until confirmed. Then the whole path
// on the real worker: the central's reads and writes answered, values cut into chunks. The kit
// thread's reports are made from kernel tasks of the test; long waits run with the tick taken over,
// so that nothing depends on how fast the machine is.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "applications/services/ble/worker/transport/ble_debug_canary.h"
#include "applications/services/ble/worker/transport/ble_transmitter.h"
#include "ble_fake_nwp.h"
#include "ble_worker_rig.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "firmware_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using firmware_env::eventually;
using firmware_env::run_in_task;

const uint8_t PEER[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xC6};
constexpr uint16_t HANDLE = 0x0022;

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

Bytes value(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        b[i] = static_cast<uint8_t>(seed + i);
    }
    return b;
}

std::vector<Bytes> notified() {
    std::vector<Bytes> out;
    for (const auto& c : ble_fake_nwp::calls("notify_value")) {
        out.push_back(c.data);
    }
    return out;
}

// A thread with an event loop, as the worker's: the transmitter subscribed to it, and the test's
// actions run on it in order.
class LoopThread {
  public:
    explicit LoopThread(BleTransmitter* transmitter) : mTransmitter(transmitter) {
        mThread = std::thread([this] { firmware_env::run_in_thread([this] { body(); }); });
        EXPECT_TRUE(eventually([this] { return mReady.load(); }));
    }
    ~LoopThread() {
        run([this] { vesk_event_loop_stop(mLoop); });
        mThread.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Queues action to the loop's thread; does not wait for it.
    void run(std::function<void()> action) {
        auto* heap_action = new std::function<void()>(std::move(action));
        run_in_task([&] {
            ASSERT_EQ(vesk_message_queue_put(mActions, &heap_action, VeskWaitForever),
                      VeskStatusOk);
        });
    }
    // Queues action and waits until it has run.
    void run_and_wait(std::function<void()> action) {
        std::atomic<bool> done{false};
        run([&] {
            action();
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return done.load(); }));
    }

  private:
    void body() {
        mLoop = vesk_event_loop_alloc();
        mActions = vesk_message_queue_alloc(8, sizeof(std::function<void()>*));
        vesk_event_loop_subscribe_message_queue(
            mLoop, mActions, VeskEventLoopEventIn,
            [](void*, void* context) {
                auto* self = static_cast<LoopThread*>(context);
                std::function<void()>* action = nullptr;
                while (vesk_message_queue_get(self->mActions, &action, 0) == VeskStatusOk) {
                    (*action)();
                    delete action;
                }
            },
            this);
        ble_transmitter_subscribe(mTransmitter, mLoop, nullptr);
        mReady = true;
        vesk_event_loop_run(mLoop);
        ble_transmitter_unsubscribe(mTransmitter, mLoop);
        vesk_event_loop_unsubscribe(mLoop, mActions);
        vesk_message_queue_free(mActions);
        vesk_event_loop_free(mLoop);
    }

    BleTransmitter* mTransmitter;
    VeskEventLoop* mLoop = nullptr;
    VeskMessageQueue* mActions = nullptr;
    std::atomic<bool> mReady{false};
    std::thread mThread;
};

class BleTransport : public testing::Test {
  protected:
    static void SetUpTestSuite() { firmware_env::start(); }
    void SetUp() override {
        ble_fake_nwp::reset();
        run_in_task([this] { transmitter = ble_transmitter_alloc(); });
    }
    void TearDown() override {
        run_in_task([this] {
            ble_transmitter_reset(transmitter);
            ble_transmitter_free(transmitter);
        });
    }

    // As the worker sends one chunk: bit 1 of cccd_value picks indications.
    bool send(const Bytes& data, uint8_t cccd_value) {
        return ble_transmitter_send_chunk(transmitter, PEER, HANDLE, data.size(), data.data(),
                                          cccd_value);
    }
    // The kit thread's reports.
    void indication_done(uint16_t status) {
        run_in_task([&] { ble_transmitter_indication_done(transmitter, status); });
    }
    void more_data() {
        run_in_task([&] { ble_transmitter_need_more_data(transmitter); });
    }

    BleTransmitter* transmitter = nullptr;
};

// --- Notifications -------------------------------------------------------------------------------

TEST_F(BleTransport, NotificationsQueuedBeforeTheTuningEndsGoOutAfterItInOrder) {
    LoopThread worker(transmitter);
    const Bytes a = value(237, 1), b = value(237, 2), c = value(126, 3);
    worker.run_and_wait([&] {
        EXPECT_TRUE(send(a, 0x01));
        EXPECT_TRUE(send(b, 0x01));
        EXPECT_TRUE(send(c, 0x01));
    });
    // A turn of the loop later, still nothing.
    worker.run_and_wait([] {});
    EXPECT_TRUE(notified().empty());
    worker.run_and_wait([&] { ble_transmitter_enable_notifications(transmitter); });
    ASSERT_TRUE(eventually([&] { return notified().size() == 3; }));
    EXPECT_EQ(notified(), (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(ble_fake_nwp::calls("notify_value")[0].address, Bytes(PEER, PEER + 6));
}

TEST_F(BleTransport, ResetDropsQueuedNotificationsAndDisablesThemAgain) {
    LoopThread worker(transmitter);
    worker.run_and_wait([&] { EXPECT_TRUE(send(value(10, 1), 0x01)); });
    worker.run_and_wait([&] {
        ble_transmitter_reset(transmitter);
        ble_transmitter_enable_notifications(transmitter);
    });
    worker.run_and_wait([] {});
    EXPECT_TRUE(notified().empty());
}

TEST_F(BleTransport, FullBuffersRetryWhenTheProcessorAsksForMoreData) {
    LoopThread worker(transmitter);
    ble_fake_nwp::script_next("notify_value", {RSI_ERROR_BLE_DEV_BUF_FULL});
    worker.run_and_wait([&] { ble_transmitter_enable_notifications(transmitter); });
    worker.run([&] { send(value(20, 7), 0x01); });
    ASSERT_TRUE(eventually([] { return ble_fake_nwp::calls("notify_value").size() == 1; }));
    more_data();
    ASSERT_TRUE(eventually([] { return ble_fake_nwp::calls("notify_value").size() == 2; }));
    EXPECT_EQ(notified()[1], value(20, 7));
}

TEST_F(BleTransport, BuffersFullPast500msLogNotifyTimeoutOnceAndDropUntilRestored) {
    LoopThread worker(transmitter);
    worker.run_and_wait([&] { ble_transmitter_enable_notifications(transmitter); });
    ble_fake_nwp::script_always("notify_value", RSI_ERROR_BLE_DEV_BUF_FULL);
    firmware_env::LogCapture log;
    uint32_t waited;
    {
        ble_rig::ManualTick tick;
        std::atomic<bool> queued{false};
        worker.run([&] {
            for (uint8_t i = 0; i < 3; i++) {
                send(value(30, i), 0x01);
            }
            queued = true;
        });
        ASSERT_TRUE(eventually([] { return ble_fake_nwp::calls("notify_value").size() == 1; }));
        waited = tick.advance_until(
            [&] { return log.text().find("Notify timeout") != std::string::npos; });
        worker.run_and_wait([] {});
    }
    // Counted from when the first try was seen: the wait began then or later.
    EXPECT_GE(waited, 500u);
    EXPECT_NE(log.text().find("Notify timeout"), std::string::npos);
    // The first chunk tried once; the two behind it dropped without a try.
    EXPECT_EQ(ble_fake_nwp::calls("notify_value").size(), 1u);
    EXPECT_EQ(count_of(log.text(), "Notify timeout"), 1u);

    ble_fake_nwp::script_always("notify_value", RSI_SUCCESS);
    more_data();
    EXPECT_EQ(count_of(log.text(), "Restore more data"), 1u);
    worker.run([&] { send(value(5, 9), 0x01); });
    ASSERT_TRUE(eventually([] { return ble_fake_nwp::calls("notify_value").size() == 2; }));
    EXPECT_EQ(notified()[1], value(5, 9));
}

TEST_F(BleTransport, NotificationRefusedForAnotherReasonIsLoggedWithItsStatus) {
    LoopThread worker(transmitter);
    ble_fake_nwp::script_next("notify_value", {RSI_ERROR_BLE_NOT_PERMITTED});
    firmware_env::LogCapture log;
    worker.run_and_wait([&] { ble_transmitter_enable_notifications(transmitter); });
    worker.run_and_wait([&] { send(value(4, 1), 0x01); });
    ASSERT_TRUE(eventually([&] {
        return log.text().find("Notify error: FFFFFFD6") != std::string::npos;
    })) << log.text();
    EXPECT_EQ(ble_fake_nwp::calls("notify_value").size(), 1u);
}

// --- Indications ---------------------------------------------------------------------------------

// One indication chunk sent from its own thread (the caller blocks until it ends).
class Indication {
  public:
    Indication(BleTransport* test, Bytes data) {
        mThread = std::thread([this, test, data] {
            run_in_task([&] { mResult = test_send(test, data); });
            mDone = true;
        });
    }
    ~Indication() { mThread.join(); }
    bool done() const { return mDone; }
    bool result() {
        EXPECT_TRUE(eventually([this] { return mDone.load(); }));
        return mResult;
    }
    static bool (*test_send)(BleTransport* test, const Bytes& data);

  private:
    std::thread mThread;
    std::atomic<bool> mDone{false};
    bool mResult = false;
};

class BleTransportIndication : public BleTransport {
  protected:
    void SetUp() override {
        BleTransport::SetUp();
        Indication::test_send = [](BleTransport* t, const Bytes& d) {
            return static_cast<BleTransportIndication*>(t)->send(d, 0x02);
        };
    }
    static bool sent(size_t n) { return ble_fake_nwp::calls("indicate_value").size() == n; }
};

bool (*Indication::test_send)(BleTransport*, const Bytes&) = nullptr;

TEST_F(BleTransportIndication, ConfirmedByTheCentralSucceeds) {
    Indication indication(this, value(237, 4));
    ASSERT_TRUE(eventually([] { return sent(1); }));
    EXPECT_FALSE(indication.done());
    indication_done(0);
    EXPECT_TRUE(indication.result());
    const auto call = ble_fake_nwp::calls("indicate_value")[0];
    EXPECT_EQ(call.handle, HANDLE);
    EXPECT_EQ(call.data, value(237, 4));
    EXPECT_TRUE(ble_fake_nwp::calls("notify_value").empty());
}

TEST_F(BleTransportIndication, NeverConfirmedFailsAfter1000msWithIndicateTimeoutExpired) {
    firmware_env::LogCapture log;
    ble_rig::ManualTick tick;
    Indication indication(this, value(8, 1));
    ASSERT_TRUE(eventually([] { return sent(1); }));
    const uint32_t early = tick.advance_until([] { return false; }, 999);
    EXPECT_FALSE(indication.done()) << "gave up after " << early << " ms";
    tick.advance_until([&] { return indication.done(); });
    EXPECT_FALSE(indication.result());
    EXPECT_NE(log.text().find("Indicate timeout expired"), std::string::npos);
}

TEST_F(BleTransportIndication, FailureReportedForItIsNoSuccess) {
    Indication indication(this, value(8, 1));
    ASSERT_TRUE(eventually([] { return sent(1); }));
    indication_done(0x3E);
    EXPECT_FALSE(indication.result());
}

TEST_F(BleTransportIndication, ResetAtTheDisconnectionFailsTheWaitingIndication) {
    Indication indication(this, value(8, 1));
    ASSERT_TRUE(eventually([] { return sent(1); }));
    run_in_task([&] { ble_transmitter_reset(transmitter); });
    EXPECT_FALSE(indication.result());
}

TEST_F(BleTransportIndication, StaleConfirmationIsDroppedAndNeverSatisfiesTheNextOne) {
    firmware_env::LogCapture log;
    indication_done(0);  // nothing waits for it
    EXPECT_NE(log.text().find("Confirmation dropped, none waiting"), std::string::npos);
    ble_rig::ManualTick tick;
    Indication indication(this, value(8, 1));
    ASSERT_TRUE(eventually([] { return sent(1); }));
    tick.advance_until([&] { return indication.done(); });
    EXPECT_FALSE(indication.result());
}

TEST_F(BleTransportIndication, BusyProcessorIsRetriedEvery100msAndTheRetryLoggedOnce) {
    ble_fake_nwp::script_next("indicate_value", {RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS,
                                                 RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS, RSI_SUCCESS});
    firmware_env::LogCapture log;
    ble_rig::ManualTick tick;
    Indication indication(this, value(8, 1));
    const uint32_t ticks = tick.advance_until([] { return sent(3); });
    EXPECT_GE(ticks, 199u);
    indication_done(0);
    EXPECT_TRUE(indication.result());
    EXPECT_EQ(count_of(log.text(), "Indicate retry: 0022"), 1u) << log.text();
}

TEST_F(BleTransportIndication, StillBusyAfterFourAttemptsFailsWithTheStatus) {
    ble_fake_nwp::script_always("indicate_value", RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS);
    firmware_env::LogCapture log;
    ble_rig::ManualTick tick;
    Indication indication(this, value(8, 1));
    tick.advance_until([&] { return indication.done(); });
    EXPECT_FALSE(indication.result());
    EXPECT_EQ(ble_fake_nwp::calls("indicate_value").size(), 4u);
    EXPECT_NE(log.text().find("Indication failed: FFFFFFD9"), std::string::npos);
}

// --- Canary --------------------------------------------------------------------------------------

TEST(BleDebugCanary, HitOnceReportsTheFirstHitUntilResetHitAlwaysEvery) {
    firmware_env::start();
    run_in_task([] {
        BleDebugCanary* once = ble_debug_canary_alloc(BleCanaryTypeHitOnce, nullptr, nullptr);
        BleDebugCanary* always = ble_debug_canary_alloc(BleCanaryTypeHitAlways, nullptr, nullptr);
        EXPECT_TRUE(ble_debug_canary_hit(once));
        EXPECT_FALSE(ble_debug_canary_hit(once));
        EXPECT_EQ(ble_debug_canary_get_hit_count(once), 2u);
        ble_debug_canary_reset(once);
        EXPECT_EQ(ble_debug_canary_get_hit_count(once), 0u);
        EXPECT_TRUE(ble_debug_canary_hit(once));
        EXPECT_TRUE(ble_debug_canary_hit(always));
        EXPECT_TRUE(ble_debug_canary_hit(always));
        ble_debug_canary_free(once);
        ble_debug_canary_free(always);
    });
}

// --- The worker's transport
// -----------------------------------------------------------------------

class BleDeviceTransport : public testing::Test {
  protected:
    void SetUp() override {
        ble_rig::clean_slate();
        // Every characteristic back to its initial state, its value lock free.
        firmware_env::run_in_task([] {
            ble_rig::Rig& r = ble_rig::rig();
            BleServiceObjectMessage* message = nullptr;
            while (vesk_message_queue_get(r.service_queue, &message, 0) == VeskStatusOk) {
                ble_service_process(message);
            }
            ble_service_deinit(r.nordic);
            ble_service_deinit(r.hm10);
        });
        ble_fake_nwp::reset();
    }
    void TearDown() override { ble_rig::clean_slate(); }

    static uint16_t handle_of(BleServiceObject* service, uint16_t index) {
        return ble_characteristic_get_handle(ble_service_get_char(service, index));
    }
    static uint16_t cccd_of(BleServiceObject* service, uint16_t index) {
        return ble_characteristic_get_cccd_handle(ble_service_get_char(service, index));
    }
    // Values from the other side reach the worker as the GATT model pushes them.
    static void push(uint16_t handle, const Bytes& data, uint8_t cccd_value) {
        firmware_env::run_in_task(
            [&] { ble_worker_send(handle, data.size(), data.data(), cccd_value); });
        ble_rig::barrier();
    }
    static void acknowledge(uint16_t handle, uint8_t cccd_value = 0) {
        firmware_env::run_in_task([&] { ble_worker_receive_confirm(handle, cccd_value); });
        ble_rig::barrier();
    }
    static uint32_t runs_queued() {
        uint32_t n = 0;
        firmware_env::run_in_task(
            [&] { n = vesk_message_queue_get_count(ble_rig::rig().service_queue); });
        return n;
    }
    static size_t responses() { return ble_fake_nwp::calls("gatt_write_response").size(); }
    static std::vector<ble_fake_nwp::Call> errors() {
        std::vector<ble_fake_nwp::Call> out;
        for (const auto& c : ble_fake_nwp::calls("att_error_response")) {
            if (c.handle != ble_rig::BARRIER_HANDLE) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Connected, MTU exchanged, subscribed to HM10 Tx's notifications, encrypted and tuned; the
    // calls on the way forgotten.
    static void ready_central() {
        ble_rig::connect();
        ble_rig::set_mtu(240);
        ble_rig::write(cccd_of(ble_rig::rig().hm10, 1), {0x01, 0x00});
        ble_rig::encrypt();
        ASSERT_TRUE(firmware_env::eventually([] { return !ble_rig::reports().empty(); }));
        ble_fake_nwp::reset();
    }
};

TEST_F(BleDeviceTransport, SixHundredBytesAtMtu240GoOutAs237And237And126InOrder) {
    ready_central();
    const uint16_t tx = handle_of(ble_rig::rig().hm10, 1);
    const Bytes data = value(600, 0);
    push(tx, data, 0x01);
    ASSERT_TRUE(eventually([&] { return notified().size() == 3; }));
    const std::vector<Bytes> chunks = notified();
    EXPECT_EQ(chunks[0], Bytes(data.begin(), data.begin() + 237));
    EXPECT_EQ(chunks[1], Bytes(data.begin() + 237, data.begin() + 474));
    EXPECT_EQ(chunks[2], Bytes(data.begin() + 474, data.end()));
    for (const auto& c : ble_fake_nwp::calls("notify_value")) {
        EXPECT_EQ(c.handle, tx);
        EXPECT_EQ(c.address, Bytes(ble_rig::CENTRAL, ble_rig::CENTRAL + 6));
    }
}

TEST_F(BleDeviceTransport, ValuePushedBeforeTheTuningEndsIsSentAfterIt) {
    ble_rig::connect();
    ble_rig::set_mtu(240);
    const uint16_t tx = handle_of(ble_rig::rig().hm10, 1);
    ble_rig::write(cccd_of(ble_rig::rig().hm10, 1), {0x01, 0x00});
    push(tx, value(20, 3), 0x01);
    EXPECT_TRUE(notified().empty());
    ble_rig::encrypt();  // the tuning ends at its first step: the central reported no features
    ASSERT_TRUE(eventually([&] { return notified().size() == 1; }));
    EXPECT_EQ(notified()[0], value(20, 3));
}

TEST_F(BleDeviceTransport, NothingIsPushedThatTheCentralDidNotSubscribeToOrTheValueCannotCarry) {
    ready_central();
    const uint16_t hm10_tx = handle_of(ble_rig::rig().hm10, 1);      // notify only
    const uint16_t nordic_tx = handle_of(ble_rig::rig().nordic, 1);  // indicate only
    push(hm10_tx, value(4, 1), 0x00);
    push(hm10_tx, value(4, 1), 0x02);
    push(nordic_tx, value(4, 1), 0x01);
    EXPECT_TRUE(ble_fake_nwp::calls("notify_value").empty());
    EXPECT_TRUE(ble_fake_nwp::calls("indicate_value").empty());
}

TEST_F(BleDeviceTransport, ValueWriteIsConfirmedOnlyAfterTheOtherSideAcknowledgesIt) {
    ready_central();
    const uint16_t rx = handle_of(ble_rig::rig().nordic, 0);
    ble_rig::write(rx, value(10, 1));
    EXPECT_EQ(responses(), 0u);
    EXPECT_EQ(runs_queued(), 1u) << "on its way to the other side";
    acknowledge(rx);
    ASSERT_EQ(responses(), 1u);
    const auto response = ble_fake_nwp::calls("gatt_write_response")[0];
    EXPECT_EQ(response.address, Bytes(ble_rig::CENTRAL, ble_rig::CENTRAL + 6));
    EXPECT_EQ(response.a, 0u);
    // An indication's confirmation is never the answer to a Write Request.
    acknowledge(rx, 0x02);
    EXPECT_TRUE(ble_fake_nwp::calls("indicate_confirm").empty());
}

TEST_F(BleDeviceTransport, AcknowledgementBeforeTheReceiverIsEnabledIsConfirmedAtEnabling) {
    ble_rig::connect();
    const uint16_t rx = handle_of(ble_rig::rig().nordic, 0);
    ble_rig::write(rx, value(10, 1));
    acknowledge(rx, 0x00);
    EXPECT_EQ(responses(), 0u);
    ble_rig::encrypt();
    ASSERT_TRUE(eventually([] { return responses() == 1; }));
}

TEST_F(BleDeviceTransport, LateOrMismatchedAcknowledgementsAreDroppedWithALog) {
    ready_central();
    const uint16_t rx = handle_of(ble_rig::rig().nordic, 0);
    const uint16_t session = handle_of(ble_rig::rig().nordic, 2);
    firmware_env::LogCapture log;
    acknowledge(rx);  // nothing waits
    ble_rig::write(rx, value(10, 1));
    acknowledge(session);  // another characteristic's
    EXPECT_EQ(responses(), 0u);
    EXPECT_EQ(count_of(log.text(), "acknowledgement dropped"), 2u) << log.text();
    acknowledge(rx);
    EXPECT_EQ(responses(), 1u);
    acknowledge(rx);  // a second one for the same write
    EXPECT_EQ(responses(), 1u);
}

TEST_F(BleDeviceTransport, SubscriptionWriteIsConfirmedAtOnceAndNeverReachesTheOtherSide) {
    ble_rig::connect();
    const uint16_t cccd = cccd_of(ble_rig::rig().hm10, 1);
    ble_rig::write(cccd, {0x01, 0x00});
    EXPECT_EQ(responses(), 1u);
    EXPECT_EQ(runs_queued(), 0u);
    EXPECT_EQ(ble_characteristic_get_cccd_value(ble_service_get_char(ble_rig::rig().hm10, 1)),
              0x01);
}

struct RefusedWrite {
    const char* name;
    int service;  // 0 Nordic, 1 HM10
    int index;
    bool cccd;
    Bytes value;
    uint8_t error;
};

class BleDeviceTransportRefused : public BleDeviceTransport,
                                  public testing::WithParamInterface<RefusedWrite> {};

TEST_P(BleDeviceTransportRefused, IsAnsweredAtOnceWithItsAttErrorAndChangesNothing) {
    const RefusedWrite& w = GetParam();
    ready_central();
    BleServiceObject* service = w.service == 0 ? ble_rig::rig().nordic : ble_rig::rig().hm10;
    const uint16_t handle = w.cccd ? cccd_of(service, w.index) : handle_of(service, w.index);
    ble_rig::write(handle, w.value);
    const auto refused = errors();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].handle, handle);
    EXPECT_EQ(refused[0].a, 0x12u) << "Write Request";
    EXPECT_EQ(refused[0].b, w.error);
    EXPECT_EQ(responses(), 0u);
    EXPECT_EQ(runs_queued(), 0u);
    // The next write is served: nothing was left waiting.
    ble_rig::write(cccd_of(ble_rig::rig().hm10, 1), {0x00, 0x00});
    EXPECT_EQ(responses(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BleDeviceTransportRefused,
    testing::Values(RefusedWrite{"ZeroLengthValue", 0, 0, false, {}, 0x0D},
                    RefusedWrite{"ValueLongerThanItsMaximum", 0, 2, false, Bytes(5, 1), 0x0D},
                    RefusedWrite{"ReadOnlyValue", 0, 1, false, Bytes(4, 1), 0x03},
                    RefusedWrite{"OneOctetSubscription", 1, 1, true, {0x01}, 0x0D},
                    RefusedWrite{"ThreeOctetSubscription", 1, 1, true, {0x01, 0x00, 0x00}, 0x0D}),
    firmware_env::CaseName());

TEST_F(BleDeviceTransport, WriteToAHandleNotRegisteredIsRefusedAsInvalidHandle) {
    ready_central();
    const uint16_t declaration = static_cast<uint16_t>(handle_of(ble_rig::rig().nordic, 0) - 1);
    ble_rig::write(declaration, {0x01});
    const auto refused = errors();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].b, 0x01u);
}

TEST_F(BleDeviceTransport, ReadsAreAnsweredFromTheOffsetAndRefusedPastTheEnd) {
    ready_central();
    const uint16_t session = handle_of(ble_rig::rig().nordic, 2);  // 4 bytes, initially zero
    auto read = [&](uint16_t offset) {
        rsi_ble_read_req_t r{};
        memcpy(r.dev_addr, ble_rig::CENTRAL, 6);
        r.handle = session;
        r.type = 1;
        r.offset = offset;
        ble_rig::spawn(BleIncomingNwpEventTypeReadRequest, r);
        ble_rig::barrier();
    };
    read(1);
    read(4);
    read(5);
    const auto answers = ble_fake_nwp::calls("gatt_read_response");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].data, Bytes(3, 0));
    EXPECT_EQ(answers[0].b, 1u);
    EXPECT_TRUE(answers[1].data.empty()) << "the end of the value reads as nothing";
    const auto refused = errors();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].a, 0x0Cu) << "Read Blob Request";
    EXPECT_EQ(refused[0].b, 0x07u) << "invalid offset";
}

}  // namespace
