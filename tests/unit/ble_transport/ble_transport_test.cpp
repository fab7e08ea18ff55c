// The data transport's transmitters on a fake processor: notifications queued on a worker-like
// thread's event loop and sent once enabled, with the processor's buffer-full backpressure;
// indications one at a time, each waited for until confirmed. The kit thread's reports are made
// from kernel tasks of the test; long waits run with the tick taken over, so that nothing depends
// on how fast the machine is.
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

// The tick moves only when the test says so while in scope.
class ManualTick {
  public:
    ManualTick() { vesk_host_tick_set_manual(true); }
    ~ManualTick() { vesk_host_tick_set_manual(false); }
    ManualTick(const ManualTick&) = delete;
    ManualTick& operator=(const ManualTick&) = delete;

    // One tick at a time until done() or limit ticks; the ticks it took.
    uint32_t advance_until(const std::function<bool()>& done, uint32_t limit = 5000) {
        uint32_t ticks = 0;
        while (!done() && ticks < limit) {
            vesk_host_tick_advance(1);
            ticks++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return ticks;
    }
};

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
    std::vector<Bytes> notified() {
        std::vector<Bytes> out;
        for (const auto& c : ble_fake_nwp::calls("notify_value")) {
            out.push_back(c.data);
        }
        return out;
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
        ManualTick tick;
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
    EXPECT_GE(waited, 499u);
    EXPECT_LE(waited, 600u);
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
    ManualTick tick;
    Indication indication(this, value(8, 1));
    ASSERT_TRUE(eventually([] { return sent(1); }));
    const uint32_t early = tick.advance_until([] { return false; }, 999);
    EXPECT_FALSE(indication.done()) << "gave up after " << early << " ms";
    const uint32_t rest = tick.advance_until([&] { return indication.done(); });
    EXPECT_FALSE(indication.result());
    EXPECT_LE(early + rest, 1100u);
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
    ManualTick tick;
    Indication indication(this, value(8, 1));
    ASSERT_TRUE(eventually([] { return sent(1); }));
    tick.advance_until([&] { return indication.done(); });
    EXPECT_FALSE(indication.result());
}

TEST_F(BleTransportIndication, BusyProcessorIsRetriedEvery100msAndTheRetryLoggedOnce) {
    ble_fake_nwp::script_next("indicate_value", {RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS,
                                                 RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS, RSI_SUCCESS});
    firmware_env::LogCapture log;
    ManualTick tick;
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
    ManualTick tick;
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

}  // namespace
