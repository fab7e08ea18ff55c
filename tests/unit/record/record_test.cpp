/*
 * Exercises a registry that maps names to data pointers, where opening a name waits for its
 * creation and each successful open counts as one holder until it is closed. The tests follow the
 * holder and waiting counts through blocking, timeout and close. The registry is shared by the
 * whole process, so the tests stay apart by using names with a running number. Misuse runs inside
 * exit assertions, in a child process, and must end with code 70 and the expected message.
 */
#include "core/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/kernel.h"
#include "core/status.h"
#include "loop_harness.h"

using loop_test::run_in_task;
using loop_test::run_in_thread;

namespace {

// Every test uses its own names: the registry lives for the whole process.
std::string unique_name(const char* base) {
    // Shared by all callers whatever the base, so even two calls with the same base differ: "late"
    // on the first call ever gives "late_0", and a second "late" would give "late_1".
    static std::atomic<int> counter{0};
    return std::string(base) + "_" + std::to_string(counter++);
}

}  // namespace

TEST(Record, OpenBeforeCreateBlocksUntilCreated) {
    static int data = 7;
    // Carries the name into the opener thread and the result back out. It lives in the test's
    // frame, which is fine because the thread is joined before the test ends.
    struct Opener {
        std::string name;
        std::atomic<void*> opened{nullptr};
    } opener_args{unique_name("late")};
    const char* name = opener_args.name.c_str();
    run_in_task([&] {
        VeskThread* opener = vesk_thread_alloc_ex(
            "Opener", 16 * 1024,
            [](void* context) -> int32_t {
                auto* args = static_cast<Opener*>(context);
                args->opened = vesk_record_open(args->name.c_str());
                return 0;
            },
            &opener_args);
        vesk_thread_start(opener);
        // Wait until the opener is really blocked. If the record were created earlier, the open
        // would succeed at once and the test would not cover blocking. The delay gives the opener
        // time to run.
        while (vesk_record_get_waiting_count(name) == 0) {
            vesk_delay_tick(1);
        }
        EXPECT_EQ(opener_args.opened.load(), nullptr);
        EXPECT_EQ(vesk_record_get_holders_count(name), 0u);
        vesk_record_create(name, &data);
        // The join guarantees that the opener has stored its result before it is read below.
        vesk_thread_join(opener);
        vesk_thread_free(opener);
        EXPECT_EQ(opener_args.opened.load(), &data);
        // The opener's hold outlives its thread: it finished without closing, so the close below
        // is made on its behalf.
        EXPECT_EQ(vesk_record_get_holders_count(name), 1u);
        EXPECT_EQ(vesk_record_get_waiting_count(name), 0u);
        vesk_record_close(name);
        EXPECT_EQ(vesk_record_get_holders_count(name), 0u);
    });
}

TEST(Record, OpenOfACreatedRecordCountsHolders) {
    const std::string name = unique_name("ready");
    static int data = 1;
    run_in_thread([&] {
        vesk_record_create(name.c_str(), &data);
        EXPECT_EQ(vesk_record_open(name.c_str()), &data);
        // A timeout of 0 is enough for a record that already exists.
        EXPECT_EQ(vesk_record_open_ex(name.c_str(), 0), &data);
        EXPECT_EQ(vesk_record_get_holders_count(name.c_str()), 2u);
        vesk_record_close(name.c_str());
        vesk_record_close(name.c_str());
        EXPECT_EQ(vesk_record_get_holders_count(name.c_str()), 0u);
    });
}

struct TimeoutCase {
    const char* name;
    uint32_t timeout;
};

class RecordOpenTimeout : public testing::TestWithParam<TimeoutCase> {};

// Covers giving up at once and giving up after a wait; both must leave no trace in the counts.
TEST_P(RecordOpenTimeout, ReturnsNoneWhenNeverCreated) {
    const TimeoutCase c = GetParam();
    const std::string name = unique_name("never");
    run_in_thread([&] {
        const uint32_t start = vesk_get_tick();
        EXPECT_EQ(vesk_record_open_ex(name.c_str(), c.timeout), nullptr);
        // The unsigned difference stays right even if the tick counter wraps. With a timeout of
        // 100, returning after 99 ticks would fail.
        EXPECT_GE(vesk_get_tick() - start, c.timeout);
        EXPECT_EQ(vesk_record_get_waiting_count(name.c_str()), 0u);
        EXPECT_EQ(vesk_record_get_holders_count(name.c_str()), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Timeouts, RecordOpenTimeout,
                         testing::Values(TimeoutCase{"NoWait", 0}, TimeoutCase{"Wait100", 100}),
                         [](const testing::TestParamInfo<TimeoutCase>& param_info) {
                             // Becomes the end of the test's name, so it may hold only letters,
                             // digits and underscores.
                             return param_info.param.name;
                         });

TEST(RecordMisuse, CreatingTwiceIsAFailedCheck) {
    const std::string name = unique_name("twice");
    static int data = 1;
    EXPECT_EXIT(run_in_thread([&] {
                    vesk_record_create(name.c_str(), &data);
                    vesk_record_create(name.c_str(), &data);
                }),
                testing::ExitedWithCode(70), "vesk_check failed");
}

TEST(RecordMisuse, ClosingMoreOftenThanOpeningCrashes) {
    const std::string name = unique_name("closed");
    static int data = 1;
    EXPECT_EXIT(run_in_thread([&] {
                    vesk_record_create(name.c_str(), &data);
                    vesk_record_open(name.c_str());
                    vesk_record_close(name.c_str());
                    // The first close brought the holder count from 1 to 0, so this one has
                    // nothing to release. It is reported with a message of its own, unlike the
                    // unknown name below.
                    vesk_record_close(name.c_str());
                }),
                testing::ExitedWithCode(70), "Closed more times than opened");
}

TEST(RecordMisuse, ClosingANameNeverUsedIsAFailedCheck) {
    const std::string name = unique_name("unknown");
    EXPECT_EXIT(run_in_thread([&] { vesk_record_close(name.c_str()); }),
                testing::ExitedWithCode(70), "vesk_check failed");
}

TEST(RecordMisuse, CreatingWithoutDataIsAFailedCheck) {
    const std::string name = unique_name("nodata");
    EXPECT_EXIT(run_in_thread([&] { vesk_record_create(name.c_str(), nullptr); }),
                testing::ExitedWithCode(70), "vesk_check failed");
}
