/*
 * Checks the kernel's lock, delay, tick and critical-section services in a task, in an interrupt
 * handler, in a task with interrupts masked, and in a process whose scheduler has not started.
 * on_task and in_interrupt run a body in their context and return once it has finished, so bodies
 * mostly store what they saw in locals and the test compares it afterwards. Tests that need exact
 * tick counts switch the tick to manual and back again, so that later tests find it running. Cases
 * that crash or must precede the scheduler run in a child process.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/critical.h"
#include "core/kernel.h"
#include "log_capture.h"
#include "vesk_cpu.h"
#include "vesk_host_kernel.h"

namespace {

// Passes the body by address, since a plain function pointer cannot capture; the const_cast only
// fits it to void*, and the task casts it back to const. The body is borrowed, which works because
// the call returns after the task has finished with it.
void on_task(const std::function<void()>& body) {
    vesk_host_run_as_task([](void* arg) { (*static_cast<const std::function<void()>*>(arg))(); },
                          const_cast<std::function<void()>*>(&body), 65536);
}

// Runs body as the handler of interrupt line 1 and waits for it to finish.
void in_interrupt(const std::function<void()>& body) {
    // Static because the handler is a plain function pointer without captures. Only one call at a
    // time can use them, so a body must not call in_interrupt itself.
    static const std::function<void()>* current;
    static std::atomic<bool> done;
    current = &body;
    // Cleared before the interrupt is raised; a true left by the previous call would end the wait
    // below at once.
    done = false;
    vesk_cpu_irq_set_handler(1, [] {
        (*current)();
        done = true;
    });
    vesk_cpu_irq_enable(1);
    vesk_cpu_irq_set_pending(1);
    // The atomic flag also orders memory: what the body wrote is visible to the caller once this
    // loop ends.
    while (!done) {
        std::this_thread::yield();
    }
}

// Runs body in a fresh process in which the scheduler never starts; passes if it returns true.
#define EXPECT_BEFORE_KERNEL(body) \
    EXPECT_EXIT(_exit((body) ? 0 : 1), testing::ExitedWithCode(0), "")

TEST(KernelServicesTest, InterruptOrMaskedIsTellsContextsApart) {
    // Each flag starts at the value the checks reject, so a body that did not run cannot pass.
    bool on_thread = true;
    bool masked = false;
    bool interrupt = false;
    on_task([&] {
        on_thread = vesk_kernel_is_irq_or_masked();
        vesk_cpu_disable_irq();
        masked = vesk_kernel_is_irq_or_masked();
        vesk_cpu_enable_irq();
    });
    in_interrupt([&] { interrupt = vesk_kernel_is_irq_or_masked(); });
    EXPECT_FALSE(on_thread);
    EXPECT_TRUE(masked);
    EXPECT_TRUE(interrupt);
}

TEST(KernelServicesTest, LockAndRestoreLockReportTheSchedulerState) {
    int32_t results[8] = {};
    bool running_while_locked = true;
    bool running_after = false;
    bool running_when_restored_suspended = true;
    on_task([&] {
        // Both calls answer 0 for running and 1 for suspended, but lock gives the state before the
        // call and restore_lock the state after it.
        results[0] = vesk_kernel_lock();  // running: suspends
        running_while_locked = vesk_kernel_is_running();
        results[1] = vesk_kernel_lock();           // already suspended: adds no level
        results[2] = vesk_kernel_restore_lock(1);  // so none is added back
        results[3] = vesk_kernel_restore_lock(0);  // the one level undone: running again
        running_after = vesk_kernel_is_running();
        results[4] = vesk_kernel_restore_lock(1);  // from running: suspends
        running_when_restored_suspended = vesk_kernel_is_running();
        // Sets the scheduler running again before the two invalid arguments, 7 and -1, which are
        // both answered with -1.
        results[5] = vesk_kernel_restore_lock(0);
        results[6] = vesk_kernel_restore_lock(7);
        results[7] = vesk_kernel_restore_lock(-1);
    });
    const int32_t expected[8] = {0, 1, 1, 0, 1, 0, -1, -1};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(results[i], expected[i]) << "step " << i;
    }
    EXPECT_FALSE(running_while_locked);
    EXPECT_TRUE(running_after);
    EXPECT_FALSE(running_when_restored_suspended);
}

// The death-test child runs only its own test, so nothing has started the scheduler there.
TEST(KernelServicesBeforeStartTest, MaskingDoesNotCountAndThereIsNothingToLock) {
    // The macro puts this lambda call inside the child's _exit, so it runs there and its result
    // becomes the exit status.
    EXPECT_BEFORE_KERNEL([] {
        vesk_cpu_disable_irq();
        const bool masked_early = vesk_kernel_is_irq_or_masked();
        vesk_cpu_enable_irq();
        return !masked_early;
    }());
    EXPECT_BEFORE_KERNEL(vesk_kernel_lock() == -1 && vesk_kernel_restore_lock(0) == -1 &&
                         vesk_kernel_restore_lock(1) == -1 && !vesk_kernel_is_running());
}

TEST(KernelServicesTest, DelayMsBlocksOneTickMore) {
    vesk_host_tick_set_manual(true);
    std::atomic<TaskHandle_t> task{nullptr};
    std::atomic<bool> done{false};
    uint32_t start = 0;
    uint32_t end = 0;
    // on_task blocks its caller, so it gets a host thread of its own while this one moves the
    // tick.
    std::thread runner([&] {
        on_task([&] {
            start = vesk_get_tick();
            task = xTaskGetCurrentTaskHandle();
            vesk_delay_ms(5);
            end = vesk_get_tick();
            done = true;
        });
    });
    // Ticks advanced before the task has blocked would not count towards its delay, so having the
    // handle is not enough.
    while (!task || eTaskGetState(task) != eBlocked) {
        std::this_thread::yield();
    }
    // A delay can begin late in the current tick, so lasting a full 5 ms takes 6 tick changes:
    // five leave the task blocked and the sixth wakes it.
    for (int i = 0; i < 5; i++) {
        vesk_host_tick_advance(1);
    }
    EXPECT_EQ(eTaskGetState(task), eBlocked);
    EXPECT_FALSE(done);
    vesk_host_tick_advance(1);
    // start and end are plain variables written by the task; the join orders those writes before
    // the read below.
    runner.join();
    EXPECT_EQ(end - start, 6u);
    vesk_host_tick_set_manual(false);
}

TEST(KernelServicesTest, DelayZeroOnlyYields) {
    vesk_host_tick_set_manual(true);
    uint32_t before = 0;
    uint32_t after = 0;
    // Nothing advances the tick here, so a delay that blocked for even one tick would never
    // return.
    on_task([&] {
        before = vesk_get_tick();
        vesk_delay_ms(0);
        vesk_delay_tick(0);
        after = vesk_get_tick();
    });
    EXPECT_EQ(after, before);
    vesk_host_tick_set_manual(false);
}

TEST(KernelServicesTest, BusyWaitsLastAtLeastTheirTime) {
    // At 180 cycles per microsecond this is 180000, which makes the bounds below 360000 cycles for
    // 2 ms and 3 * 180000 / 10 = 54000 for 300 us. There is no upper bound, as the host may pause
    // the thread for any time.
    constexpr uint32_t CYCLES_PER_MS = VESK_CPU_CORE_CLOCK_HZ / 1000;
    uint32_t in_isr = 0;
    uint32_t on_thread = 0;
    in_interrupt([&] {
        const uint32_t start = vesk_cpu_cycle_counter();
        vesk_delay_ms(2);  // no blocking in an interrupt: a busy wait
        // Unsigned subtraction gives the right distance even if the counter wrapped once in
        // between.
        in_isr = vesk_cpu_cycle_counter() - start;
    });
    on_task([&] {
        const uint32_t start = vesk_cpu_cycle_counter();
        vesk_delay_us(300);
        on_thread = vesk_cpu_cycle_counter() - start;
    });
    EXPECT_GE(in_isr, 2 * CYCLES_PER_MS);
    EXPECT_GE(on_thread, 3 * CYCLES_PER_MS / 10);
}

TEST(KernelServicesTest, TickIsTheSameForThreadsAndInterrupts) {
    // With a manual tick none can pass between the two readings, so they may be compared for
    // equality.
    vesk_host_tick_set_manual(true);
    vesk_host_tick_advance(3);
    uint32_t thread_tick = 0;
    uint32_t isr_tick = 0;
    on_task([&] { thread_tick = vesk_get_tick(); });
    in_interrupt([&] { isr_tick = vesk_get_tick(); });
    EXPECT_EQ(thread_tick, isr_tick);
    EXPECT_EQ(thread_tick, static_cast<uint32_t>(vesk_host_tick_count64()));
    EXPECT_EQ(vesk_kernel_get_tick_frequency(), 1000u);
    vesk_host_tick_set_manual(false);
}

TEST(KernelServicesDeathTest, Misuse) {
    struct Case {
        const char* name;
        void (*run)();
        const char* where;
    };
    const Case cases[] = {
        // 0xFFFFFFFF / 180 cycles per microsecond
        {"delay_us product beyond 32 bits", [] { vesk_delay_us(23860929); }, "main"},
        {"lock in an interrupt", [] { in_interrupt([] { vesk_kernel_lock(); }); }, "ISR 17"},
        {"restore_lock in an interrupt", [] { in_interrupt([] { vesk_kernel_restore_lock(0); }); },
         "ISR 17"},
        {"delay_tick in an interrupt", [] { in_interrupt([] { vesk_delay_tick(1); }); }, "ISR 17"},
    };
    // Each case needs its own child, since the failed check ends the process. In the interrupt
    // cases done is never set; the process exits while in_interrupt is still waiting.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                vesk_host_kernel_start_background();
                c.run();
            },
            testing::ExitedWithCode(VESK_CPU_HALT_EXIT_STATUS),
            crash_head_pattern(c.where, "vesk_check failed"));
    }
}

struct CriticalSeen {
    __VeskCriticalInfo info;
    bool primask_inside;
    uint32_t basepri_inside;
    bool primask_after;
    uint32_t basepri_after;
};

// Records and asserts nothing, so the same code serves a task, a handler and a death-test child.
// Enter and exit must run in the same context, because exit undoes what the info says enter did.
CriticalSeen critical_round_trip() {
    CriticalSeen seen{};
    seen.info = __vesk_critical_enter();
    seen.primask_inside = vesk_cpu_get_primask();
    seen.basepri_inside = vesk_cpu_get_basepri();
    __vesk_critical_exit(seen.info);
    seen.primask_after = vesk_cpu_get_primask();
    seen.basepri_after = vesk_cpu_get_basepri();
    return seen;
}

TEST(CriticalSectionTest, ThreadTakesTheKernelSectionAndInterruptRaisesTheMask) {
    CriticalSeen thread{};
    CriticalSeen nested_outer{};
    on_task([&] {
        thread = critical_round_trip();
        nested_outer.info = __vesk_critical_enter();
        // A nested section must still count as a thread's: the outer one must not make the inner
        // entry look masked.
        CriticalSeen inner = critical_round_trip();
        EXPECT_FALSE(inner.info.from_isr);
        __vesk_critical_exit(nested_outer.info);
    });
    EXPECT_FALSE(thread.info.from_isr);
    EXPECT_TRUE(thread.info.kernel_running);

    CriticalSeen isr{};
    in_interrupt([&] { isr = critical_round_trip(); });
    EXPECT_TRUE(isr.info.from_isr);
    // No mask was raised when the handler began, so 0 is saved on entry and is back after the
    // exit.
    EXPECT_EQ(isr.info.isrm, 0u);
    EXPECT_EQ(isr.basepri_inside, 0x14u);
    EXPECT_EQ(isr.basepri_after, 0u);
}

TEST(CriticalSectionTest, MaskedThreadUsesTheInterruptPath) {
    CriticalSeen masked{};
    on_task([&] {
        vesk_cpu_disable_irq();
        masked = critical_round_trip();
        vesk_cpu_enable_irq();
    });
    EXPECT_TRUE(masked.info.from_isr);
    EXPECT_EQ(masked.basepri_inside, 0x14u);
    EXPECT_TRUE(masked.primask_after);  // the caller's own mask stays
}

TEST(CriticalSectionTest, BeforeTheKernelMasksInterrupts) {
    // Without a running scheduler primask does the work: set inside the section, clear again after
    // it.
    EXPECT_BEFORE_KERNEL([] {
        const CriticalSeen seen = critical_round_trip();
        return !seen.info.from_isr && !seen.info.kernel_running && seen.primask_inside &&
               !seen.primask_after;
    }());
}

// A critical section excludes every other thread's, as the single core's would.
TEST(CriticalSectionTest, ExcludesOtherThreads) {
    std::atomic<bool> inside{false};
    std::atomic<bool> other_entered{false};
    std::atomic<bool> overlap{false};
    std::thread holder([&] {
        on_task([&] {
            const __VeskCriticalInfo info = __vesk_critical_enter();
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // Read before leaving the section; afterwards the other task may enter, and a later
            // read would count that as an overlap.
            overlap = other_entered.load();
            __vesk_critical_exit(info);
        });
    });
    // Makes sure the holder is inside first; its 30 ms sleep then gives the second task time to
    // try.
    while (!inside) {
        std::this_thread::yield();
    }
    on_task([&] {
        const __VeskCriticalInfo info = __vesk_critical_enter();
        other_entered = true;
        __vesk_critical_exit(info);
    });
    holder.join();
    EXPECT_FALSE(overlap);
}

}  // namespace
