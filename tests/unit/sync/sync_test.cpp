/*
 * Checks the kernel's queues, semaphores, mutexes, event flags, stream buffers and timers for
 * their status codes, blocking and timeouts, from tasks and from an interrupt handler. The fixture
 * starts the firmware environment, and each body then hands its kernel calls to run_in_task.
 * Thread entries and interrupt bodies are lambdas without captures, so what they share with the
 * test lives in statics or globals. Tests that count exact ticks take over the tick with
 * ManualTick and move it by hand; the others let it run. Misuse is tested last, by expecting a
 * child process to exit with CRASH_EXIT and a matching message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/event_flag.h"
#include "core/kernel.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"
#include "core/thread_list.h"
#include "core/timer.h"
#include "firmware_env.h"
#include "vesk_cpu.h"
#include "vesk_host_kernel.h"

using firmware_env::eventually;
using firmware_env::run_in_task;

namespace {

// The exit status that both death tests below expect from the crashing child process.
constexpr int CRASH_EXIT = 70;

class SyncTest : public testing::Test {
  protected:
    // Runs before every test here, and in the derived parameterized suites too, so start() is
    // called many times in one process.
    void SetUp() override { firmware_env::start(); }
};

// Hands the tick to the test for one scope.
class ManualTick {
  public:
    // Tied to a scope so that the automatic tick comes back even when a failed ASSERT returns
    // early. While it is held, a wait with a tick limit ends only when the test advances the tick.
    ManualTick() { vesk_host_tick_set_manual(true); }
    ~ManualTick() { vesk_host_tick_set_manual(false); }
};

// Runs fn once as an interrupt handler on the dispatch thread and waits for it.
constexpr uint32_t TEST_IRQ = 7;
// The handler lambda in run_in_irq captures nothing, so it finds the function to run here. There
// is one slot, so calls to run_in_irq must not overlap.
void (*irq_body)() = nullptr;
std::atomic<bool> irq_done{false};

// Takes a plain function pointer, so callers pass captureless lambdas and collect results in
// statics. It sleeps in one-tick steps while it waits, so it needs a task to run in and a tick
// that moves; no test here combines it with ManualTick.
void run_in_irq(void (*fn)()) {
    // The body and the cleared flag must be in place before the interrupt is made pending.
    // Clearing the flag later could wipe out the handler's own signal and leave the loop below
    // waiting forever.
    irq_body = fn;
    irq_done = false;
    vesk_cpu_irq_set_handler(TEST_IRQ, [] {
        irq_body();
        // Set after the body returns, so whatever the body wrote to plain statics can be read once
        // the waiting loop sees true.
        irq_done = true;
    });
    vesk_cpu_irq_enable(TEST_IRQ);
    vesk_cpu_irq_set_pending(TEST_IRQ);
    while (!irq_done.load()) {
        vesk_delay_tick(1);
    }
    // Leaves the line disabled between uses; the next call installs its handler again before
    // enabling it.
    vesk_cpu_irq_disable(TEST_IRQ);
}

// A thread-side operation that may block: started on its own task so the test can watch it.
struct Blocked {
    // The blocked thread writes status first and done last, so a test that has seen done as true
    // can read the final status.
    std::atomic<bool> done{false};
    std::atomic<int32_t> status{0};
};

// --- Message queue ----------------------------------------------------------------------------

TEST_F(SyncTest, QueueIsFifoAndFollowsTheStatusRules) {
    run_in_task([] {
        VeskMessageQueue* queue = vesk_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t value = 0;
        // The same empty queue gives two different errors: a zero timeout reports Resource at
        // once, while a nonzero one waits and then reports Timeout. The semaphore and mutex tests
        // below expect the same split.
        EXPECT_EQ(vesk_message_queue_get(queue, &value, 0), VeskStatusErrorResource);
        EXPECT_EQ(vesk_message_queue_get(queue, &value, 3), VeskStatusErrorTimeout);
        // A null message is refused as a bad parameter in both directions, although the put would
        // have had room and the get has nothing to fetch.
        EXPECT_EQ(vesk_message_queue_put(queue, nullptr, 0), VeskStatusErrorParameter);
        EXPECT_EQ(vesk_message_queue_get(queue, nullptr, 0), VeskStatusErrorParameter);

        const uint32_t first = 11, second = 22;
        EXPECT_EQ(vesk_message_queue_put(queue, &first, 0), VeskStatusOk);
        EXPECT_EQ(vesk_message_queue_put(queue, &second, 0), VeskStatusOk);
        EXPECT_EQ(vesk_message_queue_get_count(queue), 2u);
        EXPECT_EQ(vesk_message_queue_get_space(queue), 0u);
        EXPECT_EQ(vesk_message_queue_put(queue, &first, 0), VeskStatusErrorResource);

        // Taking 11 first proves the order. The value 22 is still queued at this point, so the
        // reset has something to discard: the count goes from 1 to 0 and both places are free
        // again.
        EXPECT_EQ(vesk_message_queue_get(queue, &value, 0), VeskStatusOk);
        EXPECT_EQ(value, first);
        EXPECT_EQ(vesk_message_queue_reset(queue), VeskStatusOk);
        EXPECT_EQ(vesk_message_queue_get_count(queue), 0u);
        EXPECT_EQ(vesk_message_queue_get_space(queue), 2u);
        vesk_message_queue_free(queue);
    });
}

// True once the named VeskThread sits in a kernel wait.
bool is_blocked(const char* name) {
    // Statics carry the name in and the answer out of the task, so only one call may be active at
    // a time. The answer is a snapshot, which is why the caller polls it through eventually.
    static bool blocked;
    static const char* wanted;
    wanted = name;
    // Cleared on each call, since the static would otherwise keep a true from an earlier poll.
    blocked = false;
    run_in_task([] {
        VeskThreadList* list = vesk_thread_list_alloc();
        vesk_thread_enumerate(list);
        for (size_t i = 0; i < vesk_thread_list_size(list); i++) {
            const VeskThreadListItem* item = vesk_thread_list_get_at(list, i);
            if (strcmp(item->name, wanted) == 0 && strcmp(item->state, "Blocked") == 0) {
                blocked = true;
            }
        }
        vesk_thread_list_free(list);
    });
    return blocked;
}

TEST_F(SyncTest, QueuePutOnFullQueueTimesOutAfterItsTicks) {
    static VeskMessageQueue* queue;
    static VeskThread* putter;
    static Blocked put;
    {
        // The put's deadline counts from the tick at which it starts waiting, which stands still
        // until the test moves it.
        ManualTick manual;
        // With capacity 1, this single byte fills the queue, so the putter's own put has to wait
        // its full 10 ticks.
        run_in_task([] {
            queue = vesk_message_queue_alloc(1, 1);
            const uint8_t byte = 1;
            ASSERT_EQ(vesk_message_queue_put(queue, &byte, 0), VeskStatusOk);
            putter = vesk_thread_alloc_ex(
                "Putter", 8192,
                [](void*) -> int32_t {
                    const uint8_t again = 2;
                    // Nobody takes a message during the test, so this put can end only through its
                    // time limit.
                    put.status = vesk_message_queue_put(queue, &again, 10);
                    put.done = true;
                    return 0;
                },
                nullptr);
            vesk_thread_start(putter);
        });
        // The tick must not move before the putter is waiting. If it started its wait after the
        // first advance, its deadline would lie 9 ticks later and the final advance would not
        // reach it.
        ASSERT_TRUE(eventually([] { return is_blocked("Putter"); }));
        vesk_host_tick_advance(9);
        // Real time, not ticks: it gives a putter that was woken too early the chance to run and
        // set done. At tick 9 of 10 it must still be waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(put.done.load());
        // The tenth tick reaches the deadline. The thread still needs real time to be scheduled,
        // so the result is polled rather than read at once.
        vesk_host_tick_advance(1);
        EXPECT_TRUE(eventually([] { return put.done.load(); }));
    }
    EXPECT_EQ(put.status.load(), VeskStatusErrorTimeout);
    run_in_task([] {
        // The putter has to be joined before it is freed, and the queue goes last because the
        // putter uses it.
        vesk_thread_join(putter);
        vesk_thread_free(putter);
        vesk_message_queue_free(queue);
    });
}

TEST_F(SyncTest, QueueFromInterruptNeverWaits) {
    static VeskMessageQueue* queue;
    static VeskStatus results[4];
    run_in_task([] {
        queue = vesk_message_queue_alloc(1, sizeof(uint32_t));
        run_in_irq([] {
            // The queue holds one message. A timeout of 1 is refused as a parameter error even
            // though there is room, the first put with 0 fills the queue, the second finds it
            // full, and a null message is still reported as a parameter error rather than as a
            // full queue.
            const uint32_t value = 5;
            results[0] = vesk_message_queue_put(queue, &value, 1);
            results[1] = vesk_message_queue_put(queue, &value, 0);
            results[2] = vesk_message_queue_put(queue, &value, 0);
            results[3] = vesk_message_queue_put(queue, nullptr, 0);
        });
        EXPECT_EQ(results[0], VeskStatusErrorParameter);
        EXPECT_EQ(results[1], VeskStatusOk);
        EXPECT_EQ(results[2], VeskStatusErrorResource);
        EXPECT_EQ(results[3], VeskStatusErrorParameter);
        // Exactly one message is stored, so the three refused puts left nothing behind.
        EXPECT_EQ(vesk_message_queue_get_count(queue), 1u);

        static VeskStatus reset_status;
        // Reset is refused from an interrupt with its own status, whatever the queue holds, unlike
        // a put with a zero timeout, which is allowed there.
        run_in_irq([] { reset_status = vesk_message_queue_reset(queue); });
        EXPECT_EQ(reset_status, VeskStatusErrorISR);
        vesk_message_queue_free(queue);
    });
}

// --- Semaphore --------------------------------------------------------------------------------

TEST_F(SyncTest, BinarySemaphoreGivesOneCount) {
    run_in_task([] {
        // The arguments are the maximum and then the initial count, so this one starts out
        // available: count 1, space 0.
        VeskSemaphore* semaphore = vesk_semaphore_alloc(1, 1);
        EXPECT_EQ(vesk_semaphore_get_count(semaphore), 1u);
        EXPECT_EQ(vesk_semaphore_get_space(semaphore), 0u);
        EXPECT_EQ(vesk_semaphore_acquire(semaphore, 0), VeskStatusOk);
        EXPECT_EQ(vesk_semaphore_acquire(semaphore, 0), VeskStatusErrorResource);
        EXPECT_EQ(vesk_semaphore_acquire(semaphore, 3), VeskStatusErrorTimeout);
        EXPECT_EQ(vesk_semaphore_release(semaphore), VeskStatusOk);
        // A release at the maximum is reported as an error and does not raise the count.
        EXPECT_EQ(vesk_semaphore_release(semaphore), VeskStatusErrorResource);
        vesk_semaphore_free(semaphore);
    });
}

TEST_F(SyncTest, CountingSemaphoreStopsAtItsMaximum) {
    run_in_task([] {
        // Starts at 1 of 3, which leaves space for 2 releases. The third one fails and the count
        // stays at 3.
        VeskSemaphore* semaphore = vesk_semaphore_alloc(3, 1);
        EXPECT_EQ(vesk_semaphore_get_space(semaphore), 2u);
        EXPECT_EQ(vesk_semaphore_release(semaphore), VeskStatusOk);
        EXPECT_EQ(vesk_semaphore_release(semaphore), VeskStatusOk);
        EXPECT_EQ(vesk_semaphore_release(semaphore), VeskStatusErrorResource);
        EXPECT_EQ(vesk_semaphore_get_count(semaphore), 3u);
        EXPECT_EQ(vesk_semaphore_get_space(semaphore), 0u);
        vesk_semaphore_free(semaphore);
    });
}

TEST_F(SyncTest, SemaphoreFromInterrupt) {
    static VeskSemaphore* semaphore;
    static VeskStatus results[4];
    run_in_task([] {
        semaphore = vesk_semaphore_alloc(1, 0);
        run_in_irq([] {
            // Follows the same rule as the queue: a nonzero timeout is a parameter error in an
            // interrupt, and with 0 the empty semaphore reports Resource. The first release then
            // raises the count to its maximum of 1, so the second is refused.
            results[0] = vesk_semaphore_acquire(semaphore, 1);
            results[1] = vesk_semaphore_acquire(semaphore, 0);
            results[2] = vesk_semaphore_release(semaphore);
            results[3] = vesk_semaphore_release(semaphore);
        });
        EXPECT_EQ(results[0], VeskStatusErrorParameter);
        EXPECT_EQ(results[1], VeskStatusErrorResource);
        EXPECT_EQ(results[2], VeskStatusOk);
        EXPECT_EQ(results[3], VeskStatusErrorResource);
        // The count given by the interrupt can be taken by the task without waiting.
        EXPECT_EQ(vesk_semaphore_acquire(semaphore, 0), VeskStatusOk);
        vesk_semaphore_free(semaphore);
    });
}

// --- Mutex ------------------------------------------------------------------------------------

TEST_F(SyncTest, MutexOwnershipAndRelease) {
    run_in_task([] {
        VeskMutex* mutex = vesk_mutex_alloc(VeskMutexTypeNormal);
        EXPECT_EQ(vesk_mutex_get_owner(mutex), nullptr);
        // Releasing a mutex that nobody holds is an error and leaves it without an owner.
        EXPECT_EQ(vesk_mutex_release(mutex), VeskStatusErrorResource);
        EXPECT_EQ(vesk_mutex_acquire(mutex, VeskWaitForever), VeskStatusOk);
        EXPECT_EQ(vesk_mutex_get_owner(mutex), vesk_thread_get_current_id());

        // The contending thread's lambda captures nothing, so the mutex and the two results are
        // passed through statics. The results are read after join_new_thread has returned.
        static VeskMutex* shared;
        static VeskStatus other[2];
        shared = mutex;
        firmware_env::join_new_thread([] {
            // Tried from a second thread while the task holds the mutex: no wait gives Resource,
            // and 3 ticks give Timeout because the owner does not release in the meantime.
            other[0] = vesk_mutex_acquire(shared, 0);
            other[1] = vesk_mutex_acquire(shared, 3);
        });
        EXPECT_EQ(other[0], VeskStatusErrorResource);
        EXPECT_EQ(other[1], VeskStatusErrorTimeout);

        EXPECT_EQ(vesk_mutex_release(mutex), VeskStatusOk);
        EXPECT_EQ(vesk_mutex_get_owner(mutex), nullptr);
        vesk_mutex_free(mutex);
    });
}

TEST_F(SyncTest, RecursiveMutexNests) {
    run_in_task([] {
        VeskMutex* mutex = vesk_mutex_alloc(VeskMutexTypeRecursive);
        EXPECT_EQ(vesk_mutex_acquire(mutex, 0), VeskStatusOk);
        EXPECT_EQ(vesk_mutex_acquire(mutex, 0), VeskStatusOk);
        // Each acquire needs its own release. After one of two the task is still the owner, after
        // the second nobody is, and a third has nothing left to release.
        EXPECT_EQ(vesk_mutex_release(mutex), VeskStatusOk);
        EXPECT_EQ(vesk_mutex_get_owner(mutex), vesk_thread_get_current_id());
        EXPECT_EQ(vesk_mutex_release(mutex), VeskStatusOk);
        EXPECT_EQ(vesk_mutex_release(mutex), VeskStatusErrorResource);
        vesk_mutex_free(mutex);
    });
}

TEST_F(SyncTest, MutexFromInterruptIsRefused) {
    static VeskMutex* mutex;
    static VeskStatus results[2];
    static VeskThreadId owner;
    run_in_task([] {
        mutex = vesk_mutex_alloc(VeskMutexTypeNormal);
        // Held by the task beforehand, so the handler has an owner to read and a release that
        // would be valid from the task.
        vesk_mutex_acquire(mutex, 0);
        run_in_irq([] {
            results[0] = vesk_mutex_acquire(mutex, 0);
            results[1] = vesk_mutex_release(mutex);
            // Reading the owner is allowed in an interrupt. It names the task that holds the
            // mutex, not the handler's context, and shows that the refused release changed
            // nothing.
            owner = vesk_mutex_get_owner(mutex);
        });
        EXPECT_EQ(results[0], VeskStatusErrorISR);
        EXPECT_EQ(results[1], VeskStatusErrorISR);
        EXPECT_EQ(owner, vesk_thread_get_current_id());
        vesk_mutex_release(mutex);
        vesk_mutex_free(mutex);
    });
}

// --- Event flag -------------------------------------------------------------------------------

struct EventWaitCase {
    const char* name;
    // Bits set before the wait; 0 skips the set and leaves the event empty.
    uint32_t preset;
    uint32_t flags;
    uint32_t options;
    uint32_t timeout;
    // The expected return of the wait: on success all bits that were set before any clearing, not
    // just the awaited ones, otherwise an error code.
    uint32_t result;
    // Bits that must still be set after the wait has returned.
    uint32_t left;
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const EventWaitCase& c, std::ostream* os) {
    *os << c.name;
}

class EventFlagWaitTest : public SyncTest, public testing::WithParamInterface<EventWaitCase> {};

// One wait per case on a fresh event. For example preset 0x5 with a wait for 0x1 returns 0x5,
// clears only bit 0 and leaves 0x4.
TEST_P(EventFlagWaitTest, Outcome) {
    const EventWaitCase& c = GetParam();
    run_in_task([&] {
        VeskEventFlag* event = vesk_event_flag_alloc();
        if (c.preset) {
            // Set returns the resulting flags, which on a fresh event are just the bits passed in.
            EXPECT_EQ(vesk_event_flag_set(event, c.preset), c.preset);
        }
        EXPECT_EQ(vesk_event_flag_wait(event, c.flags, c.options, c.timeout), c.result);
        // Clearing no bits serves as a read here, because clear returns the flags as they were
        // before it.
        EXPECT_EQ(vesk_event_flag_clear(event, 0), c.left);
        vesk_event_flag_free(event);
    });
}

// A wait for all of 0x3 with just 0x1 set fails and must leave 0x1 in place, so a failed wait
// consumes nothing. With NoClear a successful wait consumes nothing either. The last case uses bit
// 23, the top of the 24 usable bits; bit 24 is covered by the misuse cases below.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventFlagWaitTest,
    testing::Values(
        EventWaitCase{"AnyClearsOnlyTheAwaited", 0x5, 0x1, VeskFlagWaitAny, 0, 0x5, 0x4},
        EventWaitCase{"AllPresent", 0x7, 0x3, VeskFlagWaitAll, 0, 0x7, 0x4},
        EventWaitCase{"AllMissingOneNoWait", 0x1, 0x3, VeskFlagWaitAll, 0, VeskFlagErrorResource,
                      0x1},
        EventWaitCase{"AllMissingOneTimesOut", 0x1, 0x3, VeskFlagWaitAll, 3, VeskFlagErrorTimeout,
                      0x1},
        EventWaitCase{"NoClear", 0x3, 0x1, VeskFlagWaitAny | VeskFlagNoClear, 0, 0x3, 0x3},
        EventWaitCase{"HighestUsableBit", 0x800000, 0xFFFFFF, VeskFlagWaitAny, 0, 0x800000, 0}),
    firmware_env::CaseName());

TEST_F(SyncTest, EventFlagSetAndClearReportBits) {
    run_in_task([] {
        VeskEventFlag* event = vesk_event_flag_alloc();
        EXPECT_EQ(vesk_event_flag_set(event, 0xFFFFFF), 0xFFFFFFu);
        // Returns the value before clearing, all 24 bits, so the effect shows in the next call:
        // the low 8 bits, 0xFF, remain.
        EXPECT_EQ(vesk_event_flag_clear(event, 0xFFFF00), 0xFFFFFFu);
        EXPECT_EQ(vesk_event_flag_clear(event, 0), 0xFFu);
        vesk_event_flag_free(event);
    });
}

TEST_F(SyncTest, EventFlagSetFromInterruptWakesWaiter) {
    static VeskEventFlag* event;
    static uint32_t set_result;
    run_in_task([] {
        event = vesk_event_flag_alloc();
        // The handler has finished when run_in_irq returns, so the wait below finds bit 1 already
        // set and returns without needing its unlimited timeout.
        run_in_irq([] { set_result = vesk_event_flag_set(event, 0x2); });
        EXPECT_EQ(set_result, 0x2u);
        EXPECT_EQ(vesk_event_flag_wait(event, 0x2, VeskFlagWaitAny, VeskWaitForever), 0x2u);
        vesk_event_flag_free(event);
    });
}

// The requester frees the lock the moment it wakes, while the server may still be inside the
// set: that must never touch freed memory.
TEST_F(SyncTest, ApiLockCanBeFreedAsSoonAsItIsUnlocked) {
    run_in_task([] {
        // The queue carries lock handles to the server, and a null handle tells it to exit. It is
        // static because the server's entry function captures nothing.
        static VeskMessageQueue* requests;
        requests = vesk_message_queue_alloc(1, sizeof(VeskApiLock));
        VeskThread* server = vesk_thread_alloc_ex(
            "Server", 8192,
            [](void*) -> int32_t {
                for (;;) {
                    VeskApiLock lock = nullptr;
                    vesk_message_queue_get(requests, &lock, VeskWaitForever);
                    if (lock == nullptr) {
                        return 0;
                    }
                    // After this call the server must not use the handle again, since the
                    // requester may already have freed the lock.
                    vesk_api_lock_unlock(lock);
                }
            },
            nullptr);
        // A requester of higher priority can preempt the server as soon as the unlock wakes it,
        // with the server still inside the call. That is the overlap under test.
        vesk_thread_set_priority(server, VeskThreadPriorityLow);
        vesk_thread_start(server);
        for (int i = 0; i < 500; i++) {
            // A new lock for each round, already locked, so the wait below can end only through
            // the server's unlock.
            VeskApiLock lock = vesk_api_lock_alloc_locked();
            ASSERT_EQ(vesk_message_queue_put(requests, &lock, VeskWaitForever), VeskStatusOk);
            vesk_api_lock_wait_unlock_and_free(lock);
        }
        // Stop the server, join it, and only then free the queue it reads from.
        VeskApiLock stop = nullptr;
        vesk_message_queue_put(requests, &stop, VeskWaitForever);
        vesk_thread_join(server);
        vesk_thread_free(server);
        vesk_message_queue_free(requests);
    });
}

// A done signal: the waiter frees the semaphore as soon as it has it, while the releasing side
// may still be inside its release. Many rounds, because the window is a few instructions wide.
TEST_F(SyncTest, SemaphoreCanBeFreedAsSoonAsItIsTaken) {
    run_in_task([] {
        static VeskMessageQueue* requests;
        requests = vesk_message_queue_alloc(1, sizeof(VeskSemaphore*));
        VeskThread* server = vesk_thread_alloc_ex(
            "Server", 8192,
            [](void*) -> int32_t {
                for (;;) {
                    VeskSemaphore* done = nullptr;
                    vesk_message_queue_get(requests, &done, VeskWaitForever);
                    if (done == nullptr) {
                        return 0;
                    }
                    // The semaphore belongs to the waiter again as soon as this release is
                    // visible, so nothing after it may use the pointer.
                    EXPECT_EQ(vesk_semaphore_release(done), VeskStatusOk);
                }
            },
            nullptr);
        vesk_thread_set_priority(server, VeskThreadPriorityLow);
        vesk_thread_start(server);
        for (int i = 0; i < 20000; i++) {
            // Created with count 0, so the acquire below succeeds only after the server's release,
            // and the free follows directly.
            VeskSemaphore* done = vesk_semaphore_alloc(1, 0);
            ASSERT_EQ(vesk_message_queue_put(requests, &done, VeskWaitForever), VeskStatusOk);
            ASSERT_EQ(vesk_semaphore_acquire(done, VeskWaitForever), VeskStatusOk);
            vesk_semaphore_free(done);
        }
        VeskSemaphore* stop = nullptr;
        vesk_message_queue_put(requests, &stop, VeskWaitForever);
        vesk_thread_join(server);
        vesk_thread_free(server);
        vesk_message_queue_free(requests);
    });
}

// The same done signal as a one-message queue and as a stream buffer: the waiter frees the
// object as soon as it has the message, with the sender possibly still inside its send. Both a
// send that finds room at once and one that first waits for it.
TEST_F(SyncTest, QueueAndStreamBufferCanBeFreedAsSoonAsTheMessageIsTaken) {
    // The three limits are tried in turn because the sender may take a different path for no wait,
    // a bounded wait and an unlimited one.
    struct Case {
        const char* name;
        VeskWait timeout;
    };
    for (const Case& c : {Case{"no wait", 0}, Case{"with a time limit", 1000},
                          Case{"without limit", VeskWaitForever}}) {
        run_in_task([&c] {
            // One request carries both objects by pointer. A null queue pointer is the stop
            // message, so a real request must have a queue.
            struct Done {
                VeskMessageQueue* queue;
                VeskStreamBuffer* stream;
            };
            static VeskMessageQueue* requests;
            static VeskWait timeout;
            // Copied to a static before the server starts, because the server's entry function
            // cannot capture the case.
            timeout = c.timeout;
            requests = vesk_message_queue_alloc(1, sizeof(Done));
            VeskThread* server = vesk_thread_alloc_ex(
                "Server", 8192,
                [](void*) -> int32_t {
                    for (;;) {
                        Done done{};
                        vesk_message_queue_get(requests, &done, VeskWaitForever);
                        if (done.queue == nullptr) {
                            return 0;
                        }
                        const uint8_t byte = 1;
                        // The waiter may free the queue right after this message arrives. The
                        // stream buffer stays valid until its byte has been received, so the
                        // server can go on to the second send from its own copy of the request.
                        EXPECT_EQ(vesk_message_queue_put(done.queue, &byte, timeout), VeskStatusOk);
                        EXPECT_EQ(vesk_stream_buffer_send(done.stream, &byte, 1, timeout), 1u);
                    }
                },
                nullptr);
            vesk_thread_set_priority(server, VeskThreadPriorityLow);
            vesk_thread_start(server);
            for (int i = 0; i < 5000; i++) {
                Done done{vesk_message_queue_alloc(1, 1), vesk_stream_buffer_alloc(4, 1)};
                ASSERT_EQ(vesk_message_queue_put(requests, &done, VeskWaitForever), VeskStatusOk);
                uint8_t byte = 0;
                ASSERT_EQ(vesk_message_queue_get(done.queue, &byte, VeskWaitForever), VeskStatusOk);
                // Freed before the stream buffer is read, so the server may still be returning
                // from its put, or already be sending to the stream, at this moment.
                vesk_message_queue_free(done.queue);
                ASSERT_EQ(vesk_stream_buffer_receive(done.stream, &byte, 1, VeskWaitForever), 1u);
                vesk_stream_buffer_free(done.stream);
            }
            const Done stop{};
            vesk_message_queue_put(requests, &stop, VeskWaitForever);
            vesk_thread_join(server);
            vesk_thread_free(server);
            vesk_message_queue_free(requests);
        });
    }
}

// A full queue or stream buffer is still waited out: the send completes once room appears.
TEST_F(SyncTest, SendsIntoAFullQueueOrStreamBufferWaitForRoom) {
    run_in_task([] {
        static VeskMessageQueue* queue;
        static VeskStreamBuffer* stream;
        queue = vesk_message_queue_alloc(1, 1);
        stream = vesk_stream_buffer_alloc(4, 1);
        const uint8_t first = 1;
        ASSERT_EQ(vesk_message_queue_put(queue, &first, 0), VeskStatusOk);
        // Three of the four bytes are used, which leaves room for one. The two-byte send below
        // therefore waits its 20 ticks, stores just the "d" and returns 1, and the buffer is then
        // full.
        ASSERT_EQ(vesk_stream_buffer_send(stream, "abc", 3, 0), 3u);
        EXPECT_EQ(vesk_message_queue_put(queue, &first, 0), VeskStatusErrorResource);
        EXPECT_EQ(vesk_message_queue_put(queue, &first, 20), VeskStatusErrorTimeout);
        EXPECT_EQ(vesk_stream_buffer_send(stream, "de", 2, 20), 1u) << "what fits, at the end";
        VeskThread* drainer = vesk_thread_alloc_ex(
            "Drainer", 8192,
            [](void*) -> int32_t {
                // Gives the main task time to block on the full queue. The drainer then takes
                // everything without waiting, since one message and four bytes are already there.
                vesk_delay_ms(30);
                uint8_t bytes[4];
                EXPECT_EQ(vesk_message_queue_get(queue, bytes, 0), VeskStatusOk);
                EXPECT_EQ(vesk_stream_buffer_receive(stream, bytes, 4, 0), 4u);
                return 0;
            },
            nullptr);
        vesk_thread_start(drainer);
        const uint8_t second = 2;
        EXPECT_EQ(vesk_message_queue_put(queue, &second, VeskWaitForever), VeskStatusOk);
        // The put above completes once the drainer has taken the message, but the stream may still
        // be full then. This send waits for the drainer's second step and must store all 3 bytes,
        // well within its limit.
        EXPECT_EQ(vesk_stream_buffer_send(stream, "fgh", 3, 5000), 3u);
        vesk_thread_join(drainer);
        vesk_thread_free(drainer);
        // Read after the join, so the drainer cannot take these. The 2 and "fgh" show that the
        // waiting sends delivered their own data after the old contents had gone.
        uint8_t got = 0;
        EXPECT_EQ(vesk_message_queue_get(queue, &got, 0), VeskStatusOk);
        EXPECT_EQ(got, 2);
        char text[4] = {};
        EXPECT_EQ(vesk_stream_buffer_receive(stream, text, 3, 0), 3u);
        EXPECT_STREQ(text, "fgh");
        vesk_message_queue_free(queue);
        vesk_stream_buffer_free(stream);
    });
}

// --- Stream buffer ----------------------------------------------------------------------------

TEST_F(SyncTest, StreamBufferHoldsItsSizeAndSendsWhatFits) {
    run_in_task([] {
        // All 4 bytes of the given size are usable. Sending 6 stores "abcd" and returns 4, and a
        // further byte waits 3 ticks and returns 0: a timeout shows as a short count, not as a
        // status.
        VeskStreamBuffer* buffer = vesk_stream_buffer_alloc(4, 1);
        EXPECT_EQ(vesk_stream_buffer_spaces_available(buffer), 4u);
        EXPECT_EQ(vesk_stream_buffer_send(buffer, "abcdef", 6, 0), 4u);
        EXPECT_EQ(vesk_stream_buffer_spaces_available(buffer), 0u);
        EXPECT_EQ(vesk_stream_buffer_send(buffer, "x", 1, 3), 0u);

        // Zero-filled, so the three received bytes form a terminated string for the comparison.
        char out[8] = {};
        EXPECT_EQ(vesk_stream_buffer_receive(buffer, out, 3, 0), 3u);
        EXPECT_STREQ(out, "abc");
        EXPECT_EQ(vesk_stream_buffer_bytes_available(buffer), 1u);
        // One byte, the "d", is left at this point, so the reset has something to drop.
        EXPECT_EQ(vesk_stream_buffer_reset(buffer), VeskStatusOk);
        EXPECT_EQ(vesk_stream_buffer_bytes_available(buffer), 0u);
        EXPECT_EQ(vesk_stream_buffer_receive(buffer, out, 3, 3), 0u);
        vesk_stream_buffer_free(buffer);
    });
}

TEST_F(SyncTest, StreamBufferFromInterruptIgnoresTimeout) {
    static VeskStreamBuffer* buffer;
    static size_t sent, received;
    run_in_task([] {
        buffer = vesk_stream_buffer_alloc(2, 1);
        run_in_irq([] {
            // Even an unlimited timeout returns at once in an interrupt: 2 of the 3 bytes fit, one
            // is taken back out, and one remains. The queue and the semaphore refuse a nonzero
            // timeout there instead.
            sent = vesk_stream_buffer_send(buffer, "xyz", 3, VeskWaitForever);
            char out[4];
            received = vesk_stream_buffer_receive(buffer, out, 1, VeskWaitForever);
        });
        EXPECT_EQ(sent, 2u);
        EXPECT_EQ(received, 1u);
        EXPECT_EQ(vesk_stream_buffer_bytes_available(buffer), 1u);
        vesk_stream_buffer_free(buffer);
    });
}

// --- Timer ------------------------------------------------------------------------------------

std::atomic<int> fired{0};

// Checks that the context given at allocation reaches the callback, then counts. The counter is
// atomic because the callback and the test body run on different threads.
void count_firing(void* context) {
    EXPECT_EQ(context, &fired);
    fired++;
}

TEST_F(SyncTest, TimerRestartCountsFromTheRestart) {
    static VeskTimer* timer;
    // The counter is shared by the timer tests, so each one resets it before its timer exists.
    fired = 0;
    ManualTick manual;
    run_in_task([] {
        timer = vesk_timer_alloc(count_firing, VeskTimerTypeOnce, &fired);
        EXPECT_EQ(vesk_timer_start(timer, 10), VeskStatusOk);
        // The flush comes before the tick is moved, so that the start has been handled at the
        // current tick and not after the advance.
        vesk_timer_flush();
    });
    // Counted from the first start: the restart happens at tick 6 and moves the deadline from 10
    // to 16. At 15 nothing may have fired, and at 16 the timer fires.
    vesk_host_tick_advance(6);
    run_in_task([] {
        vesk_timer_flush();
        EXPECT_EQ(fired.load(), 0);
        EXPECT_EQ(vesk_timer_start(timer, 10), VeskStatusOk);
        vesk_timer_flush();
    });
    vesk_host_tick_advance(9);  // 15 after the first start, 9 after the restart
    run_in_task([] { vesk_timer_flush(); });
    EXPECT_EQ(fired.load(), 0);
    vesk_host_tick_advance(1);
    EXPECT_TRUE(eventually([] { return fired.load() == 1; }));
    // Far more than another period of 10. A one-shot timer must stay at one firing.
    vesk_host_tick_advance(50);
    run_in_task([] {
        vesk_timer_flush();
        vesk_timer_free(timer);
    });
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(SyncTest, PeriodicTimerStopsAndNeverFiresAfterFree) {
    static VeskTimer* timer;
    fired = 0;
    ManualTick manual;
    run_in_task([] {
        timer = vesk_timer_alloc(count_firing, VeskTimerTypePeriodic, &fired);
        vesk_timer_start(timer, 5);
        vesk_timer_flush();
    });
    // Each period is advanced on its own and its callback awaited before the next, so the count is
    // checked at ticks 5, 10 and 15 and no two expiries can merge.
    for (int expected = 1; expected <= 3; expected++) {
        vesk_host_tick_advance(5);
        EXPECT_TRUE(eventually([=] { return fired.load() == expected; }));
    }
    run_in_task([] {
        EXPECT_EQ(vesk_timer_stop(timer), VeskStatusOk);
        vesk_timer_flush();
    });
    // Four periods long, so a timer that was still running would have raised the count above 3.
    vesk_host_tick_advance(20);
    run_in_task([] {
        vesk_timer_flush();
        EXPECT_EQ(fired.load(), 3);
        // Started and freed with no flush between, so the start may still be pending when the
        // timer is freed. The 20 ticks that follow must bring no callback.
        vesk_timer_start(timer, 5);
        vesk_timer_free(timer);
    });
    vesk_host_tick_advance(20);
    run_in_task([] { vesk_timer_flush(); });
    EXPECT_EQ(fired.load(), 3);
}

// --- Misuse -----------------------------------------------------------------------------------

struct MisuseCase {
    const char* name;
    // A plain function pointer, so the misuse statements cannot capture. Those that hand an object
    // to an interrupt keep it in a static.
    void (*statement)();
};

// Prints the case name in test output, as for the event flag cases.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

// GoogleTest runs suites whose name ends in DeathTest before the others.
class SyncMisuseDeathTest : public SyncTest, public testing::WithParamInterface<MisuseCase> {};

// The statement runs in a child process, which must exit with CRASH_EXIT and print the check
// message on stderr. A statement that merely returns fails the test.
TEST_P(SyncMisuseDeathTest, IsAFailedCheck) {
    EXPECT_EXIT(run_in_task(GetParam().statement), testing::ExitedWithCode(CRASH_EXIT),
                "vesk_check failed");
}

// Stands in for a loop's subscription item: only its presence matters to free.
VeskEventLoopItem* const SUBSCRIBED = reinterpret_cast<VeskEventLoopItem*>(0x10);

// The rows fall into four groups: impossible sizes and counts, event bits above bit 23, freeing an
// object that a loop still refers to, and calls that are not allowed in an interrupt. Each lambda
// must reach its failing check through otherwise valid calls, or the case would pass for the wrong
// reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncMisuseDeathTest,
    testing::Values(
        MisuseCase{"SemaphoreInitialAboveMax", [] { vesk_semaphore_alloc(2, 3); }},
        MisuseCase{"SemaphoreMaxZero", [] { vesk_semaphore_alloc(0, 0); }},
        MisuseCase{"QueueNoMessages", [] { vesk_message_queue_alloc(0, 4); }},
        MisuseCase{"QueueEmptyMessages", [] { vesk_message_queue_alloc(4, 0); }},
        MisuseCase{"StreamBufferSizeZero", [] { vesk_stream_buffer_alloc(0, 1); }},
        MisuseCase{"EventFlagSetBit24",
                   [] { vesk_event_flag_set(vesk_event_flag_alloc(), 0x1000000); }},
        MisuseCase{"EventFlagClearBit24",
                   [] { vesk_event_flag_clear(vesk_event_flag_alloc(), 0x1000000); }},
        MisuseCase{
            "EventFlagWaitBit24",
            [] { vesk_event_flag_wait(vesk_event_flag_alloc(), 0x1000000, VeskFlagWaitAny, 0); }},
        MisuseCase{"TimerWithoutCallback",
                   [] { vesk_timer_alloc(nullptr, VeskTimerTypeOnce, nullptr); }},
        MisuseCase{"TimerForever",
                   [] {
                       // The callback is valid and the timer is allocated normally, so the
                       // unlimited period is the one thing left to be refused.
                       vesk_timer_start(vesk_timer_alloc(count_firing, VeskTimerTypeOnce, nullptr),
                                        VeskWaitForever);
                   }},
        MisuseCase{"FreeSubscribedQueueIn",
                   [] {
                       VeskMessageQueue* queue = vesk_message_queue_alloc(1, 1);
                       // Filling in either side of the link makes the queue count as subscribed,
                       // so the free has to fail. The next case does the same with the other side.
                       vesk_message_queue_get_link(queue)->item_in = SUBSCRIBED;
                       vesk_message_queue_free(queue);
                   }},
        MisuseCase{"FreeSubscribedQueueOut",
                   [] {
                       VeskMessageQueue* queue = vesk_message_queue_alloc(1, 1);
                       vesk_message_queue_get_link(queue)->item_out = SUBSCRIBED;
                       vesk_message_queue_free(queue);
                   }},
        MisuseCase{"FreeSubscribedStreamBuffer",
                   [] {
                       VeskStreamBuffer* buffer = vesk_stream_buffer_alloc(4, 1);
                       vesk_stream_buffer_get_link(buffer)->item_in = SUBSCRIBED;
                       vesk_stream_buffer_free(buffer);
                   }},
        MisuseCase{"FreeSubscribedSemaphore",
                   [] {
                       VeskSemaphore* semaphore = vesk_semaphore_alloc(1, 0);
                       vesk_semaphore_get_link(semaphore)->item_out = SUBSCRIBED;
                       vesk_semaphore_free(semaphore);
                   }},
        MisuseCase{"MutexAllocInInterrupt",
                   [] { run_in_irq([] { vesk_mutex_alloc(VeskMutexTypeNormal); }); }},
        MisuseCase{"EventFlagWaitInInterrupt",
                   [] {
                       // Allocated in the task, before the interrupt, so that the crash comes from
                       // the wait and not from the allocation. The wait is a failed check even
                       // with a timeout of 0.
                       static VeskEventFlag* event = vesk_event_flag_alloc();
                       run_in_irq([] { vesk_event_flag_wait(event, 1, VeskFlagWaitAny, 0); });
                   }},
        MisuseCase{"QueueAllocInInterrupt",
                   [] { run_in_irq([] { vesk_message_queue_alloc(1, 1); }); }},
        MisuseCase{"TimerStartInInterrupt",
                   [] {
                       // Allocated in the task for the same reason, so only the start runs in the
                       // handler.
                       static VeskTimer* timer =
                           vesk_timer_alloc(count_firing, VeskTimerTypeOnce, nullptr);
                       run_in_irq([] { vesk_timer_start(timer, 5); });
                   }}),
    firmware_env::CaseName());

// The value 7 is cast in to reach the path for an unknown type. It ends with the same exit status
// as a failed check but prints "Fatal Error", so it cannot share the parameterized test above.
TEST_F(SyncTest, UnknownMutexTypeCrashesWithoutMessage) {
    EXPECT_EXIT(run_in_task([] { vesk_mutex_alloc(static_cast<VeskMutexType>(7)); }),
                testing::ExitedWithCode(CRASH_EXIT), "Fatal Error");
}

}  // namespace
