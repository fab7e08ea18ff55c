// The single-core mode: which task runs, and when the running one gives the core up. These run
// only when the scheduler was started with one core (PELORIX_CORES=1).
#include <string>

#include "event_groups.h"
#include "kernel_test_support.h"
#include "queue.h"
#include "semphr.h"
#include "timers.h"
#include "vesk_cpu.h"

namespace {

class SingleCoreTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        if (vesk_host_kernel_cores() != 1) {
            GTEST_SKIP() << "the scheduler runs every task in parallel";
        }
        trace_.clear();
    }
    // Only the task that holds the core appends, so no lock is needed.
    static void mark(char c) { trace_.push_back(c); }
    static std::string trace_;
};

std::string SingleCoreTest::trace_;

// Objects a case may use; fresh for each case.
struct Objects {
    StaticSemaphore_t sem_buffer;
    SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&sem_buffer);
    StaticSemaphore_t mutex_buffer;
    SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&mutex_buffer);
    StaticQueue_t queue_buffer;
    uint8_t queue_storage[4]{};
    QueueHandle_t queue = xQueueCreateStatic(4, 1, queue_storage, &queue_buffer);
    StaticEventGroup_t group_buffer;
    EventGroupHandle_t group = xEventGroupCreateStatic(&group_buffer);
    TaskHandle_t woken = nullptr;
};

struct WakeCase {
    const char* name;
    void (*before)(Objects&);  // on the waker, before the higher-priority task exists
    void (*wait)(Objects&);    // on the higher-priority task
    void (*wake)(Objects&);    // on the waker
};

const WakeCase kWakeCases[] = {
    {"SemaphoreGive", [](Objects&) {}, [](Objects& o) { xSemaphoreTake(o.sem, portMAX_DELAY); },
     [](Objects& o) { xSemaphoreGive(o.sem); }},
    {"MutexGive", [](Objects& o) { xSemaphoreTake(o.mutex, portMAX_DELAY); },
     [](Objects& o) {
         xSemaphoreTake(o.mutex, portMAX_DELAY);
         xSemaphoreGive(o.mutex);
     },
     [](Objects& o) { xSemaphoreGive(o.mutex); }},
    {"QueueSend", [](Objects&) {},
     [](Objects& o) {
         uint8_t item;
         xQueueReceive(o.queue, &item, portMAX_DELAY);
     },
     [](Objects& o) {
         const uint8_t item = 7;
         xQueueSend(o.queue, &item, portMAX_DELAY);
     }},
    {"Notify", [](Objects&) {}, [](Objects&) { ulTaskNotifyTake(pdTRUE, portMAX_DELAY); },
     [](Objects& o) { xTaskNotifyGive(o.woken); }},
    {"EventBits", [](Objects&) {},
     [](Objects& o) { xEventGroupWaitBits(o.group, 0x1, pdTRUE, pdFALSE, portMAX_DELAY); },
     [](Objects& o) { xEventGroupSetBits(o.group, 0x1); }},
    {"Resume", [](Objects&) {}, [](Objects&) { vTaskSuspend(nullptr); },
     [](Objects& o) { vTaskResume(o.woken); }},
};

// The helper's join polls, so tasks end on the host thread: polling in a task would keep the idle
// task from reaping.
using Task = std::unique_ptr<TestTask>;

// The woken task preempts the waker inside the waking call.
TEST_F(SingleCoreTest, WokenHigherPriorityTaskRunsBeforeTheWakersNextLine) {
    for (const WakeCase& c : kWakeCases) {
        SCOPED_TRACE(c.name);
        trace_.clear();
        Objects o;
        Task high;
        run([&] {
            c.before(o);
            high = std::make_unique<TestTask>("High", 20, [&] {
                mark('h');
                c.wait(o);
                mark('H');
            });
            o.woken = high->handle();
            mark('w');
            c.wake(o);
            mark('W');
        });
        EXPECT_EQ(trace_, "hwHW");
    }
}

TEST_F(SingleCoreTest, CreatingOrRaisingAHigherPriorityTaskSwitchesAtOnce) {
    Task created;
    Task raised;
    run([&] {
        created = std::make_unique<TestTask>("Created", 20, [] { mark('c'); });
        mark('1');
        raised = std::make_unique<TestTask>("Raised", 5, [] { mark('r'); });
        mark('2');
        vTaskPrioritySet(raised->handle(), 20);
        mark('3');
    });
    EXPECT_EQ(trace_, "c12r3");
}

TEST_F(SingleCoreTest, TimerTaskRunsDeferredCallsBeforeTheCallersNextLine) {
    run([] {
        xTimerPendFunctionCall([](void*, uint32_t) { mark('t'); }, nullptr, 0, portMAX_DELAY);
        mark('1');
    });
    EXPECT_EQ(trace_, "t1");
}

// Without inheritance the middle task would finish its work before the low one releases.
TEST_F(SingleCoreTest, MutexHolderInheritsTheWaitersPriority) {
    StaticSemaphore_t buffer;
    SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&buffer);
    UBaseType_t inherited = 0;
    Task middle;
    Task high;
    run([&] {
        vTaskPrioritySet(nullptr, 2);
        xSemaphoreTake(mutex, portMAX_DELAY);
        middle = std::make_unique<TestTask>("Middle", 3, [&] {
            mark('m');
            high = std::make_unique<TestTask>("High", 4, [&] {
                mark('h');
                xSemaphoreTake(mutex, portMAX_DELAY);
                mark('H');
                xSemaphoreGive(mutex);
            });
            mark('M');
        });
        inherited = uxTaskPriorityGet(nullptr);
        mark('l');
        xSemaphoreGive(mutex);
        mark('L');
    });
    EXPECT_EQ(inherited, 4u);
    EXPECT_EQ(trace_, "mhlHML");
}

// Handlers readying a task switch at the running task's next kernel call, so a task that polls
// through the kernel for what a higher-priority task does still gets there.
TEST_F(SingleCoreTest, HandlerWakePreemptsARunningTaskAtItsNextKernelCall) {
    static SemaphoreHandle_t sem;
    StaticSemaphore_t buffer;
    sem = xSemaphoreCreateBinaryStatic(&buffer);
    constexpr int kLine = 41;
    vesk_cpu_irq_set_handler(kLine, [] { xSemaphoreGiveFromISR(sem, nullptr); });
    vesk_cpu_irq_enable(kLine);
    std::atomic<bool> flag{false};
    std::atomic<bool> polling{false};
    TestTask high("High", 20, [&] {
        xSemaphoreTake(sem, portMAX_DELAY);
        flag = true;
    });
    TestTask low("Low", 5, [&] {
        polling = true;
        while (!flag) {
            taskENTER_CRITICAL();
            taskEXIT_CRITICAL();
        }
    });
    ASSERT_TRUE(wait_for([&] { return polling.load(); }));
    vesk_cpu_irq_set_pending(kLine);
    high.join();
    low.join();
    vesk_cpu_irq_disable(kLine);
    vesk_cpu_irq_set_handler(kLine, nullptr);
}

// Two busy tasks of one priority: only the tick moves the core from one to the other, and they
// never run at the same time.
TEST_F(SingleCoreTest, EqualPrioritiesTakeTurnsAtTheTickOneAtATime) {
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> stop{false};
    std::atomic<char> last{0};
    std::atomic<int> turns{0};
    auto spin = [&](char me) {
        while (!stop) {
            if (in_flight.fetch_add(1) != 0) {
                overlap = true;
            }
            if (last.exchange(me) != me) {
                ++turns;
            }
            in_flight.fetch_sub(1);
            taskENTER_CRITICAL();
            taskEXIT_CRITICAL();
            // Room for the host thread at the core lock.
            usleep(20);
        }
    };
    TestTask a("SpinA", 10, [&] { spin('a'); });
    TestTask b("SpinB", 10, [&] { spin('b'); });
    ASSERT_TRUE(wait_for([&] { return turns.load() >= 1; }));
    // With the tick standing still the first one keeps the core.
    usleep(20000);
    EXPECT_EQ(turns.load(), 1);
    for (int i = 2; i <= 6; ++i) {
        vesk_host_tick_advance(1);
        ASSERT_TRUE(wait_for([&] { return turns.load() >= i; }));
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_FALSE(overlap.load());
}

}  // namespace
