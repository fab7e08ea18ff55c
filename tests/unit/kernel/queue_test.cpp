// Queues, semaphores and mutexes.
#include "queue.h"
#include "kernel_test_support.h"
#include "semphr.h"

namespace {

// Queues, semaphores and mutexes share this fixture because semaphores and mutexes are queues
// underneath: the cases call uxQueueSpacesAvailable and ucQueueGetQueueType on semaphore handles.
class QueueTest : public KernelTest {};

TEST_F(QueueTest, KeepsFifoOrderAndSendToFrontJumpsTheLine) {
    run([] {
        StaticQueue_t buffer;
        // The storage must hold length times item size, here 4 items of 4 bytes.
        uint8_t storage[4 * sizeof(uint32_t)];
        QueueHandle_t q = xQueueCreateStatic(4, sizeof(uint32_t), storage, &buffer);
        for (uint32_t v : {1u, 2u, 3u}) {
            ASSERT_EQ(xQueueSend(q, &v, 0), pdPASS);
        }
        const uint32_t urgent = 9;
        // The urgent item takes the fourth and last slot, but at the head, so the order becomes 9,
        // 1, 2, 3.
        ASSERT_EQ(xQueueSendToFront(q, &urgent, 0), pdPASS);
        EXPECT_EQ(uxQueueMessagesWaiting(q), 4u);
        EXPECT_EQ(uxQueueSpacesAvailable(q), 0u);
        uint32_t peeked = 0;
        // A peek copies the head without removing it, which is why the loop below still receives 9
        // first.
        ASSERT_EQ(xQueuePeek(q, &peeked, 0), pdPASS);
        EXPECT_EQ(peeked, 9u);
        for (uint32_t expected : {9u, 1u, 2u, 3u}) {
            uint32_t got = 0;
            ASSERT_EQ(xQueueReceive(q, &got, 0), pdPASS);
            EXPECT_EQ(got, expected);
        }
        vQueueDelete(q);
    });
}

TEST_F(QueueTest, FullAndEmptyWithoutWaitingFailAtOnce) {
    run([] {
        StaticQueue_t buffer;
        uint8_t storage[2];
        QueueHandle_t q = xQueueCreateStatic(2, 1, storage, &buffer);
        uint8_t v = 7;
        // The receive fails on the empty queue and leaves the send below a valid v to copy from.
        EXPECT_EQ(xQueueReceive(q, &v, 0), errQUEUE_EMPTY);
        EXPECT_EQ(xQueueSend(q, &v, 0), pdPASS);
        EXPECT_EQ(xQueueSend(q, &v, 0), pdPASS);
        EXPECT_EQ(xQueueSend(q, &v, 0), errQUEUE_FULL);
        EXPECT_EQ(xQueueIsQueueFullFromISR(q), pdTRUE);
        // The reset drops both queued items without anyone receiving them.
        EXPECT_EQ(xQueueReset(q), pdPASS);
        EXPECT_EQ(xQueueIsQueueEmptyFromISR(q), pdTRUE);
        // Overwrite on a one-item queue replaces what is there.
        StaticQueue_t one_buffer;
        uint8_t one_storage[1];
        QueueHandle_t one = xQueueCreateStatic(1, 1, one_storage, &one_buffer);
        // The second overwrite succeeds although the queue is full; a plain send would return
        // errQUEUE_FULL there. Only the 2 is left to receive.
        for (uint8_t x : {uint8_t{1}, uint8_t{2}}) {
            EXPECT_EQ(xQueueOverwrite(one, &x), pdPASS);
        }
        EXPECT_EQ(xQueueReceive(one, &v, 0), pdPASS);
        EXPECT_EQ(v, 2);
        vQueueDelete(q);
        vQueueDelete(one);
    });
}

// A 10-tick time-out ends after exactly 10 ticks, not one before.
TEST_F(QueueTest, TimeoutEndsAfterExactlyItsTicks) {
    StaticQueue_t buffer;
    uint8_t storage[1];
    QueueHandle_t q = xQueueCreateStatic(1, 1, storage, &buffer);
    const uint8_t v = 1;
    // This fills the only slot from the test thread with a call that cannot block, so the sender
    // below has to wait.
    ASSERT_EQ(xQueueSendFromISR(q, &v, nullptr), pdPASS);
    // The start value -1 is neither pdPASS nor errQUEUE_FULL, so it shows that the send has not
    // returned yet.
    std::atomic<BaseType_t> result{-1};
    std::atomic<TickType_t> start{0}, end{0};
    TestTask sender("Sender", 16, [&] {
        start = xTaskGetTickCount();
        result = xQueueSend(q, &v, 10);
        end = xTaskGetTickCount();
    });
    ASSERT_TRUE(wait_blocked(sender.handle()));
    // After 9 of the 10 ticks the sender must still be blocked with no result; the next tick ends
    // the wait.
    vesk_host_tick_advance(9);
    EXPECT_EQ(eTaskGetState(sender.handle()), eBlocked);
    EXPECT_EQ(result.load(), -1);
    vesk_host_tick_advance(1);
    sender.join();
    EXPECT_EQ(result.load(), errQUEUE_FULL);
    EXPECT_EQ(end - start, 10u);
    vQueueDelete(q);
}

TEST_F(QueueTest, BlockedReceiverGetsTheItemSentLater) {
    StaticQueue_t buffer;
    // An array of uint32_t gives two aligned items; the queue itself takes a byte pointer, hence
    // the cast.
    uint32_t storage[2];
    QueueHandle_t q =
        xQueueCreateStatic(2, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &buffer);
    std::atomic<uint32_t> got{0};
    TestTask receiver("Receiver", 16, [&] {
        uint32_t v = 0;
        // If the receive fails, got stays 0 and the comparison at the end catches it.
        if (xQueueReceive(q, &v, portMAX_DELAY) == pdPASS) {
            got = v;
        }
    });
    // The item must be sent only once the receiver sleeps, or the receive would succeed without
    // blocking.
    ASSERT_TRUE(wait_blocked(receiver.handle()));
    run([&] {
        const uint32_t v = 0xC0FFEE;
        EXPECT_EQ(xQueueSend(q, &v, 0), pdPASS);
    });
    receiver.join();
    EXPECT_EQ(got.load(), 0xC0FFEEu);
    vQueueDelete(q);
}

TEST_F(QueueTest, BinarySemaphoreStartsEmptyAndHoldsOneGive) {
    run([] {
        StaticSemaphore_t buffer;
        SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&buffer);
        EXPECT_EQ(ucQueueGetQueueType(s), queueQUEUE_TYPE_BINARY_SEMAPHORE);
        EXPECT_EQ(xSemaphoreTake(s, 0), pdFAIL);
        EXPECT_EQ(xSemaphoreGive(s), pdPASS);
        // The semaphore holds at most one give, so the second is refused, and only one of the two
        // takes below succeeds.
        EXPECT_EQ(xSemaphoreGive(s), pdFAIL);
        EXPECT_EQ(xSemaphoreTake(s, 0), pdPASS);
        EXPECT_EQ(xSemaphoreTake(s, 0), pdFAIL);
        vSemaphoreDelete(s);
    });
}

TEST_F(QueueTest, CountingSemaphoreCountsBetweenZeroAndMax) {
    run([] {
        StaticSemaphore_t buffer;
        // The maximum is 3 and the initial count 2, which leaves 3 - 2 = 1 space for another give.
        SemaphoreHandle_t s = xSemaphoreCreateCountingStatic(3, 2, &buffer);
        EXPECT_EQ(uxSemaphoreGetCount(s), 2u);
        EXPECT_EQ(uxQueueSpacesAvailable(s), 1u);
        EXPECT_EQ(xSemaphoreGive(s), pdPASS);
        // The count already stands at 3, so the give from the interrupt variant is refused as
        // well.
        EXPECT_EQ(xSemaphoreGiveFromISR(s, nullptr), pdFAIL);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(xSemaphoreTakeFromISR(s, nullptr), pdPASS);
        }
        EXPECT_EQ(xSemaphoreTake(s, 0), pdFAIL);
        EXPECT_EQ(uxSemaphoreGetCount(s), 0u);
        vSemaphoreDelete(s);
    });
}

TEST_F(QueueTest, RecursiveMutexNestsAndRefusesForeignRelease) {
    StaticSemaphore_t buffer;
    SemaphoreHandle_t m = xSemaphoreCreateRecursiveMutexStatic(&buffer);
    EXPECT_EQ(ucQueueGetQueueType(m), queueQUEUE_TYPE_RECURSIVE_MUTEX);
    std::atomic<bool> release{false};
    TestTask owner("Owner", 16, [&] {
        // Three takes need three gives. After the third the task is no longer the holder, so the
        // fourth give below fails.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdPASS);
        }
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), xTaskGetCurrentTaskHandle());
        // The owner keeps the mutex while it sleeps between looks at release, so it needs ticks to
        // notice the change.
        while (!release) {
            vTaskDelay(1);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(xSemaphoreGiveRecursive(m), pdPASS);
        }
        EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);
    });
    ASSERT_TRUE(wait_for([&] { return xSemaphoreGetMutexHolder(m) == owner.handle(); }));
    // This body runs in another task, which may neither give the mutex nor take it while the owner
    // holds it.
    run([&] {
        EXPECT_EQ(xSemaphoreGiveRecursive(m), pdFAIL);
        EXPECT_EQ(xSemaphoreTakeRecursive(m, 0), pdFAIL);
    });
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), owner.handle());
    release = true;
    // The owner may be asleep in vTaskDelay, so the tick has to be moved until it has seen release
    // and finished; joining straight away could wait forever.
    while (!owner.done()) {
        vesk_host_tick_advance(1);
    }
    owner.join();
    EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
    vSemaphoreDelete(m);
}

TEST_F(QueueTest, MutexGiveWithoutTakeIsRefused) {
    run([] {
        StaticSemaphore_t buffer;
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&buffer);
        // A new mutex starts out available, so there is nothing to give back.
        EXPECT_EQ(xSemaphoreGive(m), pdFAIL);
        EXPECT_EQ(xSemaphoreTake(m, 0), pdPASS);
        // A plain mutex does not nest: even its holder fails to take it again, and zero ticks
        // keeps this from being a deadlock.
        EXPECT_EQ(xSemaphoreTake(m, 0), pdFAIL);
        EXPECT_EQ(xSemaphoreGive(m), pdPASS);
        EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
        vSemaphoreDelete(m);
    });
}

// The holder runs at the priority of its most urgent waiter until it gives the mutex or the
// waiter gives up.
TEST_F(QueueTest, HolderInheritsWaiterPriorityWhileItWaits) {
    StaticSemaphore_t buffer;
    SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&buffer);
    std::atomic<bool> release{false};
    TestTask low("Low", 10, [&] {
        ASSERT_EQ(xSemaphoreTake(m, 0), pdPASS);
        while (!release) {
            vTaskDelay(1);
        }
        xSemaphoreGive(m);
    });
    // The low task must hold the mutex before the high one exists, or the high one could take it
    // first.
    ASSERT_TRUE(wait_for([&] { return xSemaphoreGetMutexHolder(m) == low.handle(); }));
    std::atomic<BaseType_t> high_result{-1};
    TestTask high("High", 20, [&] { high_result = xSemaphoreTake(m, 5); });
    // The raised priority also proves that the high task is already waiting on the mutex.
    ASSERT_TRUE(wait_for([&] { return uxTaskPriorityGet(low.handle()) == 20; }));
    EXPECT_EQ(uxTaskPriorityGet(high.handle()), 20u);
    // The low task holds on, so the 5-tick wait runs out, and its end must drop the holder from 20
    // back to 10 while it still has the mutex.
    while (!high.done()) {
        vesk_host_tick_advance(1);
    }
    high.join();
    EXPECT_EQ(high_result.load(), pdFAIL);
    EXPECT_EQ(uxTaskPriorityGet(low.handle()), 10u);
    release = true;
    while (!low.done()) {
        vesk_host_tick_advance(1);
    }
    low.join();
    vSemaphoreDelete(m);
}

}  // namespace
