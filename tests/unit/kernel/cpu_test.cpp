// The processor model: masking state, the interrupt controller and its dispatch thread.
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "semphr.h"
#include "vesk_cpu.h"

namespace {

// KernelTest supplies a running scheduler and a tick that moves only by hand. Masks, handlers and
// tick mode outlive a single test body, so each test here puts back what it changed.
class CpuTest : public KernelTest {};

TEST_F(CpuTest, PrimaskAndBasepriArePerThreadAndHoldTheCoreLock) {
    EXPECT_FALSE(vesk_cpu_get_primask());
    EXPECT_EQ(vesk_core_lock_depth(), 0u);
    // Masking is a state, not a count: two disables add one lock level and a single enable removes
    // it.
    vesk_cpu_disable_irq();
    vesk_cpu_disable_irq();
    EXPECT_TRUE(vesk_cpu_get_primask());
    EXPECT_EQ(vesk_core_lock_depth(), 1u);
    vesk_cpu_set_basepri(0x14);
    // Moving between non-zero values keeps the one level BASEPRI holds; with PRIMASK's level the
    // depth is 2.
    vesk_cpu_set_basepri(0x20);
    EXPECT_EQ(vesk_cpu_get_basepri(), 0x20u);
    EXPECT_EQ(vesk_core_lock_depth(), 2u);
    // The core lock stays held across the join, so this thread must only do things that do not
    // need it.
    std::thread other([] {
        EXPECT_FALSE(vesk_cpu_get_primask());
        EXPECT_EQ(vesk_cpu_get_basepri(), 0u);
    });
    other.join();
    vesk_cpu_set_basepri(0);
    vesk_cpu_enable_irq();
    EXPECT_FALSE(vesk_cpu_get_primask());
    EXPECT_EQ(vesk_core_lock_depth(), 0u);
}

TEST_F(CpuTest, CycleCounterRestartsAtZeroAndAdvancesAt180MHz) {
    vesk_cpu_cycle_counter_enable();
    // t0 is read before c0 and the end time after c1, so the nanosecond span encloses the cycle
    // span and can serve as its upper bound.
    const uint64_t t0 = vesk_cpu_monotonic_ns();
    const uint32_t c0 = vesk_cpu_cycle_counter();
    usleep(2000);
    const uint32_t c1 = vesk_cpu_cycle_counter();
    const uint64_t elapsed_ns = vesk_cpu_monotonic_ns() - t0;
    EXPECT_LT(c0, 180u * 1000u);  // enabled less than a millisecond ago on any machine
    // Sleeping at least 2000 us at 180 cycles each gives no fewer than 360000 cycles; the extra
    // 180 in the upper bound allows one microsecond for rounding.
    EXPECT_GE(c1 - c0, 180u * 2000u);
    EXPECT_LE(c1 - c0, elapsed_ns * 180u / 1000u + 180u);
    EXPECT_FALSE(vesk_cpu_debugger_attached());
}

struct Dispatch {
    std::vector<uint32_t> order;  // exception numbers, under the core lock
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    bool firmware_context = false;
    BaseType_t gave = pdFALSE;
    SemaphoreHandle_t sem = nullptr;
};
// Handlers take no argument, so they reach the test's local Dispatch through this pointer; it must
// be set before any line is pended.
Dispatch* g_dispatch;

void record() {
    g_dispatch->order.push_back(vesk_cpu_get_ipsr());
    g_dispatch->firmware_context = vesk_host_is_firmware_context();
}
// Occupies the dispatch thread until hold is cleared, so that lines pended meanwhile pile up and
// have to be sorted by priority.
void blocker() {
    g_dispatch->holding = true;
    while (g_dispatch->hold) {
        sched_yield();
    }
}
void giver() {
    record();
    BaseType_t woken = pdFALSE;
    g_dispatch->gave = xSemaphoreGiveFromISR(g_dispatch->sem, &woken);
    portYIELD_FROM_ISR(woken);
}

// With several lines pending, the most urgent runs first (smaller value, then lower line);
// a disabled line stays pending until enabled; each handler runs in interrupt context.
TEST_F(CpuTest, DispatchRunsHandlersInPriorityOrderInInterruptContext) {
    Dispatch d;
    g_dispatch = &d;
    StaticSemaphore_t buffer;
    d.sem = xSemaphoreCreateBinaryStatic(&buffer);
    struct Line {
        int irqn;
        uint32_t priority;
        void (*handler)();
    };
    const Line lines[] = {{2, 0, blocker}, {10, 10, record}, {5, 10, record},
                          {52, 5, giver},  {49, 13, record}, {3, 4, record}};
    for (const Line& l : lines) {
        vesk_cpu_irq_set_handler(l.irqn, l.handler);
        vesk_cpu_irq_set_priority(l.irqn, l.priority);
        vesk_cpu_irq_enable(l.irqn);
    }
    vesk_cpu_irq_disable(3);
    const uint64_t isr_before = vesk_cpu_isr_cycles_total();
    d.hold = true;
    vesk_cpu_irq_set_pending(2);
    // Pending the others before the blocker runs would let them be dispatched ahead of it.
    ASSERT_TRUE(wait_for([&] { return d.holding.load(); }));
    for (int irqn : {49, 10, 5, 52, 3}) {
        vesk_cpu_irq_set_pending(irqn);
    }
    d.hold = false;
    std::atomic<BaseType_t> taken{pdFAIL};
    // A binary semaphore remembers a give, so it does not matter whether the task takes before or
    // after the handler runs.
    run([&] { taken = xSemaphoreTake(d.sem, portMAX_DELAY); });
    ASSERT_TRUE(wait_for([&] {
        vesk_core_lock();
        const bool all = d.order.size() == 4;
        vesk_core_unlock();
        return all;
    }));
    vesk_core_lock();
    EXPECT_EQ(d.order, (std::vector<uint32_t>{16 + 52, 16 + 5, 16 + 10, 16 + 49}));
    vesk_core_unlock();
    EXPECT_EQ(taken.load(), pdPASS);
    EXPECT_EQ(d.gave, pdPASS);
    EXPECT_TRUE(d.firmware_context);
    EXPECT_GT(vesk_cpu_isr_cycles_total(), isr_before);
    EXPECT_EQ(vesk_cpu_get_ipsr(), 0u);
    EXPECT_FALSE(vesk_host_is_firmware_context());

    vesk_cpu_irq_enable(3);
    ASSERT_TRUE(wait_for([&] {
        vesk_core_lock();
        const bool ran = d.order.size() == 5;
        vesk_core_unlock();
        return ran;
    }));
    vesk_core_lock();
    EXPECT_EQ(d.order.back(), 16u + 3);
    vesk_core_unlock();
    // Handlers are detached before the semaphore and the local Dispatch they use go away.
    for (const Line& l : lines) {
        vesk_cpu_irq_disable(l.irqn);
        vesk_cpu_irq_set_handler(l.irqn, nullptr);
    }
    vSemaphoreDelete(d.sem);
}

}  // namespace

namespace {

TEST_F(CpuTest, FirmwareContextIsTasksAndEnteredThreadsButNotTheLayersOwnHeap) {
    EXPECT_FALSE(vesk_host_is_firmware_context());
    // Each flag starts at the opposite of its expected value, so a body that never ran fails the
    // test.
    std::atomic<bool> in_task{false}, in_host_heap{true};
    run([&] {
        in_task = vesk_host_is_firmware_context();
        vesk_host_heap_enter();
        in_host_heap = vesk_host_is_firmware_context();
        vesk_host_heap_exit();
    });
    EXPECT_TRUE(in_task.load());
    EXPECT_FALSE(in_host_heap.load());
    // A thread of its own keeps the entered context from spilling over to the test's thread.
    std::thread entered([] {
        vesk_host_enter_firmware_context();
        EXPECT_TRUE(vesk_host_is_firmware_context());
    });
    entered.join();
}

// Given back, the tick runs on from the monotonic clock where the hand left it.
TEST_F(CpuTest, SysTickModelContinuesFromTheManualCount) {
    vesk_host_tick_advance(1000);
    const TickType_t start = xTaskGetTickCount();
    // The clock must drive the tick before the task sleeps; under manual control nothing here
    // would advance it and the delay would never end.
    vesk_host_tick_set_manual(false);
    std::atomic<TickType_t> woke_at{0};
    run([&] {
        vTaskDelay(5);
        woke_at = xTaskGetTickCount();
    });
    vesk_host_tick_set_manual(true);
    EXPECT_GE(woke_at.load(), start + 5);
    // A jump back to the clock's own origin would show as millions of ticks.
    EXPECT_LT(woke_at.load() - start, 60000u);
}

}  // namespace
