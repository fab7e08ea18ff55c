// Software timers and deferred calls on the timer task.
#include "timers.h"
#include "kernel_test_support.h"
#include "vesk_cpu.h"

namespace {

// Counts callbacks through the timer ID, which holds the address of fired_, so a test only has to
// move the tick and read the count. The count is atomic because the callback runs on the timer
// task and not in the test body.
class TimerTest : public KernelTest {
  protected:
    static void count(TimerHandle_t t) {
        static_cast<std::atomic<int>*>(pvTimerGetTimerID(t))->fetch_add(1);
    }
    void create(BaseType_t periodic, TickType_t period) {
        timer_ = xTimerCreateStatic("T", period, periodic, &fired_, count, &buffer_);
    }
    // xTimerDelete only queues a command. The zero-tick advance lets the timer task carry it out
    // before buffer_ and fired_ go away with the fixture.
    void TearDown() override {
        if (timer_) {
            run([&] { xTimerDelete(timer_, portMAX_DELAY); });
            vesk_host_tick_advance(0);
        }
    }
    // Sends a command from a task, as the firmware does, and lets the timer task take it.
    template <class F>
    void command(F f) {
        run([&] { EXPECT_EQ(f(), pdPASS); });
        vesk_host_tick_advance(0);
    }
    StaticTimer_t buffer_;
    TimerHandle_t timer_ = nullptr;
    std::atomic<int> fired_{0};
};

TEST_F(TimerTest, OneShotFiresOnceAtItsPeriod) {
    create(pdFALSE, 10);
    command([&] { return xTimerStart(timer_, 0); });
    EXPECT_EQ(xTimerIsTimerActive(timer_), pdTRUE);
    vesk_host_tick_advance(9);
    EXPECT_EQ(fired_.load(), 0);
    vesk_host_tick_advance(1);
    EXPECT_EQ(fired_.load(), 1);
    vesk_host_tick_advance(100);
    EXPECT_EQ(fired_.load(), 1);
    EXPECT_EQ(xTimerIsTimerActive(timer_), pdFALSE);
}

TEST_F(TimerTest, PeriodicFiresEveryPeriodUntilStopped) {
    create(pdTRUE, 10);
    command([&] { return xTimerStart(timer_, 0); });
    // Expiries fall 10, 20 and 30 ticks after the start, so 35 ticks give three. The fourth would
    // come at 40.
    vesk_host_tick_advance(35);
    EXPECT_EQ(fired_.load(), 3);
    command([&] { return xTimerStop(timer_, 0); });
    vesk_host_tick_advance(100);
    EXPECT_EQ(fired_.load(), 3);
    EXPECT_EQ(xTimerIsTimerActive(timer_), pdFALSE);
}

TEST_F(TimerTest, ResetRestartsThePeriodFromTheCall) {
    create(pdFALSE, 10);
    command([&] { return xTimerStart(timer_, 0); });
    vesk_host_tick_advance(6);
    // The reset at tick 6 moves the expiry from 10 to 16. Nine more ticks reach 15 with no
    // callback, and the next one fires it.
    command([&] { return xTimerReset(timer_, 0); });
    vesk_host_tick_advance(9);
    EXPECT_EQ(fired_.load(), 0);
    vesk_host_tick_advance(1);
    EXPECT_EQ(fired_.load(), 1);
    // Changing the period also starts a dormant timer, so the expired one-shot fires again 3 ticks
    // later without xTimerStart.
    command([&] { return xTimerChangePeriod(timer_, 3, 0); });
    EXPECT_EQ(xTimerGetPeriod(timer_), 3u);
    vesk_host_tick_advance(3);
    EXPECT_EQ(fired_.load(), 2);
}

TEST_F(TimerTest, PendedFunctionsRunOnTheTimerTaskInOrder) {
    struct Log {
        uint32_t calls[4];
        int n;
        bool on_timer_task;
    };
    static Log log;
    // The log is static, so it is cleared here to start from n = 0 if the test is repeated in one
    // process.
    log = {};
    auto fn = [](void* p, uint32_t v) {
        auto* l = static_cast<Log*>(p);
        l->calls[l->n++] = v;
        l->on_timer_task = xTaskGetCurrentTaskHandle() == xTimerGetTimerDaemonTaskHandle();
    };
    run([&] {
        EXPECT_EQ(xTimerPendFunctionCall(fn, &log, 1, 0), pdPASS);
        EXPECT_EQ(xTimerPendFunctionCall(fn, &log, 2, 0), pdPASS);
    });
    vesk_cpu_disable_irq();
    EXPECT_EQ(xTimerPendFunctionCallFromISR(fn, &log, 3, nullptr), pdPASS);
    vesk_cpu_enable_irq();
    vesk_host_tick_advance(0);
    // The fields of Log are not atomic, so they are read under the core lock.
    vesk_core_lock();
    EXPECT_EQ(log.n, 3);
    EXPECT_EQ(log.calls[0], 1u);
    EXPECT_EQ(log.calls[1], 2u);
    EXPECT_EQ(log.calls[2], 3u);
    EXPECT_TRUE(log.on_timer_task);
    vesk_core_unlock();
}

}  // namespace
