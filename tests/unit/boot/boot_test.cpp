/*
 * Checks the boot layer: what the version printer logs, what the version getters return, how hooks
 * and services get their threads, and that a second kernel start fails a check. The fixture starts
 * the firmware environment before each test that uses it, and the bodies then do their kernel work
 * inside run_in_task while the assertions stay in the test function. Log output is read back from
 * a capture set up before the call under test. Effects that appear on other threads, such as a
 * hook's run or a service's thread, are polled with eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>

#include "boot/applications.h"
#include "boot/boot.h"
#include "boot/svc_startup.h"
#include "boot/version.h"
#include "core/kernel.h"
#include "core/thread.h"
#include "core/thread_list.h"
#include "firmware_env.h"

using firmware_env::eventually;
using firmware_env::run_in_task;

namespace {

// Exit status that the death tests require of a failed check. Matching text on stderr is not
// enough if the process ends with another status.
constexpr int CRASH_EXIT = 70;

class BootTest : public testing::Test {
  protected:
    void SetUp() override { firmware_env::start(); }
};

// The message part of each log line: the handler sees prefix, message and line end apart.
std::vector<std::string> messages(firmware_env::LogCapture& log) {
    std::vector<std::string> out;
    const std::vector<std::string> pieces = log.pieces();
    // Each log line gives three pieces, so the message is at i + 1. The bound skips an incomplete
    // line at the end: with 5 pieces only piece 1 is taken, since 3 + 2 is not below 5.
    for (size_t i = 0; i + 2 < pieces.size(); i += 3) {
        out.push_back(pieces[i + 1]);
    }
    return out;
}

// --- Version ----------------------------------------------------------------------------------

struct VersionCase {
    const char* name;
    // False passes nullptr instead of the record, and then the dirty field has no effect.
    bool has_record;
    bool dirty;
    const char* message;
};

// GoogleTest finds this overload by argument type and prints the case name on failure instead of
// the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class PrintVersionTest : public BootTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(PrintVersionTest, OneLogLine) {
    const VersionCase& c = GetParam();
    const Version record = {
        .magic = VERSION_MAGIC,
        .major = VERSION_MAJOR,
        .minor = VERSION_MINOR,
        .git_hash = "0a1b2c3d",
        .git_branch = "main",
        .build_date = "2026-12-22",
        .version = "r1008",
        .target = 7,
        .build_is_dirty = c.dirty,
        .firmware_origin = "Official",
        .git_origin = "https://example.invalid/pelorix.git",
    };
    // The capture has to exist before the call, or the line would be missed.
    firmware_env::LogCapture log;
    run_in_task([&] { pelorix_print_version("Firmware", c.has_record ? &record : nullptr); });
    const std::vector<std::string> pieces = log.pieces();
    // Exactly three pieces means the whole multi-line message went out as a single log call.
    // ASSERT also stops the test before the indexing below.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NE(pieces[0].find("[I][Pelorix] "), std::string::npos);
    EXPECT_EQ(pieces[1], c.message);
    EXPECT_EQ(pieces[2], "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintVersionTest,
    testing::Values(VersionCase{"Clean", true, false,
                                "\r\n\tFirmware version:\tr1008\r\n\tBuild date:\t\t2026-12-22"
                                "\r\n\tGit Commit:\t\t0a1b2c3d (0)\r\n\tGit Branch:\t\tmain"},
                    VersionCase{
                        "Dirty", true, true,
                        "\r\n\tFirmware version:\tr1008\r\n\tBuild date:\t\t2026-12-22"
                        "\r\n\tGit Commit:\t\t0a1b2c3d (0) (dirty)\r\n\tGit Branch:\t\tmain"},
                    VersionCase{"NoRecord", false, false, "No build info for Firmware"}),
    firmware_env::CaseName());

// Passing nullptr to a getter selects the record built into the test binary, so each answer must
// equal the one for version_get(). This is a plain TEST: the getters are called without starting
// the firmware environment.
TEST(VersionTest, GettersWithoutRecordGiveTheBuildsOwnValues) {
    const Version* build = version_get();
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(build->magic, 0xBE40);
    EXPECT_EQ(build->major, 1);
    EXPECT_EQ(build->minor, 1);
    EXPECT_STREQ(version_get_githash(nullptr), version_get_githash(build));
    EXPECT_STREQ(version_get_gitbranch(nullptr), version_get_gitbranch(build));
    EXPECT_STREQ(version_get_builddate(nullptr), version_get_builddate(build));
    EXPECT_STREQ(version_get_version(nullptr), version_get_version(build));
    EXPECT_EQ(version_get_target(nullptr), version_get_target(build));
    EXPECT_STREQ(version_get_firmware_origin(nullptr), version_get_firmware_origin(build));
    EXPECT_STREQ(version_get_git_origin(nullptr), version_get_git_origin(build));
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
    EXPECT_STREQ(version_get_gitbranchnum(build), "0");
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");

    const std::string hash = version_get_githash(build);
    // The same format as in the build version tests: eight lower-case hex digits.
    ASSERT_EQ(hash.size(), 8u);
    for (char c : hash) {
        EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << hash;
    }
    const std::string date = version_get_builddate(build);
    // ASSERT guards the fixed indexes below: in a ten-character date the dashes are at 4 and 7.
    ASSERT_EQ(date.size(), 10u);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
}

// --- Services and hooks -----------------------------------------------------------------------

bool has_thread(const char* name, const char* appid = nullptr) {
    // The lambda captures nothing and reaches the arguments through these statics, so calls must
    // not overlap. They are assigned on every call because a static initializer would run only
    // once.
    static bool found;
    static const char *wanted_name, *wanted_appid;
    found = false;
    wanted_name = name;
    wanted_appid = appid;
    run_in_task([] {
        VeskThreadList* list = vesk_thread_list_alloc();
        vesk_thread_enumerate(list);
        for (size_t i = 0; i < vesk_thread_list_size(list); i++) {
            const VeskThreadListItem* item = vesk_thread_list_get_at(list, i);
            // The app id is compared only when the caller asked for one. Both strings are read
            // before the list is freed.
            if (strcmp(item->name, wanted_name) == 0 &&
                (wanted_appid == nullptr || strcmp(item->app_id, wanted_appid) == 0)) {
                found = true;
            }
        }
        vesk_thread_list_free(list);
    });
    return found;
}

std::atomic<int> hook_runs{0};
std::string hook_thread_appid;

void test_hook() {
    // The string is written before the atomic counter goes up, so a test that has seen the new
    // count can read the string without a race.
    hook_thread_appid = vesk_thread_get_appid(vesk_thread_get_current_id());
    hook_runs++;
}

TEST_F(BootTest, HookRunsOnItsOwnThreadWhichTheReaperFrees) {
    // Static storage lets the captureless lambdas use the entry and keeps it valid for a thread
    // that outlives the task.
    static const PelorixInternalOnStartHook entry = {test_hook, 4096};
    run_in_task([] {
        VeskThread* starter = vesk_thread_alloc_ex(
            "Starter", 8192,
            [](void*) -> int32_t {
                run_startup_hook(&entry);
                return 0;
            },
            nullptr);
        // Set before the thread starts, so that the hook thread can take over the app id. The test
        // expects to find "driver" there.
        vesk_thread_set_appid(starter, "driver");
        vesk_thread_start(starter);
        // Join comes before free, as the thread must have ended. It says nothing about the hook,
        // which runs on a thread of its own and is waited for below.
        vesk_thread_join(starter);
        vesk_thread_free(starter);
    });
    // The counter is not reset anywhere, so the comparison with 1 counts on a single hook run per
    // process.
    EXPECT_TRUE(eventually([] { return hook_runs.load() == 1; }));
    EXPECT_EQ(hook_thread_appid, "driver");
    // Freed by its state callback on the reaper once the kernel task is gone.
    EXPECT_TRUE(eventually([] { return !has_thread("Hook thread"); }));
}

// A service body that never returns, so its thread stays in the list for has_thread to find.
int32_t wait_forever(void*) {
    for (;;) {
        vesk_thread_flags_wait(1, VeskFlagWaitAny, VeskWaitForever);
    }
}

TEST_F(BootTest, ServiceRunsUnderItsNameAndAppid) {
    static const PelorixInternalApplication entry = {wait_forever, "TestSrv", "test_srv", 4096};
    firmware_env::LogCapture log;
    run_in_task([] { run_service(&entry); });
    // Waiting for the thread first ensures that the service has been started before the log is
    // read.
    EXPECT_TRUE(eventually([] { return has_thread("TestSrv", "test_srv"); }));
    const std::vector<std::string> lines = messages(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Starting service TestSrv");
    EXPECT_NE(log.pieces()[0].find("[D][SvcStartup] "), std::string::npos);
}

struct BootMisuseCase {
    const char* name;
    // A plain function pointer, so the cases can only be lambdas without captures.
    void (*statement)();
};

void PrintTo(const BootMisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class BootMisuseDeathTest : public BootTest, public testing::WithParamInterface<BootMisuseCase> {};

TEST_P(BootMisuseDeathTest, AfterTheSchedulerStartedIsAFailedCheck) {
    // The statement runs in a child process, which takes the crash and leaves the test process
    // running. The fixture has already started the kernel, so each case is a second start.
    EXPECT_EXIT(run_in_task(GetParam().statement), testing::ExitedWithCode(CRASH_EXIT),
                "vesk_check failed");
}

INSTANTIATE_TEST_SUITE_P(Cases, BootMisuseDeathTest,
                         testing::Values(BootMisuseCase{"RunAgain", [] { vesk_run(); }},
                                         BootMisuseCase{"InitAgain", [] { vesk_init(); }}),
                         firmware_env::CaseName());

}  // namespace
