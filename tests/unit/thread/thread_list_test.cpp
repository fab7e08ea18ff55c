/*
 * Checks how a thread list turns run-time counters into CPU shares and drops items that a snapshot
 * did not see. The first half needs no running kernel: it inserts items under made-up ids, writes
 * their ticks and counters directly and calls vesk_thread_list_process with chosen run-times. The
 * second half starts the kernel, where vesk_thread_enumerate fills the list from live tasks. Load
 * figures there need two snapshots of the same list, with the work to be measured finished in
 * between.
 */
#include "core/thread_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/kernel.h"
#include "firmware_env.h"
#include "vesk_cpu.h"

using firmware_env::run_in_task;

namespace {

// Gives a null pointer for 0, so callers count from 1. The ids serve only as keys.
VeskThreadId fake_id(uintptr_t n) {
    return reinterpret_cast<VeskThreadId>(n * 64);
}

// --- The arithmetic of a snapshot, on a list filled by hand -----------------------------------

struct CpuCase {
    const char* name;
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t runtime_previous;
    uint32_t runtime_current;
    float cpu;
};

void PrintTo(const CpuCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadListCpuTest : public testing::TestWithParam<CpuCase> {};

// The first pass gives the list a run-time to measure from, the second one closes the span. The
// item's tick equals the tick of both passes, because an item with another tick would be dropped
// before its share could be read. The counters are written between the passes, so the second pass
// works on the values of the case.
TEST_P(ThreadListCpuTest, ShareOfTheSpan) {
    const CpuCase& c = GetParam();
    VeskThreadList* list = vesk_thread_list_alloc();
    VeskThreadListItem* item = vesk_thread_list_get_or_insert(list, fake_id(1));
    item->tick = 7;
    vesk_thread_list_process(list, c.runtime_previous, 7);
    item->counter_previous = c.counter_previous;
    item->counter_current = c.counter_current;
    vesk_thread_list_process(list, c.runtime_current, 7);
    EXPECT_FLOAT_EQ(vesk_thread_list_get_at(list, 0)->cpu, c.cpu);
    vesk_thread_list_free(list);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadListCpuTest,
                         testing::Values(CpuCase{"Quarter", 1000, 1250, 5000, 6000, 25.0f},
                                         CpuCase{"NoPreviousCounter", 0, 500, 5000, 6000, 0.0f},
                                         CpuCase{"NoCurrentCounter", 500, 0, 5000, 6000, 0.0f},
                                         CpuCase{"Idle", 500, 500, 5000, 6000, 0.0f},
                                         CpuCase{"WrappedCounters", 0xFFFFFF00, 0x00000100,
                                                 0xFFFFF000, 0x00000800, 0x200 * 100.0f / 0x1800},
                                         CpuCase{"TwoCoresWorth", 1000, 3000, 0, 1000, 200.0f},
                                         CpuCase{"AboveTwoHundredIsNoise", 1000, 3001, 0, 1000,
                                                 0.0f}),
                         firmware_env::CaseName());

TEST(ThreadListTest, ItemsNotSeenBySnapshotAreDropped) {
    VeskThreadList* list = vesk_thread_list_alloc();
    const uint32_t ticks[] = {5, 4, 4, 5, 4};  // the snapshot's tick is 5
    // Index 0 to 4 becomes ids 1 to 5, so ids 2, 3 and 5 carry the stale tick 4, and ids 1 and 4
    // stay.
    for (uintptr_t i = 0; i < 5; i++) {
        vesk_thread_list_get_or_insert(list, fake_id(i + 1))->tick = ticks[i];
    }
    vesk_thread_list_process(list, 100, 5);
    // Two neighbours go in one pass: the walk goes on with the item that moved up.
    ASSERT_EQ(vesk_thread_list_size(list), 2u);
    EXPECT_EQ(vesk_thread_list_get_at(list, 0)->thread, fake_id(1));
    EXPECT_EQ(vesk_thread_list_get_at(list, 1)->thread, fake_id(4));
    // The dictionary forgot them too: asking again makes a fresh item at the end.
    VeskThreadListItem* again = vesk_thread_list_get_or_insert(list, fake_id(2));
    EXPECT_EQ(again->tick, 0u);
    EXPECT_EQ(vesk_thread_list_size(list), 3u);
    // Looking up a survivor must not insert: the id still leads to the item at its new position 1,
    // moved down from 3.
    EXPECT_EQ(vesk_thread_list_get_or_insert(list, fake_id(4)), vesk_thread_list_get_at(list, 1));
    vesk_thread_list_free(list);
}

TEST(ThreadListDeathTest, PositionPastTheEndIsAFailedCheck) {
    // With one item, position 1 is the first one past the end. The whole body runs in a child
    // process, so the failed check ends only that process, with exit code 70.
    EXPECT_EXIT(
        {
            firmware_env::init_core();
            VeskThreadList* list = vesk_thread_list_alloc();
            vesk_thread_list_get_or_insert(list, fake_id(1));
            vesk_thread_list_get_at(list, 1);
        },
        testing::ExitedWithCode(70), "vesk_check failed");
}

// --- Snapshots of the running kernel ----------------------------------------------------------

class ThreadEnumerateTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }
};

// Walks the list and returns the first item of that name, or nullptr. The item belongs to the list
// and a new snapshot may drop it, so look it up again after each vesk_thread_enumerate.
const VeskThreadListItem* find_named(VeskThreadList* list, const char* name) {
    for (size_t i = 0; i < vesk_thread_list_size(list); i++) {
        const VeskThreadListItem* item = vesk_thread_list_get_at(list, i);
        if (strcmp(item->name, name) == 0) {
            return item;
        }
    }
    return nullptr;
}

std::atomic<uint32_t> spin_rounds{0};

// A fixed amount of work, so that the task has run-time to show whatever the machine's load.
int32_t spin_then_wait(void*) {
    for (;;) {
        // The wait clears the flag, so each setting of 0x1 buys one round; between rounds the task
        // is Blocked.
        vesk_thread_flags_wait(0x1, VeskFlagWaitAny, VeskWaitForever);
        volatile uint64_t sum = 0;
        for (uint64_t i = 0; i < 20000000; i++) {
            sum = sum + i;
        }
        spin_rounds++;
    }
}

TEST_F(ThreadEnumerateTest, FirstSnapshotHasNoLoadSecondHasRealFigures) {
    run_in_task([] {
        VeskThread* busy = vesk_thread_alloc_ex("Busy", 16384, spin_then_wait, nullptr);
        vesk_thread_set_appid(busy, "busy_app");
        vesk_thread_start(busy);
        vesk_thread_flags_set(vesk_thread_get_id(busy), 0x1);
        // Counted before it is back in its wait.
        while (spin_rounds.load() < 1 ||
               eTaskGetState(static_cast<TaskHandle_t>(vesk_thread_get_id(busy))) != eBlocked) {
            vesk_delay_tick(1);
        }

        VeskThreadList* list = vesk_thread_list_alloc();
        ASSERT_TRUE(vesk_thread_enumerate(list));
        ASSERT_GE(vesk_thread_list_size(list), 3u);
        // One snapshot has no earlier counters to subtract, so every share is still 0.
        for (size_t i = 0; i < vesk_thread_list_size(list); i++) {
            EXPECT_EQ(vesk_thread_list_get_at(list, i)->cpu, 0.0f)
                << vesk_thread_list_get_at(list, i)->name;
        }
        const VeskThreadListItem* item = find_named(list, "Busy");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->thread, vesk_thread_get_id(busy));
        EXPECT_STREQ(item->app_id, "busy_app");
        EXPECT_STREQ(item->state, "Blocked");
        EXPECT_EQ(item->priority, VeskThreadPriorityNormal);
        EXPECT_GT(item->stack_min_free, 0u);
        EXPECT_GT(item->stack_size, 0u);
        EXPECT_EQ(item->heap, 0u);  // not traced

        const VeskThreadListItem* idle = find_named(list, "(-_-)");
        ASSERT_NE(idle, nullptr);
        EXPECT_STREQ(idle->app_id, "system");
        EXPECT_EQ(idle->priority, VeskThreadPriorityIdle);
        ASSERT_NE(find_named(list, "TimersSrv"), nullptr);

        vesk_thread_flags_set(vesk_thread_get_id(busy), 0x1);
        while (spin_rounds.load() < 2) {
            vesk_delay_tick(1);
        }
        ASSERT_TRUE(vesk_thread_enumerate(list));
        item = find_named(list, "Busy");
        ASSERT_NE(item, nullptr);
        EXPECT_GT(item->counter_current, item->counter_previous);
        EXPECT_GT(item->cpu, 0.0f);
        EXPECT_LE(item->cpu, 200.0f);
        vesk_thread_list_free(list);
    });
}

TEST_F(ThreadEnumerateTest, EndedTaskDisappearsAtNextSnapshot) {
    run_in_task([] {
        VeskThread* brief = vesk_thread_alloc_ex(
            "Brief", 8192,
            [](void*) -> int32_t {
                return static_cast<int32_t>(
                    vesk_thread_flags_wait(1, VeskFlagWaitAny, VeskWaitForever));
            },
            nullptr);
        vesk_thread_start(brief);
        VeskThreadList* list = vesk_thread_list_alloc();
        vesk_thread_enumerate(list);
        EXPECT_NE(find_named(list, "Brief"), nullptr);

        vesk_thread_flags_set(vesk_thread_get_id(brief), 1);
        vesk_thread_join(brief);
        vesk_thread_free(brief);
        vesk_delay_tick(2);  // a later tick marks the next snapshot

        vesk_thread_enumerate(list);
        EXPECT_EQ(find_named(list, "Brief"), nullptr);
        vesk_thread_list_free(list);
    });
}

TEST_F(ThreadEnumerateTest, TaskThatDeletedItselfIsListedUntilReaped) {
    // Static because the kernel keeps using this memory after the creating call, until the idle
    // task has reaped the task.
    static StaticTask_t tcb;
    // Room for the host's thread exit, which the stack figure counts, under any sanitizer.
    static StackType_t stack[16384];
    run_in_task([] {
        // A suspended idle task reaps nothing, which holds the task in its Deleted state.
        TaskHandle_t idle = xTaskGetIdleTaskHandle();
        vTaskSuspend(idle);
        TaskHandle_t gone = xTaskCreateStatic([](void*) { vTaskDelete(nullptr); }, "Gone", 16384,
                                              nullptr, VeskThreadPriorityNormal, stack, &tcb);
        while (eTaskGetState(gone) != eDeleted) {
            vesk_delay_tick(1);
        }
        VeskThreadList* list = vesk_thread_list_alloc();
        EXPECT_TRUE(vesk_thread_enumerate(list));
        const VeskThreadListItem* item = find_named(list, "Gone");
        // EXPECT and the if below rather than ASSERT: an ASSERT would leave the body at once, with
        // the idle task still suspended.
        EXPECT_NE(item, nullptr);
        if (item) {
            EXPECT_EQ(item->thread, gone);
            EXPECT_STREQ(item->state, "Deleted");
            EXPECT_STREQ(item->app_id, "system");
            EXPECT_GT(item->stack_min_free, 0u);
        }
        vTaskResume(idle);
        // Its memory is free to go only once a snapshot no longer shows it.
        for (int i = 0; i < 20000 && find_named(list, "Gone"); i++) {
            vesk_delay_tick(1);
            vesk_thread_enumerate(list);
        }
        EXPECT_EQ(find_named(list, "Gone"), nullptr);
        vesk_thread_list_free(list);
    });
}

constexpr uint32_t BUSY_IRQ = 6;
std::atomic<bool> busy_irq_done{false};

void busy_irq_handler() {
    volatile uint64_t sum = 0;
    for (uint64_t i = 0; i < 20000000; i++) {
        sum = sum + i;
    }
    busy_irq_done = true;
}

TEST_F(ThreadEnumerateTest, InterruptTimeIsAShareOfTheSpan) {
    run_in_task([] {
        VeskThreadList* list = vesk_thread_list_alloc();
        vesk_thread_enumerate(list);
        // Handler first, then enable, then pending, so the interrupt has its handler by the time
        // it can fire.
        vesk_cpu_irq_set_handler(BUSY_IRQ, busy_irq_handler);
        vesk_cpu_irq_enable(BUSY_IRQ);
        vesk_cpu_irq_set_pending(BUSY_IRQ);
        while (!busy_irq_done.load()) {
            vesk_delay_tick(1);
        }
        vesk_cpu_irq_disable(BUSY_IRQ);
        vesk_thread_enumerate(list);
        const float share = vesk_thread_list_get_isr_time(list);
        // A fraction from 0 to 1, unlike an item's cpu, which is a percentage.
        EXPECT_GT(share, 0.0f);
        EXPECT_LE(share, 1.0f);
        vesk_thread_list_free(list);
    });
}

}  // namespace
