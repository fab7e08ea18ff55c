/*
 * Pins down the behaviour of threads on the host: life cycle, inherited application ids, limits
 * and misuse, standard streams and thread flags. Bodies that need a kernel task go to run_in_task,
 * a bare task without a VeskThread, or to run_in_thread, where vesk_thread_get_current has an
 * object to return. Results come back through globals and atomics, read after a join or a wait for
 * the event. Calls that must crash run in a child process, which is judged by its exit code and
 * its stderr text.
 */
#include "core/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "firmware_env.h"
#include "vesk_cpu.h"

using firmware_env::eventually;
using firmware_env::run_in_task;
using firmware_env::run_in_thread;

namespace {

constexpr int CRASH_EXIT = 70;

class ThreadTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }
};

int32_t return_argument(void* context) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(context));
}

// No test sets flag 1 on these threads, so a thread with this body stays running until its process
// ends.
int32_t block_forever(void*) {
    vesk_thread_flags_wait(1, VeskFlagWaitAny, VeskWaitForever);
    return 0;
}

// --- Life cycle -------------------------------------------------------------------------------

struct StateRecord {
    VeskThreadState state;
    VeskThreadId on;  // the task the callback ran on
};

// Guards the records, since the callback runs on the starter, on the thread itself and on the
// reaper.
std::mutex state_records_mutex;
std::vector<StateRecord> state_records;

void record_state(VeskThread*, VeskThreadState state, void*) {
    std::lock_guard<std::mutex> lock(state_records_mutex);
    state_records.push_back({state, vesk_thread_get_current_id()});
}

// Join returns once Stopped is stored; the reaper may still be inside the callback.
std::vector<StateRecord> wait_for_state_records(size_t count) {
    // Polls until at least count records are there, hands over a copy and empties the shared list,
    // so the next cycle counts from zero. There is no time limit: a missing callback keeps the
    // caller here.
    for (;;) {
        {
            // The inner block releases the lock before the delay. Held across it, the lock would
            // keep record_state on the reaper from adding the record this loop waits for.
            std::lock_guard<std::mutex> lock(state_records_mutex);
            if (state_records.size() >= count) {
                std::vector<StateRecord> records = state_records;
                state_records.clear();
                return records;
            }
        }
        vesk_delay_tick(1);
    }
}

VeskThreadId body_id = nullptr;

int32_t note_own_id(void*) {
    body_id = vesk_thread_get_current_id();
    return 42;
}

TEST_F(ThreadTest, StateChangesRunOnStarterThreadAndReaperInOrder) {
    run_in_task([] {
        VeskThreadId starter = vesk_thread_get_current_id();
        VeskThread* thread = vesk_thread_alloc_ex("Cycle", 8192, note_own_id, nullptr);
        vesk_thread_set_state_callback(thread, record_state);
        EXPECT_EQ(vesk_thread_get_state(thread), VeskThreadStateStopped);

        vesk_thread_start(thread);
        EXPECT_TRUE(vesk_thread_join(thread));

        // The id is the object's address, since the object begins with the task control block.
        EXPECT_EQ(body_id, static_cast<VeskThreadId>(thread));
        EXPECT_EQ(vesk_thread_get_id(thread), static_cast<VeskThreadId>(thread));
        std::vector<StateRecord> records = wait_for_state_records(4);
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].state, VeskThreadStateStarting);
        EXPECT_EQ(records[0].on, starter);
        EXPECT_EQ(records[1].state, VeskThreadStateRunning);
        EXPECT_EQ(records[1].on, body_id);
        EXPECT_EQ(records[2].state, VeskThreadStateStopping);
        EXPECT_EQ(records[2].on, body_id);
        EXPECT_EQ(records[3].state, VeskThreadStateStopped);
        // Stopped comes from neither side but from the reaper, a third task.
        EXPECT_NE(records[3].on, body_id);
        EXPECT_NE(records[3].on, starter);

        // A stopped thread starts again on a fresh kernel task.
        vesk_thread_start(thread);
        vesk_thread_join(thread);
        EXPECT_EQ(wait_for_state_records(4).size(), 4u);
        vesk_thread_free(thread);
    });
}

// --- Application id ---------------------------------------------------------------------------

std::string appid_seen;

int32_t note_own_appid(void*) {
    appid_seen = vesk_thread_get_appid(vesk_thread_get_current_id());
    return 0;
}

TEST_F(ThreadTest, AppidIsInheritedFromTheCreatingThread) {
    run_in_task([] {
        // Made by a VeskThread that carries an appid.
        VeskThread* parent = vesk_thread_alloc_ex("Parent", 8192, nullptr, nullptr);
        vesk_thread_set_appid(parent, "svc_a");
        // The child is made inside the parent's callback, so the parent is its creating thread.
        // The parent joins and frees it before returning; after the parent's own join, appid_seen
        // holds what the child saw.
        vesk_thread_set_callback(parent, [](void*) -> int32_t {
            VeskThread* child = vesk_thread_alloc_ex("Child", 8192, note_own_appid, nullptr);
            vesk_thread_start(child);
            vesk_thread_join(child);
            vesk_thread_free(child);
            return 0;
        });
        vesk_thread_start(parent);
        vesk_thread_join(parent);
        EXPECT_EQ(appid_seen, "svc_a");

        // A parent without an appid has nothing to hand down.
        vesk_thread_set_appid(parent, nullptr);
        vesk_thread_start(parent);
        vesk_thread_join(parent);
        EXPECT_EQ(appid_seen, "unknown");
        vesk_thread_free(parent);

        // Made by a task the kernel layer created, which has no VeskThread.
        VeskThread* orphan = vesk_thread_alloc_ex("Orphan", 8192, note_own_appid, nullptr);
        vesk_thread_start(orphan);
        vesk_thread_join(orphan);
        vesk_thread_free(orphan);
        EXPECT_EQ(appid_seen, "unknown");
    });
}

// The thread is allocated and started on the test's own host thread, and only then does the kernel
// start in the background and run it. Creation before the scheduler is what gives it the appid
// driver.
TEST(ThreadBeforeSchedulerDeathTest, ThreadMadeBeforeTheSchedulerIsADriver) {
    // Runs in a fresh process, where the scheduler has not started yet.
    EXPECT_EXIT(
        {
            firmware_env::init_core();
            VeskThread* thread = vesk_thread_alloc_ex(
                "Early", 8192,
                [](void*) -> int32_t {
                    // stderr, because gtest matches the expected text against that stream.
                    fprintf(stderr, "appid=%s\n",
                            vesk_thread_get_appid(vesk_thread_get_current_id()));
                    // Ends the whole child process from within the thread, with the code 0 the
                    // test expects; no exit handlers run while the kernel's threads are still
                    // active.
                    _exit(0);
                },
                nullptr);
            vesk_thread_start(thread);
            vesk_host_kernel_start_background();
            for (;;) {
                // pause returns after a handled signal, so the loop goes back to waiting until the
                // thread has ended the process.
                pause();
            }
        },
        testing::ExitedWithCode(0), "appid=driver");
}

TEST_F(ThreadTest, AppidAndStackSpaceOfTasksWithoutThread) {
    run_in_task([] {
        EXPECT_STREQ(vesk_thread_get_appid(nullptr), "system");
        EXPECT_STREQ(vesk_thread_get_appid(vesk_thread_get_current_id()), "system");
        EXPECT_EQ(vesk_thread_get_stack_space(nullptr), 0u);
        EXPECT_GT(vesk_thread_get_stack_space(vesk_thread_get_current_id()), 0u);
        EXPECT_EQ(vesk_thread_get_current(), nullptr);
    });
}

// --- Setters and misuse -----------------------------------------------------------------------

struct StackSizeCase {
    const char* name;
    size_t size;
    bool accepted;
};

void PrintTo(const StackSizeCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadStackSizeTest : public ThreadTest, public testing::WithParamInterface<StackSizeCase> {};

TEST_P(ThreadStackSizeTest, SizeLimits) {
    const StackSizeCase& c = GetParam();
    // Outside the firmware, so that even the largest stack comes from the host heap: the
    // firmware heap is smaller than the largest legal stack.
    if (c.accepted) {
        VeskThread* thread = vesk_thread_alloc();
        vesk_thread_set_stack_size(thread, c.size);
        vesk_thread_free(thread);
    } else {
        EXPECT_EXIT(vesk_thread_set_stack_size(vesk_thread_alloc(), c.size),
                    testing::ExitedWithCode(CRASH_EXIT), "vesk_check failed");
    }
}

// Sizes have to be multiples of 4 bytes: 262140 is 65535 words and the largest that passes, 262144
// is one word more. 1026 is 256 words and 2 bytes, so it fails although it lies within the limits.
INSTANTIATE_TEST_SUITE_P(Sizes, ThreadStackSizeTest,
                         testing::Values(StackSizeCase{"Largest", 262140, true},
                                         StackSizeCase{"Smallest", 4, true},
                                         StackSizeCase{"AboveLargest", 262144, false},
                                         StackSizeCase{"NotWordMultiple", 1026, false},
                                         StackSizeCase{"Zero", 0, false}),
                         firmware_env::CaseName());

struct MisuseCase {
    const char* name;
    void (*statement)();
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadMisuseDeathTest : public ThreadTest, public testing::WithParamInterface<MisuseCase> {};

// Hands out a thread that has been started and cannot finish, which is the state the misuse cases
// need. Nobody joins or frees it; the child process ends with the failed check.
VeskThread* started_thread() {
    VeskThread* thread = vesk_thread_alloc_ex("Blocked", 8192, block_forever, nullptr);
    vesk_thread_start(thread);
    return thread;
}

// The statement runs as a task in a child process. Both exit code 70 and the message have to
// match, so a crash for another reason does not pass.
TEST_P(ThreadMisuseDeathTest, IsAFailedCheck) {
    EXPECT_EXIT(run_in_task(GetParam().statement), testing::ExitedWithCode(CRASH_EXIT),
                "vesk_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadMisuseDeathTest,
    testing::Values(
        MisuseCase{"JoinSelf",
                   [] {
                       VeskThread* thread = vesk_thread_alloc_ex(
                           "Self", 8192,
                           [](void*) -> int32_t {
                               vesk_thread_join(vesk_thread_get_current());
                               return 0;
                           },
                           nullptr);
                       vesk_thread_start(thread);
                       // Keeps the calling task away for good, so the process is still there when
                       // the new thread reaches its join.
                       vesk_delay_tick(VeskWaitForever);
                   }},
        MisuseCase{"FreeRunning", [] { vesk_thread_free(started_thread()); }},
        MisuseCase{"StartRunning", [] { vesk_thread_start(started_thread()); }},
        MisuseCase{"SetNameWhileRunning", [] { vesk_thread_set_name(started_thread(), "x"); }},
        MisuseCase{
            "StartWithoutCallback",
            [] { vesk_thread_start(vesk_thread_alloc_ex("NoBody", 4096, nullptr, nullptr)); }},
        MisuseCase{"StartWithoutStack",
                   [] {
                       VeskThread* thread = vesk_thread_alloc();
                       vesk_thread_set_callback(thread, return_argument);
                       vesk_thread_start(thread);
                   }},
        MisuseCase{"PriorityAbove31",
                   [] {
                       vesk_thread_set_priority(vesk_thread_alloc(),
                                                static_cast<VeskThreadPriority>(32));
                   }},
        MisuseCase{"FreeService",
                   [] {
                       // The service is never started, so the check fails because it is a service,
                       // not because it is running.
                       vesk_thread_free(
                           vesk_thread_alloc_service("Svc", 4096, return_argument, nullptr));
                   }},
        MisuseCase{"JoinService",
                   [] {
                       vesk_thread_join(
                           vesk_thread_alloc_service("Svc", 4096, return_argument, nullptr));
                   }},
        MisuseCase{"ServiceStackSize",
                   [] {
                       vesk_thread_set_stack_size(
                           vesk_thread_alloc_service("Svc", 4096, return_argument, nullptr), 8192);
                   }},
        MisuseCase{"OtherThreadsSignalCallbackWhileRunning",
                   [] {
                       // The caller is not the thread whose callback it changes. On itself a
                       // running thread may do so, as RunningThreadMayChangeItsOwnSignalCallback
                       // shows.
                       vesk_thread_set_signal_callback(
                           started_thread(), [](uint32_t, void*, void*) { return true; }, nullptr);
                   }},
        MisuseCase{"StdoutOutsideThread", [] { vesk_thread_stdout_write("x", 1); }}),
    firmware_env::CaseName());

TEST_F(ThreadTest, ServiceThreadThatReturnsCrashes) {
    // The body returns 0, and a service ends the process on that, with a message of its own
    // instead of vesk_check failed.
    EXPECT_EXIT(run_in_task([] {
                    VeskThread* service =
                        vesk_thread_alloc_service("RetSrv", 8192, return_argument, nullptr);
                    vesk_thread_start(service);
                    vesk_delay_tick(VeskWaitForever);
                }),
                testing::ExitedWithCode(CRASH_EXIT), "Service threads MUST NOT return");
}

TEST_F(ThreadTest, RunningThreadMayChangeItsOwnSignalCallback) {
    run_in_thread([] {
        auto callback = [](uint32_t signal, void*, void*) { return signal == VeskSignalExit; };
        VeskThread* self = vesk_thread_get_current();
        vesk_thread_set_signal_callback(self, callback, nullptr);
        EXPECT_EQ(vesk_thread_get_signal_callback(self), callback);
    });
}

// --- Standard output and input ----------------------------------------------------------------

// A write of "" stands for an explicit flush.
struct StdoutCase {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> delivered;
};

void PrintTo(const StdoutCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadStdoutTest : public ThreadTest, public testing::WithParamInterface<StdoutCase> {};

std::vector<std::string> stdout_pieces;

void collect_stdout(const char* data, size_t size, void* context) {
    EXPECT_EQ(context, &stdout_pieces);
    stdout_pieces.emplace_back(data, size);
}

TEST_P(ThreadStdoutTest, DeliversWholeLines) {
    const StdoutCase& c = GetParam();
    run_in_thread([&] {
        // The vector is shared by the tests, and the flush at the end of an earlier body can still
        // have added to it, such as the waiting ab of PartialLineWaits.
        stdout_pieces.clear();
        vesk_thread_set_stdout_callback(collect_stdout, &stdout_pieces);
        for (const std::string& write : c.writes) {
            if (write.empty()) {
                EXPECT_EQ(vesk_thread_stdout_flush(), 0);
            } else {
                EXPECT_EQ(vesk_thread_stdout_write(write.data(), write.size()), write.size());
            }
        }
        EXPECT_EQ(stdout_pieces, c.delivered);
        stdout_pieces.clear();
    });
}

// A write is delivered up to its last newline and the rest waits. x\ny gives x\n and keeps y; z
// joins it, and the flush delivers yz. Text already waiting goes out as a piece of its own before
// the new line: ab, then c\n. Two lines in one write, b\nc\n, stay one piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadStdoutTest,
    testing::Values(StdoutCase{"PartialLineWaits", {"ab"}, {}},
                    StdoutCase{"PendingThenLine", {"ab", "c\n"}, {"ab", "c\n"}},
                    StdoutCase{"FlushPushesPartialLine", {"ab", ""}, {"ab"}},
                    StdoutCase{"FlushWithNothingPending", {""}, {}},
                    StdoutCase{"LineInsideWrite", {"x\ny"}, {"x\n"}},
                    StdoutCase{"LineInsideWriteThenFlush", {"x\ny", "z", ""}, {"x\n", "yz"}},
                    StdoutCase{"SeveralLinesInOnePiece", {"a", "b\nc\n"}, {"a", "b\nc\n"}}),
    firmware_env::CaseName());

TEST_F(ThreadTest, StdoutRouteChangeFlushesThroughOldRoute) {
    // Opened before the thread starts and read after it has ended, since the last text reaches the
    // log only in the flush at the body's end.
    firmware_env::LogCapture log;
    run_in_thread([] {
        stdout_pieces.clear();
        vesk_thread_set_stdout_callback(collect_stdout, &stdout_pieces);
        // No newline, so the text is still waiting when the route changes; the change has to push
        // it to the old callback first.
        vesk_thread_stdout_write("to-callback", 11);
        vesk_thread_set_stdout_callback(nullptr, nullptr);
        EXPECT_EQ(stdout_pieces, std::vector<std::string>{"to-callback"});
        // Default route: the raw log output. The body's end flushes the rest.
        vesk_thread_stdout_write("to-log", 6);
        stdout_pieces.clear();
    });
    EXPECT_EQ(log.text(), "to-log");
}

TEST_F(ThreadTest, StdinReadsThroughCallbackOrGivesNothing) {
    run_in_thread([] {
        char buffer[8] = {};
        EXPECT_EQ(vesk_thread_stdin_read(buffer, sizeof(buffer), 5), 0u);

        // Static, because a lambda without captures can name it only then.
        static int context;
        vesk_thread_set_stdin_callback(
            [](char* out, size_t size, uint32_t timeout, void* ctx) -> size_t {
                EXPECT_EQ(ctx, &context);
                EXPECT_EQ(size, 8u);
                EXPECT_EQ(timeout, 5u);
                memcpy(out, "hey", 3);
                return 3;
            },
            &context);
        EXPECT_EQ(vesk_thread_stdin_read(buffer, sizeof(buffer), 5), 3u);
        EXPECT_STREQ(buffer, "hey");
    });
}

// --- Thread flags -----------------------------------------------------------------------------

struct FlagsCase {
    const char* name;
    uint32_t preset;  // set on the own thread before the wait
    uint32_t flags;
    uint32_t options;
    uint32_t timeout;
    uint32_t result;
    uint32_t left;  // flags still in the slot afterwards
};

void PrintTo(const FlagsCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadFlagsTest : public ThreadTest, public testing::WithParamInterface<FlagsCase> {};

// Setting a further flag reports the slot after the OR, which shows what the wait left behind.
constexpr uint32_t PROBE_FLAG = 0x100;

// Masks its own probe bit out of the result: a slot of 0x4 comes back as 0x104 and yields 0x4. The
// probe flag stays set in the slot, so a caller that goes on using flags has to wait for it first.
uint32_t flags_left() {
    return vesk_thread_flags_set(vesk_thread_get_current_id(), PROBE_FLAG) & ~PROBE_FLAG;
}

TEST_P(ThreadFlagsTest, WaitOutcome) {
    const FlagsCase& c = GetParam();
    run_in_thread([&] {
        if (c.preset) {
            EXPECT_EQ(vesk_thread_flags_set(vesk_thread_get_current_id(), c.preset), c.preset);
        }
        EXPECT_EQ(vesk_thread_flags_wait(c.flags, c.options, c.timeout), c.result);
        EXPECT_EQ(flags_left(), c.left);
    });
}

// A successful wait returns the whole slot but clears only the requested bits: with 0x5 set,
// waiting for 0x1 returns 0x5 and leaves 0x4. A wait for all that is one flag short still uses up
// what it found, so 0x1 against 0x3 leaves 0. With timeout 0 the failure is Resource, while a wait
// that ran out gives Timeout. Bit 31 is refused and leaves the slot alone, so 0x2 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadFlagsTest,
    testing::Values(
        FlagsCase{"NoWaitNothingSetIsResource", 0, 1, VeskFlagWaitAny, 0, VeskFlagErrorResource, 0},
        FlagsCase{"WaitRunsOutIsTimeout", 0, 1, VeskFlagWaitAny, 3, VeskFlagErrorTimeout, 0},
        FlagsCase{"AnyReturnsUnrequestedBitsToo", 0x5, 0x1, VeskFlagWaitAny, 0, 0x5, 0x4},
        FlagsCase{"AllMissingOneIsResource", 0x1, 0x3, VeskFlagWaitAll, 0, VeskFlagErrorResource,
                  0x0},
        FlagsCase{"AllPresent", 0x7, 0x3, VeskFlagWaitAll, 0, 0x7, 0x4},
        FlagsCase{"NoClearKeepsFlags", 0x1, 0x1, VeskFlagWaitAny | VeskFlagNoClear, 0, 0x1, 0x1},
        FlagsCase{"Bit31IsParameter", 0x2, 0x80000000, VeskFlagWaitAny, 0, VeskFlagErrorParameter,
                  0x2}),
    firmware_env::CaseName());

TEST_F(ThreadTest, FlagsSetRejectsBit31AndNoTarget) {
    run_in_thread([] {
        VeskThreadId self = vesk_thread_get_current_id();
        EXPECT_EQ(vesk_thread_flags_set(self, 0x80000000), VeskFlagErrorParameter);
        EXPECT_EQ(vesk_thread_flags_set(nullptr, 0x1), VeskFlagErrorParameter);
        EXPECT_EQ(flags_left(), 0u);
        // Takes out the probe that flags_left set; otherwise the next set would report 0x101
        // instead of 0x1.
        EXPECT_EQ(vesk_thread_flags_wait(PROBE_FLAG, VeskFlagWaitAny, 0), PROBE_FLAG);
        EXPECT_EQ(vesk_thread_flags_set(self, 0x1), 0x1u);
        EXPECT_EQ(vesk_thread_flags_set(self, 0x2), 0x3u);
        EXPECT_EQ(vesk_thread_flags_wait(0x3, VeskFlagWaitAll, 0), 0x3u);
    });
}

// Flags arriving one by one still satisfy a wait for all of them, although each kernel wake-up
// clears what it delivered.
TEST_F(ThreadTest, WaitAllCollectsFlagsAcrossWakeUps) {
    run_in_task([] {
        static std::atomic<uint32_t> result{0};
        VeskThread* waiter = vesk_thread_alloc_ex(
            "Waiter", 8192,
            [](void*) -> int32_t {
                result = vesk_thread_flags_wait(0x3, VeskFlagWaitAll, VeskWaitForever);
                return 0;
            },
            nullptr);
        vesk_thread_start(waiter);
        vesk_thread_flags_set(vesk_thread_get_id(waiter), 0x1);
        // Time for the waiter to wake on 0x1 alone. A result still 0 means that the wait has not
        // returned with only half of its flags.
        vesk_delay_tick(5);
        EXPECT_EQ(result.load(), 0u);
        vesk_thread_flags_set(vesk_thread_get_id(waiter), 0x2);
        vesk_thread_join(waiter);
        EXPECT_EQ(result.load(), 0x3u);
        vesk_thread_free(waiter);
    });
}

// Interrupt context: the dispatch thread runs handlers with the exception number set.
constexpr uint32_t TEST_IRQ = 5;
std::atomic<VeskThreadId> irq_target{nullptr};
std::atomic<uint32_t> irq_wait_result{0};
std::atomic<bool> irq_ran{false};

void flags_irq_handler() {
    // Recorded here and checked later on the test's own thread; stored before the flag is set, so
    // it is there once the woken thread goes on.
    irq_wait_result = vesk_thread_flags_wait(1, VeskFlagWaitAny, 0);
    vesk_thread_flags_set(irq_target.load(), 0x10);
    irq_ran = true;
}

TEST_F(ThreadTest, FlagsFromInterruptWakeThreadButCannotWait) {
    run_in_thread([] {
        irq_target = vesk_thread_get_current_id();
        irq_ran = false;
        vesk_cpu_irq_set_handler(TEST_IRQ, flags_irq_handler);
        vesk_cpu_irq_enable(TEST_IRQ);
        vesk_cpu_irq_set_pending(TEST_IRQ);
        // The wait returns even when the handler has run before it starts, as a set flag stays in
        // the slot until a wait takes it.
        EXPECT_EQ(vesk_thread_flags_wait(0x10, VeskFlagWaitAny, VeskWaitForever), 0x10u);
        vesk_cpu_irq_disable(TEST_IRQ);
    });
    EXPECT_TRUE(irq_ran.load());
    EXPECT_EQ(irq_wait_result.load(), uint32_t{VeskFlagErrorISR});
}

}  // namespace
