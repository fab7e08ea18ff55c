// Event groups and stream buffers.
#include "event_groups.h"
#include "kernel_test_support.h"
#include "stream_buffer.h"
#include "vesk_cpu.h"

namespace {

// Each case keeps its StaticEventGroup_t on the stack, so it must delete the group, with no task
// left waiting on it, before returning.
class ObjectTest : public KernelTest {};

// One row of the table: the group starts with the bits in present, then a wait that may not block
// asks for wanted. The two results differ when clearing happens, since the wait reports the bits
// from before its own clear.
struct WaitCase {
    const char* name;
    EventBits_t present;
    EventBits_t wanted;
    bool all;
    bool clear;
    EventBits_t returned;  // what the wait returns
    EventBits_t after;     // the group afterwards
};

// Clear-on-exit acts only when the wait succeeds, and removes just the wanted bits. In
// AnyMetClears, 0x5 meets 0x3 through bit 0x1, so the wait returns 0x5 and leaves 0x5 & ~0x3 =
// 0x4. In AllUnmetKeeps, bit 0x2 is missing, so 0x1 survives although clear is set.
constexpr WaitCase kWaitCases[] = {
    {"AnyMet", 0x1, 0x3, false, false, 0x1, 0x1},
    {"AnyMetClears", 0x5, 0x3, false, true, 0x5, 0x4},
    {"AllMetClears", 0x7, 0x3, true, true, 0x7, 0x4},
    {"AllUnmetKeeps", 0x1, 0x3, true, true, 0x1, 0x1},
    {"AnyUnmet", 0x4, 0x3, false, true, 0x4, 0x4},
};

TEST_F(ObjectTest, EventGroupWaitWithoutBlocking) {
    for (const WaitCase& c : kWaitCases) {
        SCOPED_TRACE(c.name);
        run([&] {
            StaticEventGroup_t buffer;
            EventGroupHandle_t g = xEventGroupCreateStatic(&buffer);
            xEventGroupSetBits(g, c.present);
            // The call takes clear-on-exit before wait-for-all, the reverse of the field order in
            // WaitCase. Zero ticks makes the unmet rows return the present bits instead of
            // blocking.
            EXPECT_EQ(xEventGroupWaitBits(g, c.wanted, c.clear, c.all, 0), c.returned);
            EXPECT_EQ(xEventGroupGetBits(g), c.after);
            vEventGroupDelete(g);
        });
    }
}

// A waiter for all of two bits wakes only when the second arrives, sees both, and its
// clear-on-exit removes them before xEventGroupSetBits returns.
TEST_F(ObjectTest, EventGroupWaitAllWakesOnTheLastBitAndClearsOnExit) {
    StaticEventGroup_t buffer;
    EventGroupHandle_t g = xEventGroupCreateStatic(&buffer);
    std::atomic<EventBits_t> seen{0};
    TestTask waiter("Waiter", 16,
                    [&] { seen = xEventGroupWaitBits(g, 0x6, pdTRUE, pdTRUE, portMAX_DELAY); });
    // The waiter must be asleep before the first set, or it might find both bits on entry and
    // never show the wake-up.
    ASSERT_TRUE(wait_blocked(waiter.handle()));
    // Bit 0x100 is not waited for; it shows that the waiter sees the whole group and that the
    // clear spares other bits.
    EXPECT_EQ(xEventGroupSetBits(g, 0x2 | 0x100), 0x102u);
    EXPECT_EQ(eTaskGetState(waiter.handle()), eBlocked);
    // The group reaches 0x106, which covers 0x6. The waiter's clear takes 0x6 away, leaving 0x100
    // as the returned value.
    EXPECT_EQ(xEventGroupSetBits(g, 0x4), 0x100u);
    waiter.join();
    EXPECT_EQ(seen.load(), 0x106u);
    // The call returns the bits from before the clear, so the next line checks the result
    // separately.
    EXPECT_EQ(xEventGroupClearBits(g, 0x100), 0x100u);
    EXPECT_EQ(xEventGroupGetBits(g), 0u);
    vEventGroupDelete(g);
}

TEST_F(ObjectTest, EventGroupWaitTimesOutWithThePresentBits) {
    StaticEventGroup_t buffer;
    EventGroupHandle_t g = xEventGroupCreateStatic(&buffer);
    xEventGroupSetBits(g, 0x8);
    std::atomic<EventBits_t> seen{0};
    TestTask waiter("Waiter", 16, [&] { seen = xEventGroupWaitBits(g, 0x1, pdTRUE, pdFALSE, 7); });
    ASSERT_TRUE(wait_blocked(waiter.handle()));
    // Six of the seven ticks leave the waiter blocked; the seventh ends the wait.
    vesk_host_tick_advance(6);
    EXPECT_EQ(eTaskGetState(waiter.handle()), eBlocked);
    vesk_host_tick_advance(1);
    waiter.join();
    EXPECT_EQ(seen.load(), 0x8u);
    vEventGroupDelete(g);
}

// The handler takes no arguments, so the group and both results live at namespace scope.
EventGroupHandle_t g_isr_group;
BaseType_t g_isr_set_result = pdFAIL;
BaseType_t g_isr_clear_result = pdFAIL;
// Both requests are deferred, the set before the clear, so the waiter can wake while the clear is
// still pending.
void set_from_isr() {
    g_isr_set_result = xEventGroupSetBitsFromISR(g_isr_group, 0x30, nullptr);
    g_isr_clear_result = xEventGroupClearBitsFromISR(g_isr_group, 0x1);
}

// From an interrupt the change is handed to the timer task, which makes it and wakes the waiter.
TEST_F(ObjectTest, EventGroupBitsFromAnInterruptArriveThroughTheTimerTask) {
    StaticEventGroup_t buffer;
    g_isr_group = xEventGroupCreateStatic(&buffer);
    xEventGroupSetBits(g_isr_group, 0x1);
    std::atomic<EventBits_t> seen{0};
    TestTask waiter("Waiter", 16, [&] {
        // Nothing is cleared on exit, so bits 0x30 are still there for the final check.
        seen = xEventGroupWaitBits(g_isr_group, 0x10, pdFALSE, pdFALSE, portMAX_DELAY);
    });
    ASSERT_TRUE(wait_blocked(waiter.handle()));
    constexpr int kIrq = 20;
    vesk_cpu_irq_set_handler(kIrq, set_from_isr);
    vesk_cpu_irq_enable(kIrq);
    vesk_cpu_irq_set_pending(kIrq);
    waiter.join();
    EXPECT_EQ(g_isr_set_result, pdPASS);
    // The mask leaves out bit 0x1, which may or may not be cleared by the time the waiter reads
    // the group.
    EXPECT_EQ(seen.load() & 0x30u, 0x30u);
    // The clear is the second deferred call, so the end value has to be polled for: (0x1 | 0x30) &
    // ~0x1 = 0x30.
    ASSERT_TRUE(wait_for([] { return xEventGroupGetBitsFromISR(g_isr_group) == 0x30u; }));
    EXPECT_EQ(g_isr_clear_result, pdPASS);
    // The line is disabled before its handler is removed, so no request can arrive without one.
    vesk_cpu_irq_disable(kIrq);
    vesk_cpu_irq_set_handler(kIrq, nullptr);
    vEventGroupDelete(g_isr_group);
}

class StreamTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Capacity is 8 bytes and the trigger level 4; the cases below depend on both numbers.
        sb_ = xStreamBufferCreateStatic(8, 4, storage_, &buffer_);
    }
    void TearDown() override { vStreamBufferDelete(sb_); }
    StaticStreamBuffer_t buffer_;
    uint8_t storage_[9];
    StreamBufferHandle_t sb_;
};

// An empty buffer's reader sleeps through writes below the trigger level and wakes at it.
TEST_F(StreamTest, ReaderWakesAtTheTriggerLevel) {
    std::atomic<size_t> got{0};
    uint8_t out[8] = {};
    TestTask reader("Reader", 16,
                    [&] { got = xStreamBufferReceive(sb_, out, sizeof out, portMAX_DELAY); });
    ASSERT_TRUE(wait_blocked(reader.handle()));
    EXPECT_EQ(xStreamBufferReset(sb_), pdFAIL);  // refused while a task waits on it
    const uint8_t data[] = {1, 2, 3, 4};
    // Three bytes stay below the trigger level of 4.
    EXPECT_EQ(xStreamBufferSend(sb_, data, 3, 0), 3u);
    EXPECT_EQ(eTaskGetState(reader.handle()), eBlocked);
    BaseType_t woken = pdFALSE;
    // The fourth byte reaches the level, so this call reports through woken that it readied a
    // task.
    EXPECT_EQ(xStreamBufferSendFromISR(sb_, data + 3, 1, &woken), 1u);
    reader.join();
    EXPECT_EQ(woken, pdTRUE);
    ASSERT_EQ(got.load(), 4u);
    EXPECT_EQ(memcmp(out, data, 4), 0);
}

TEST_F(StreamTest, ReaderTimingOutTakesWhatIsThere) {
    std::atomic<size_t> got{0};
    TestTask reader("Reader", 16, [&] {
        uint8_t out[8];
        got = xStreamBufferReceive(sb_, out, sizeof out, 5);
    });
    ASSERT_TRUE(wait_blocked(reader.handle()));
    const uint8_t data[] = {9, 9};
    // Two bytes do not reach the trigger level, so only the time-out ends the wait, and the reader
    // then collects them.
    xStreamBufferSend(sb_, data, sizeof data, 0);
    vesk_host_tick_advance(5);
    reader.join();
    EXPECT_EQ(got.load(), 2u);
}

TEST_F(StreamTest, WritesWhatFitsAndWrapsAround) {
    run([&] {
        const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(xStreamBufferSend(sb_, data, 6, 0), 6u);
        uint8_t out[10] = {};
        EXPECT_EQ(xStreamBufferReceive(sb_, out, 5, 0), 5u);
        // 1 byte left, 7 bytes of room: a write of 10 that may not wait takes 7.
        EXPECT_EQ(xStreamBufferSend(sb_, data, 10, 0), 7u);
        EXPECT_EQ(xStreamBufferIsFull(sb_), pdTRUE);
        EXPECT_EQ(xStreamBufferReceiveFromISR(sb_, out, sizeof out, nullptr), 8u);
        // The byte left from the first write comes out first, then the seven accepted from the
        // second, in order across the end of the storage.
        const uint8_t expected[] = {6, 1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(memcmp(out, expected, 8), 0);
        // A trigger level of 9 could never be reached with 8 bytes of capacity.
        EXPECT_EQ(xStreamBufferSetTriggerLevel(sb_, 9), pdFAIL);
        // The reset is accepted here because no task is waiting, unlike in
        // ReaderWakesAtTheTriggerLevel.
        EXPECT_EQ(xStreamBufferReset(sb_), pdPASS);
        EXPECT_EQ(xStreamBufferIsEmpty(sb_), pdTRUE);
    });
}

}  // namespace
