// Tasks: notifications, thread-local pointers, delays, the tick, states, the system snapshot,
// scheduler suspension and the assertion hook.
#include <time.h>

#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "semphr.h"
#include "timers.h"
#include "vesk_cpu.h"

namespace {

// TaskDeathTest further down is an alias of this fixture, so its cases get the same setup.
class TaskTest : public KernelTest {};

TEST_F(TaskTest, NotificationSlotsAreIndependent) {
    run([] {
        TaskHandle_t me = xTaskGetCurrentTaskHandle();
        uint32_t value = 0;
        // Nothing pending: a wait without time-out fails and reports the present value.
        ASSERT_EQ(xTaskNotifyIndexed(me, 1, 0x5, eSetValueWithOverwrite), pdPASS);
        // A successful wait ends the pending state, but with both clear masks 0 the value stays.
        // The second wait therefore fails and still reports 0x5.
        ASSERT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &value, 0), pdTRUE);
        EXPECT_EQ(value, 0x5u);
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &value, 0), pdFALSE);
        EXPECT_EQ(value, 0x5u);

        // A notification pending in slot 2 must not satisfy waits on slots 0 and 1.
        ASSERT_EQ(xTaskNotifyIndexed(me, 2, 0x10, eSetBits), pdPASS);
        EXPECT_EQ(xTaskNotifyWaitIndexed(0, 0, 0, &value, 0), pdFALSE);
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &value, 0), pdFALSE);
        // The exit mask wipes the whole value, but the wait reports it from before the clear:
        // value gets 0x10 and the slot ends at 0.
        EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0, 0xFFFFFFFF, &value, 0), pdTRUE);
        EXPECT_EQ(value, 0x10u);
        // A clear mask of 0 only reads the value. Slot 1 still holds 0x5 because none of its waits
        // cleared anything.
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(me, 2, 0), 0u);
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(me, 1, 0xFFFFFFFF), 0x5u);
    });
}

TEST_F(TaskTest, NotificationClearOnEntryOnlyWhenNothingIsPending) {
    run([] {
        TaskHandle_t me = xTaskGetCurrentTaskHandle();
        uint32_t value = 0;
        // Pending: the entry clear is skipped, the exit clear applies.
        xTaskNotifyIndexed(me, 1, 0x3, eSetValueWithOverwrite);
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0xFFFFFFFF, 0x1, &value, 0), pdTRUE);
        EXPECT_EQ(value, 0x3u);
        // Of 0x3 the exit mask 0x1 removed one bit, leaving 0x2. Had the entry mask been applied
        // too, nothing would be left.
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(me, 1, 0), 0x2u);
        // Not pending: the entry clear applies even though the wait then times out.
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0x2, 0, &value, 0), pdFALSE);
        // The entry mask 0x2 removed the remaining bit before the value was reported.
        EXPECT_EQ(value, 0x0u);
    });
}

TEST_F(TaskTest, NotificationActions) {
    run([] {
        TaskHandle_t me = xTaskGetCurrentTaskHandle();
        uint32_t previous = 0;
        xTaskNotifyIndexed(me, 0, 7, eSetValueWithOverwrite);
        // Value 7 is still pending, so an action that may not overwrite is refused and leaves it
        // alone.
        EXPECT_EQ(xTaskNotifyIndexed(me, 0, 8, eSetValueWithoutOverwrite), pdFAIL);
        // An increment is accepted even while a notification is pending: previous gets 7 and the
        // value becomes 8.
        EXPECT_EQ(xTaskNotifyAndQueryIndexed(me, 0, 0, eIncrement, &previous), pdPASS);
        EXPECT_EQ(previous, 7u);
        // This drops the pending state but not the value; the second call finds nothing pending
        // and says so. Only then can the next notify without overwrite store its 9.
        EXPECT_EQ(xTaskNotifyStateClearIndexed(me, 0), pdPASS);
        EXPECT_EQ(xTaskNotifyStateClearIndexed(me, 0), pdFAIL);
        EXPECT_EQ(xTaskNotifyIndexed(me, 0, 9, eSetValueWithoutOverwrite), pdPASS);
        xTaskNotifyGiveIndexed(me, 0);
        // Take as a counting semaphore decrements, as a binary one clears.
        EXPECT_EQ(ulTaskNotifyTakeIndexed(0, pdFALSE, 0), 10u);
        EXPECT_EQ(ulTaskNotifyTakeIndexed(0, pdTRUE, 0), 9u);
        EXPECT_EQ(ulTaskNotifyTakeIndexed(0, pdTRUE, 0), 0u);
    });
}

TEST_F(TaskTest, NotificationOnOtherSlotDoesNotEndAWait) {
    // The start value -1 differs from both pdTRUE and pdFALSE, so a wait that never finished
    // cannot pass for either.
    std::atomic<BaseType_t> result{-1};
    std::atomic<uint32_t> value{0};
    TestTask waiter("Waiter", 16, [&] {
        uint32_t v = 0;
        result = xTaskNotifyWaitIndexed(2, 0, 0, &v, 10);
        value = v;
    });
    ASSERT_TRUE(wait_blocked(waiter.handle()));
    // The waiter listens on slot 2; this goes to slot 1. Still being blocked after 5 of its 10
    // ticks shows that the wrong slot did not wake it.
    xTaskNotifyIndexed(waiter.handle(), 1, 0x40, eSetBits);
    vesk_host_tick_advance(5);
    EXPECT_EQ(eTaskGetState(waiter.handle()), eBlocked);
    BaseType_t woken = pdFALSE;
    // Masking gives the FromISR call the exclusion it would have inside a handler; the waiter is
    // joined only after the mask is lifted.
    vesk_cpu_disable_irq();
    xTaskNotifyIndexedFromISR(waiter.handle(), 2, 0x80, eSetBits, &woken);
    vesk_cpu_enable_irq();
    waiter.join();
    EXPECT_EQ(woken, pdTRUE);
    EXPECT_EQ(result.load(), pdTRUE);
    EXPECT_EQ(value.load(), 0x80u);
}

TEST_F(TaskTest, ThreadLocalPointersArePerTaskAndSlot) {
    int a = 0, b = 0;
    run([&] {
        // A null handle means the calling task, and the slots of a new task start out null.
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 2), nullptr);
        vTaskSetThreadLocalStoragePointer(nullptr, 0, &a);
        vTaskSetThreadLocalStoragePointer(nullptr, 2, &b);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), &a);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 1), nullptr);
        EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(xTaskGetCurrentTaskHandle(), 2), &b);
    });
    // The second run is a different task, so it must not see the pointer the first one stored in
    // slot 0.
    run([] { EXPECT_EQ(pvTaskGetThreadLocalStoragePointer(nullptr, 0), nullptr); });
}

TEST_F(TaskTest, DelayBlocksForItsTicksAndDelayUntilDoesNotDrift) {
    std::atomic<TickType_t> woke_at{0};
    std::atomic<BaseType_t> late{-1};
    // The tick moves only when the test advances it, so this value also holds at the moment the
    // sleeper starts its delay.
    const TickType_t start = now();
    TestTask sleeper("Sleeper", 16, [&] {
        vTaskDelay(3);
        woke_at = xTaskGetTickCount();
        TickType_t last = start;
        // The call measures from last, not from the present tick. The target start + 2 lies behind
        // start + 3, so it returns pdFALSE without blocking and needs no further tick.
        late = xTaskDelayUntil(&last, 2);  // start + 2 has passed already
    });
    ASSERT_TRUE(wait_blocked(sleeper.handle()));
    vesk_host_tick_advance(2);
    EXPECT_EQ(eTaskGetState(sleeper.handle()), eBlocked);
    vesk_host_tick_advance(1);
    sleeper.join();
    EXPECT_EQ(woke_at.load(), start + 3);
    EXPECT_EQ(late.load(), pdFALSE);
}

// The count wraps at 32 bits; the overflow counter keeps the high part and waits across the wrap
// still last their ticks.
TEST_F(TaskTest, TickWrapsWithOverflowCountAndWaitsSpanTheWrap) {
    const BaseType_t overflows = xTaskGetTickOverflowCount();
    // Leaves the count at 0xFFFFFFFF - 2 = 0xFFFFFFFD, three ticks before it returns to 0. The
    // unsigned arithmetic works from whatever tick earlier cases left behind.
    vesk_host_tick_advance(0xFFFFFFFFu - now() - 2);
    ASSERT_EQ(now(), 0xFFFFFFFDu);
    std::atomic<TickType_t> woke_at{0};
    TestTask sleeper("Sleeper", 16, [&] {
        TimeOut_t timeout;
        vTaskSetTimeOutState(&timeout);
        TickType_t remaining = 5;
        // No tick has passed since the time-out state was taken, so the limit of 5 has not
        // expired.
        EXPECT_EQ(xTaskCheckForTimeOut(&timeout, &remaining), pdFALSE);
        vTaskDelay(5);
        // The check may change remaining, so the full limit is set again before it is measured
        // against the same start.
        remaining = 5;
        EXPECT_EQ(xTaskCheckForTimeOut(&timeout, &remaining), pdTRUE);
        woke_at = xTaskGetTickCount();
    });
    ASSERT_TRUE(wait_blocked(sleeper.handle()));
    // Four ticks go from 0xFFFFFFFD over 0xFFFFFFFE, 0xFFFFFFFF and 0 to 1: the overflow count
    // rises by one while the sleeper still has one tick to go.
    vesk_host_tick_advance(4);
    EXPECT_EQ(eTaskGetState(sleeper.handle()), eBlocked);
    EXPECT_EQ(xTaskGetTickOverflowCount(), overflows + 1);
    vesk_host_tick_advance(1);
    sleeper.join();
    // 0xFFFFFFFD + 5 wraps to 2.
    EXPECT_EQ(woke_at.load(), 2u);
}

TEST_F(TaskTest, SuspendResumeAndDeleteOfAnotherTask) {
    StaticSemaphore_t buffer;
    SemaphoreHandle_t never = xSemaphoreCreateBinaryStatic(&buffer);
    StaticTask_t tcb;
    static StackType_t stack[256];
    TaskHandle_t victim = xTaskCreateStatic(
        [](void* s) {
            // The body never returns, because a task function that does so hits the kernel's
            // assertion. After its take it suspends itself, and the loop repeats that if it is
            // ever resumed.
            xSemaphoreTake(static_cast<SemaphoreHandle_t>(s), portMAX_DELAY);
            for (;;) {
                vTaskSuspend(nullptr);
            }
        },
        "Victim", 256, never, 16, stack, &tcb);
    // With static creation the handle is the address of the control block, so tcb must outlive
    // every use of victim.
    ASSERT_EQ(victim, reinterpret_cast<TaskHandle_t>(&tcb));
    ASSERT_TRUE(wait_blocked(victim));
    const UBaseType_t tasks = uxTaskGetNumberOfTasks();
    EXPECT_STREQ(pcTaskGetName(victim), "Victim");
    // The victim is suspended while it waits for the semaphore, which ends its place among the
    // waiters.
    vTaskSuspend(victim);
    EXPECT_EQ(eTaskGetState(victim), eSuspended);
    // Suspended, it takes nothing given meanwhile.
    xSemaphoreGive(never);
    // The give went into the count instead of to the victim, which only retries after being
    // resumed.
    EXPECT_EQ(uxSemaphoreGetCount(never), 1u);
    vTaskResume(victim);
    // After the resume, the suspended state can only come from the victim's own vTaskSuspend, so
    // by then it has taken the semaphore and the count is 0.
    ASSERT_TRUE(wait_for([&] { return eTaskGetState(victim) == eSuspended; }));
    EXPECT_EQ(uxSemaphoreGetCount(never), 0u);
    vTaskDelete(victim);
    EXPECT_EQ(eTaskGetState(victim), eDeleted);
    // A task deleted by another one leaves the count at once; it does not wait for the idle task
    // as a self-deleted one does.
    EXPECT_EQ(uxTaskGetNumberOfTasks(), tasks - 1);
    vSemaphoreDelete(never);
}

TEST_F(TaskTest, SchedulerStateAndSuspensionNest) {
    run([] {
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
        // Each suspension needs its own resume: after two suspensions and one resume the scheduler
        // is still suspended.
        vTaskSuspendAll();
        vTaskSuspendAll();
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        xTaskResumeAll();
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        xTaskResumeAll();
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
    });
}

// Scheduler suspension, critical sections, masked interrupts and handlers are one lock: a
// read-modify-write under any of them is never interleaved with another (ThreadSanitizer would
// also report the plain accesses if they were).
uint64_t g_shared;
// Atomic, unlike g_shared, because the test thread polls it without holding the lock.
std::atomic<int> g_handled;
// The yield between read and write widens the window. If two callers overlapped, both would read
// the same v and one increment would be lost, so the final sum shows any gap in the exclusion.
void bump_shared() {
    const uint64_t v = g_shared;
    sched_yield();
    g_shared = v + 1;
}
// The count goes up after the shared value, so whoever sees the new count knows that the handler's
// increment is done.
void bump_shared_handler() {
    bump_shared();
    ++g_handled;
}

TEST_F(TaskTest, SuspensionCriticalSectionsMaskingAndHandlersExcludeEachOther) {
    constexpr int kRounds = 300;
    constexpr int kIrq = 40;
    // Both counters are reset before the line is enabled and before any task starts, so nothing
    // else can be writing them.
    g_shared = 0;
    g_handled = 0;
    vesk_cpu_irq_set_handler(kIrq, bump_shared_handler);
    vesk_cpu_irq_enable(kIrq);
    TestTask suspender("Suspender", 16, [] {
        for (int i = 0; i < kRounds; ++i) {
            vTaskSuspendAll();
            bump_shared();
            xTaskResumeAll();
        }
    });
    TestTask critical("Critical", 16, [] {
        for (int i = 0; i < kRounds; ++i) {
            taskENTER_CRITICAL();
            bump_shared();
            taskEXIT_CRITICAL();
        }
    });
    // This task covers two ways of masking, so it adds two to g_shared in each round.
    TestTask masked("Masked", 16, [] {
        for (int i = 0; i < kRounds; ++i) {
            // The saved state must go back to the matching exit call, which restores it.
            const uint32_t saved = taskENTER_CRITICAL_FROM_ISR();
            bump_shared();
            taskEXIT_CRITICAL_FROM_ISR(saved);
            vesk_cpu_disable_irq();
            bump_shared();
            vesk_cpu_enable_irq();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // One request at a time, so that none coalesces with the next.
        vesk_cpu_irq_set_pending(kIrq);
        ASSERT_TRUE(wait_for([&] { return g_handled.load() == i + 1; }));
    }
    suspender.join();
    critical.join();
    masked.join();
    vesk_cpu_irq_disable(kIrq);
    // g_shared is not atomic, so the test thread reads it under the core lock, like the accesses
    // it is checking.
    vesk_core_lock();
    // Each round adds 1 from the suspender, 1 from the critical task, 2 from the masked one and 1
    // from the handler, so 300 * 5 = 1500 with no update lost.
    EXPECT_EQ(g_shared, uint64_t{kRounds} * 5);
    vesk_core_unlock();
}

TEST_F(TaskTest, SystemStateReportsEveryTask) {
    std::atomic<bool> stop{false};
    TestTask busy("Busy", 12, [&] {
        // Deep stack use, so the high-water mark has something to show.
        volatile uint8_t big[96 * 1024];
        // One write in every 64 bytes is enough to mark the whole array as used.
        for (size_t i = 0; i < sizeof big; i += 64) {
            big[i] = 1;
        }
        // 20 ms of this thread's own CPU time, however loaded the machine is.
        timespec cpu{};
        // Testing the seconds as well ends the loop if the clock passes a full second, where the
        // nanoseconds start again from 0.
        do {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        } while (cpu.tv_sec == 0 && cpu.tv_nsec < 20'000'000);
        while (!stop) {
            vTaskDelay(1);
        }
    });
    TestTask idle_one("Sleepy", 14, [&] {
        while (!stop) {
            vTaskDelay(1);
        }
    });
    // Blocked here means that the busy task has finished its work and reached vTaskDelay. The tick
    // stands still from here on, so both tasks stay blocked for the whole snapshot.
    ASSERT_TRUE(wait_blocked(busy.handle()));
    ASSERT_TRUE(wait_blocked(idle_one.handle()));
    run([&] {
        // Suspended, as the firmware takes its snapshot, so every name stays valid.
        vTaskSuspendAll();
        const UBaseType_t n = uxTaskGetNumberOfTasks();
        // Two spare entries let the test tell the number filled in from the size of the array.
        std::vector<TaskStatus_t> status(n + 2);
        uint32_t total = 0;
        // An array too small for every task gets no partial list: the call returns 0.
        EXPECT_EQ(uxTaskGetSystemState(status.data(), n - 1, &total), 0u);
        const UBaseType_t filled = uxTaskGetSystemState(status.data(), n + 2, &total);
        EXPECT_EQ(filled, n);
        const TaskStatus_t* seen_busy = nullptr;
        const TaskStatus_t* seen_sleepy = nullptr;
        const TaskStatus_t* seen_me = nullptr;
        bool seen_idle = false, seen_timers = false;
        for (UBaseType_t i = 0; i < filled; ++i) {
            const TaskStatus_t& s = status[i];
            const std::string name = s.pcTaskName;
            if (name == "(-_-)") {
                seen_idle = s.uxCurrentPriority == 0;
            } else if (name == "TimersSrv") {
                seen_timers =
                    s.uxCurrentPriority == 30 && s.xHandle == xTimerGetTimerDaemonTaskHandle();
            } else if (s.xHandle == busy.handle()) {
                seen_busy = &s;
            } else if (s.xHandle == idle_one.handle()) {
                seen_sleepy = &s;
            } else if (s.xHandle == xTaskGetCurrentTaskHandle()) {
                seen_me = &s;
            }
        }
        EXPECT_TRUE(seen_idle);
        EXPECT_TRUE(seen_timers);
        // The scheduler is resumed before the assertion below, because a failing ASSERT leaves the
        // function and would otherwise leave it suspended. The pointers stay usable since they
        // point into the local copy.
        xTaskResumeAll();
        ASSERT_TRUE(seen_busy && seen_sleepy && seen_me);
        EXPECT_EQ(seen_me->eCurrentState, eRunning);
        EXPECT_EQ(seen_busy->eCurrentState, eBlocked);
        EXPECT_EQ(seen_busy->uxCurrentPriority, 12u);
        EXPECT_EQ(seen_busy->uxBasePriority, 12u);
        // Bounds of the configured buffer: 1024 words.
        EXPECT_EQ(seen_busy->pxEndOfStack - seen_busy->pxStackBase + 1, 1024);
        // 20 ms of CPU is 3.6 M cycles; the sleeper used far less.
        EXPECT_GT(seen_busy->ulRunTimeCounter, 3'000'000u);
        EXPECT_LT(seen_sleepy->ulRunTimeCounter, seen_busy->ulRunTimeCounter);
        // 96 KiB in a stack of 4: overflowed.
        EXPECT_EQ(seen_busy->usStackHighWaterMark, 0u);
        // The host figure counts real use and may exceed the configured 4 KiB, while the
        // high-water mark stops at 0.
        EXPECT_GE(vesk_host_task_stack_used_bytes(busy.handle()), 96u * 1024);
        EXPECT_LE(seen_sleepy->usStackHighWaterMark, 1024u);
        // The sleeper has not run since the snapshot, so asking directly must give the same
        // figure.
        EXPECT_EQ(uxTaskGetStackHighWaterMark(idle_one.handle()),
                  seen_sleepy->usStackHighWaterMark);
    });
    stop = true;
    // Both tasks look at stop only between one-tick delays, so the tick has to move until they
    // have ended.
    while (!busy.done() || !idle_one.done()) {
        vesk_host_tick_advance(1);
    }
}

// One task to run: the stack it is configured with and how much of it the task writes to.
struct StackCase {
    const char* name;
    uint32_t configured_bytes;
    uint32_t touched_bytes;  // besides the frames of the task's own calls
};

// The second row touches four times its configured 4 KiB, which works because the host thread's
// stack is larger, and must be reported as no free space.
constexpr StackCase kStackCases[] = {
    {"Within", 64 * 1024, 16 * 1024},
    {"Overflowed", 4 * 1024, 16 * 1024},
};

// The figures count the configured stack, not the host thread's much larger one.
TEST_F(TaskTest, StackFiguresAreWithinTheConfiguredSize) {
    // Host frames, sanitizer redzones included, between the task's entry and the probe.
    constexpr uint32_t kFramesBytes = 8 * 1024;
    for (const StackCase& c : kStackCases) {
        SCOPED_TRACE(c.name);
        // The task body captures nothing and gets its numbers through a void pointer.
        // vesk_host_run_as_task returns only after the task is done, so a local object can carry
        // them both ways.
        struct Probe {
            uint32_t touched;
            uint32_t free_bytes;
            uint32_t used;
            uint32_t used_after;  // each reading goes a little deeper itself
        } probe{c.touched_bytes, 0, 0, 0};
        vesk_host_run_as_task(
            [](void* arg) {
                auto* p = static_cast<Probe*>(arg);
                // Not moved off the stack by the address sanitizer, unlike a large array.
                volatile uint8_t* block =
                    static_cast<volatile uint8_t*>(__builtin_alloca(p->touched));
                for (uint32_t i = 0; i < p->touched; i += 64) {
                    block[i] = 1;
                }
                // The free figure is read between two readings of the used one, so that they
                // enclose it even though each call may deepen the stack a little.
                p->used = vesk_host_task_stack_used_bytes(xTaskGetCurrentTaskHandle());
                // The high-water mark counts words, while the other figures are in bytes.
                p->free_bytes = uxTaskGetStackHighWaterMark(nullptr) * sizeof(StackType_t);
                p->used_after = vesk_host_task_stack_used_bytes(xTaskGetCurrentTaskHandle());
            },
            &probe, c.configured_bytes);
        EXPECT_GE(probe.used, c.touched_bytes);
        EXPECT_LE(probe.used, c.touched_bytes + kFramesBytes);
        // Clamped at 0, because the unsigned subtraction would wrap in the overflowed case, where
        // 16 KiB or more is taken from 4 KiB.
        auto free_for = [&](uint32_t used) {
            return used < c.configured_bytes ? c.configured_bytes - used : 0;
        };
        // Recorded stack use only grows, so the free space is at most what the first reading
        // leaves and at least what the last one leaves.
        EXPECT_LE(probe.free_bytes, free_for(probe.used));
        EXPECT_GE(probe.free_bytes, free_for(probe.used_after));
    }
}

TEST_F(TaskTest, NamesOfTwentyCharactersStayWhole) {
    std::string seen;
    // The string is written by the task and read only after the join, so it needs no atomic.
    TestTask named("IntercomHeartbeatTx2", 10, [&] { seen = pcTaskGetName(nullptr); });
    named.join();
    EXPECT_EQ(seen, "IntercomHeartbeatTx2");
}

TEST_F(TaskTest, SelfDeletedTaskIsReapedByTheIdleTask) {
    // Names stay valid only while the scheduler is suspended, as on the target.
    auto listed = [](const char* name) {
        bool found = false;
        vTaskSuspendAll();
        // The spare entries matter: an array that is too small yields 0 entries, which would look
        // as if the task were not listed.
        std::vector<TaskStatus_t> status(uxTaskGetNumberOfTasks() + 8);
        const UBaseType_t n = uxTaskGetSystemState(status.data(), status.size(), nullptr);
        for (UBaseType_t i = 0; i < n; ++i) {
            found = found || std::string(status[i].pcTaskName) == name;
        }
        xTaskResumeAll();
        return found;
    };
    {
        TestTask brief("Brief", 16, [] {});
        brief.join();
        // The task has ended but its control block still answers, since it belongs to the TestTask
        // that is in scope here.
        EXPECT_EQ(eTaskGetState(brief.handle()), eDeleted);
    }
    // Reaping happens whenever the idle task gets to run, so the disappearance from the list has
    // to be polled for.
    EXPECT_TRUE(wait_for([&] { return !listed("Brief"); }));
}

TEST_F(TaskTest, SelfDeletedTaskStaysReadableUntilReaped) {
    // A suspended idle task reaps nothing, which holds the task in its Deleted state.
    const TaskHandle_t idle = xTaskGetIdleTaskHandle();
    // While the idle task is suspended nothing may leave this case early, so all assertions wait
    // until after the vTaskResume below.
    vTaskSuspend(idle);
    static int marker;
    TestTask gone("Gone", 16, [] {
        vTaskSetThreadLocalStoragePointer(nullptr, 1, &marker);
        // Some stack use, so that the high-water mark is below the top.
        volatile uint8_t used[4096];
        for (size_t i = 0; i < sizeof used; i += 64) {
            used[i] = 1;
        }
    });
    // The outcome is only stored here; an ASSERT at this point would return with the idle task
    // still suspended.
    const bool deleted = wait_for([&] { return eTaskGetState(gone.handle()) == eDeleted; });
    // What the firmware's snapshot asks of each listed task.
    std::vector<TaskStatus_t> status(uxTaskGetNumberOfTasks());
    const UBaseType_t n = uxTaskGetSystemState(status.data(), status.size(), nullptr);
    TaskStatus_t seen{};
    for (UBaseType_t i = 0; i < n; ++i) {
        // The entry is found by handle and copied out; if the task is missing, seen keeps its null
        // handle and the queries below are skipped.
        if (status[i].xHandle == gone.handle()) {
            seen = status[i];
        }
    }
    const std::string name = seen.xHandle ? pcTaskGetName(gone.handle()) : "";
    void* const slot =
        seen.xHandle ? pvTaskGetThreadLocalStoragePointer(gone.handle(), 1) : nullptr;
    const UBaseType_t high_water = seen.xHandle ? uxTaskGetStackHighWaterMark(gone.handle()) : 0;
    const uint32_t used = seen.xHandle ? vesk_host_task_stack_used_bytes(gone.handle()) : 0;
    // The idle task is resumed before the join and the first assertion, so a failure below cannot
    // leave it suspended for later cases.
    vTaskResume(idle);
    gone.join();
    ASSERT_TRUE(deleted);
    ASSERT_EQ(seen.xHandle, gone.handle());
    EXPECT_EQ(seen.eCurrentState, eDeleted);
    EXPECT_EQ(name, "Gone");
    EXPECT_EQ(slot, &marker);
    // A deleted task uses no more stack, so the direct query must match the snapshot.
    EXPECT_EQ(high_water, seen.usStackHighWaterMark);
    EXPECT_GE(used, 4096u);
    EXPECT_EQ(eTaskGetState(gone.handle()), eDeleted);
}

TEST_F(TaskTest, RunAsTaskReturnsOnlyOnceItsTaskIsReaped) {
    // Reads every listed control block, as a snapshot may at any moment.
    std::atomic<bool> stop{false};
    // On one core the idle task reaps only when nothing else is ready: there the watcher takes
    // turns with it.
    const bool one_core = vesk_host_kernel_cores() == 1;
    // The watcher keeps reading the control blocks of all listed tasks while the loop below
    // creates and ends a hundred of them. A block given up while still on the list would be read
    // after its lifetime.
    TestTask watcher("Watcher", one_core ? tskIDLE_PRIORITY : 15, [&] {
        while (!stop) {
            // With the scheduler suspended the list cannot change between the snapshot and the
            // reads of each state.
            vTaskSuspendAll();
            std::vector<TaskStatus_t> status(uxTaskGetNumberOfTasks());
            const UBaseType_t n = uxTaskGetSystemState(status.data(), status.size(), nullptr);
            for (UBaseType_t i = 0; i < n; ++i) {
                (void)eTaskGetState(status[i].xHandle);
            }
            xTaskResumeAll();
            // Room for the others: the core lock is not fair.
            usleep(100);
            if (one_core) {
                // At idle priority the watcher shares the core with the idle task, and the yield
                // hands over the turn that reaping needs.
                taskYIELD();
            }
        }
    });
    int still_listed = 0;
    for (int i = 0; i < 100; ++i) {
        TaskHandle_t task = nullptr;
        // The task records its own handle, which is compared with the list as soon as run returns,
        // without polling.
        run([&] { task = xTaskGetCurrentTaskHandle(); });
        still_listed += listed(task) ? 1 : 0;
    }
    stop = true;
    EXPECT_EQ(still_listed, 0);
}

using TaskDeathTest = TaskTest;

TEST_F(TaskDeathTest, BlockingInsideACriticalSectionAsserts) {
    EXPECT_EXIT(run([] {
                    StaticSemaphore_t buffer;
                    SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&buffer);
                    // The semaphore starts empty, so a take with a 10-tick limit has to block,
                    // which is not allowed inside a critical section. EXPECT_EXIT runs this in a
                    // child process, so the halt does not end the test program.
                    taskENTER_CRITICAL();
                    xSemaphoreTake(s, 10);
                }),
                testing::ExitedWithCode(VESK_CPU_HALT_EXIT_STATUS), "FreeRTOS Assert");
}

TEST_F(TaskDeathTest, ReturningTaskFunctionAsserts) {
    EXPECT_EXIT(
        {
            static StaticTask_t tcb;
            static StackType_t stack[128];
            xTaskCreateStatic([](void*) {}, "Returns", 128, nullptr, 16, stack, &tcb);
            for (;;) {
                // The assertion comes from the new task, so the child's own thread just waits. If
                // it ran off the end of the statement, the death test would fail.
                pause();
            }
        },
        testing::ExitedWithCode(VESK_CPU_HALT_EXIT_STATUS), "FreeRTOS Assert");
}

TEST(KernelBeforeStartDeathTest, TasksRunOnlyOnceTheSchedulerStarts) {
    // The child creates a task, gives it 20 ms in which it must not run, then starts the scheduler
    // and waits until it does. The three findings are folded into the exit status, where 0 means
    // that all held. _exit ends the child without running destructors while kernel threads are
    // still active.
    EXPECT_EXIT(
        {
            static std::atomic<bool> ran{false};
            static StaticTask_t tcb;
            static StackType_t stack[128];
            xTaskCreateStatic(
                [](void*) {
                    ran = true;
                    vTaskDelete(nullptr);
                },
                "Early", 128, nullptr, 16, stack, &tcb);
            usleep(20000);
            const bool early = ran.load();
            const bool not_started = xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED;
            vesk_host_kernel_start_background();
            const bool later = wait_for([] { return ran.load(); });
            _exit(!early && not_started && later ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The two statuses differ, so a parent process can tell a halt from a reset.
TEST(CpuDeathTest, HaltAndResetEndWithTheirStatuses) {
    EXPECT_EXIT(vesk_cpu_halt(), testing::ExitedWithCode(70), "");
    EXPECT_EXIT(vesk_cpu_system_reset(), testing::ExitedWithCode(71), "");
}

}  // namespace
