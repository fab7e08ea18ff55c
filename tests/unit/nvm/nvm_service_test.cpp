// The NVM service on the simulated flash store: its start behind record "wifi" (made here by the
// test, as the Wi-Fi service would), the calls as the Matter, BLE and key-store code make them,
// with buffers of exactly the length passed, several threads at once, and misuse.
#include "applications/services/nvm/nvm.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel.h"
#include "core/record.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_chip_control.h"
#include "vesk_nvm_control.h"

namespace {

using firmware_env::run_in_task;
using firmware_env::run_in_thread;

// Exit status of a child that stopped on a failed check, as the misuse tests expect it.
constexpr int CRASH_EXIT = 70;
constexpr uint32_t KVS_KEY = 0x87501;
constexpr size_t BOND_SIZE = 118;
// Filler for read buffers, so that bytes a call left alone can be told from bytes it wrote.
constexpr uint8_t UNTOUCHED = 0xEE;

// What the start looked like, seen from the test.
struct Startup {
    uint16_t wifi_waiters;  // threads inside an open of "wifi" before it existed
    uint16_t nvm_waiters;   // threads inside an open of "nvm" then
    bool nvm_before_wifi;   // record "nvm" existed before "wifi" did
    Nvm* opened_early;      // what a thread that opened "nvm" before the start got
    std::string log;        // the log during the start
};

// Filled once by start_service_once and only read after that.
Startup startup;
// The instance shared by all tests, set when the start is complete. It stays null until then.
Nvm* nvm = nullptr;
std::string state_dir;
// Only its address is used, as the value of the "wifi" record.
int wifi_stand_in;

// Runs the start on a thread of its own, because the call does not return until "wifi" exists.
int32_t hook_body(void*) {
    nvm_on_system_start();
    return 0;
}

int32_t early_opener_body(void*) {
    startup.opened_early = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
    return 0;
}

// The error_code overload reports failure without throwing, as an exception leaving an exit
// handler would terminate the process.
void remove_state_dir() {
    std::error_code error;
    std::filesystem::remove_all(state_dir, error);
}

// Once per process: the hook and an early opener start, both wait; then "wifi" appears.
void start_service_once() {
    // The initialiser of a static local runs on the first call only, so each later test finds the
    // service already running.
    static const bool done = [] {
        firmware_env::start();
        vesk_record_init();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "nvm-service-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own writable
        // buffer.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        state_dir = pattern;
        // Registered after state_dir was constructed, so at exit it runs before that string is
        // destroyed.
        atexit(remove_state_dir);
        // Has to come before the hook thread starts, so that the store's files land in the
        // temporary directory.
        vesk_chip_state_set_dir(state_dir.c_str());

        firmware_env::LogCapture log;
        run_in_task([] {
            VeskThread* hook = vesk_thread_alloc_ex("Hook thread", 2560, hook_body, nullptr);
            VeskThread* opener = vesk_thread_alloc_ex("Opener", 4096, early_opener_body, nullptr);
            vesk_thread_start(hook);
            vesk_thread_start(opener);
            // Creating "wifi" before both threads wait would let the start run through, and the
            // test could no longer tell whether it waited.
            while (vesk_record_get_waiting_count("wifi") == 0 ||
                   vesk_record_get_waiting_count(RECORD_NVM) == 0) {
                vesk_delay_tick(1);
            }
            vesk_delay_tick(50);  // time for a hook that does not wait to get on
            startup.wifi_waiters = vesk_record_get_waiting_count("wifi");
            startup.nvm_waiters = vesk_record_get_waiting_count(RECORD_NVM);
            // A timeout of 0 asks without waiting. A plain open would block here for good, because
            // "wifi" is only created by the next statement.
            startup.nvm_before_wifi = vesk_record_open_ex(RECORD_NVM, 0) != nullptr;
            // Releases the hook thread, whose start then publishes "nvm" and so releases the
            // opener. Both joins depend on this.
            vesk_record_create("wifi", &wifi_stand_in);
            vesk_thread_join(opener);
            vesk_thread_join(hook);
            vesk_thread_free(opener);
            vesk_thread_free(hook);
            nvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
        });
        startup.log = log.text();
        return true;
    }();
    (void)done;
}

class NvmServiceTest : public testing::Test {
  protected:
    // A fatal failure in SetUp skips the test body, so the tests may use nvm without checking it.
    void SetUp() override {
        start_service_once();
        ASSERT_NE(nvm, nullptr);
    }
};

// Neighbouring bytes differ, so data copied from a wrong offset does not compare equal. Seed 1
// gives 1, 1 ^ 13 = 12 and 1 ^ 26 = 27; the sequence repeats after 256 bytes.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(seed ^ (i * 13));
    }
    return bytes;
}

struct Read {
    bool ok;
    std::vector<uint8_t> buffer;  // the caller's buffer afterwards
};

// Into a heap block of exactly length bytes filled with UNTOUCHED, on a kernel task.
Read read_with(size_t length, const std::function<bool(void*)>& read) {
    Read result{};
    run_in_task([&] {
        // The exact size means that a copy one byte too long leaves the block, where a memory
        // checker can see it. For length 0, new still returns a non-null pointer, which the
        // service insists on.
        uint8_t* buffer = new uint8_t[length];
        memset(buffer, UNTOUCHED, length);
        result.ok = read(buffer);
        result.buffer.assign(buffer, buffer + length);
        delete[] buffer;
    });
    return result;
}

Read read_whole(uint32_t key, size_t length) {
    return read_with(length, [&](void* b) { return nvm_read(nvm, key, b, length); });
}

Read read_part(uint32_t key, size_t offset, size_t length) {
    return read_with(length,
                     [&](void* b) { return nvm_read_partial(nvm, key, b, offset, length); });
}

// Runs one service call on a kernel task and carries its result back to the test's own thread.
bool in_task(const std::function<bool()>& call) {
    bool result = false;
    run_in_task([&] { result = call(); });
    return result;
}

bool write(uint32_t key, const std::vector<uint8_t>& data) {
    return in_task([&] { return nvm_write(nvm, key, data.data(), data.size()); });
}

bool untouched(std::vector<uint8_t>::const_iterator from, std::vector<uint8_t>::const_iterator to) {
    return std::all_of(from, to, [](uint8_t b) { return b == UNTOUCHED; });
}

TEST_F(NvmServiceTest, StartWaitsForWifiWhileEarlyOpenersWaitForTheStore) {
    EXPECT_EQ(startup.wifi_waiters, 1u);
    EXPECT_EQ(startup.nvm_waiters, 1u);
    EXPECT_FALSE(startup.nvm_before_wifi);
    // The thread that waited got the same instance as an open made after the start.
    EXPECT_EQ(startup.opened_early, nvm);
    EXPECT_NE(startup.log.find("[Nvm]"), std::string::npos) << startup.log;
    EXPECT_NE(startup.log.find("Init OK"), std::string::npos) << startup.log;
}

TEST_F(NvmServiceTest, ExistsGivesTheLengthAndAcceptsANullLengthPointer) {
    ASSERT_TRUE(write(NvmKeyBlePairingData, pattern(BOND_SIZE, 1)));
    size_t length = 0;
    EXPECT_TRUE(in_task([&] { return nvm_exists(nvm, NvmKeyBlePairingData, &length); }));
    EXPECT_EQ(length, BOND_SIZE);
    EXPECT_TRUE(in_task([] { return nvm_exists(nvm, NvmKeyBlePairingData, nullptr); }));

    // A recognisable value, to show that a lookup of a missing key leaves the caller's length
    // alone.
    length = 1234;
    EXPECT_FALSE(in_task([&] { return nvm_exists(nvm, 0x87FFF, &length); }));
    EXPECT_EQ(length, 1234u);
    EXPECT_FALSE(in_task([] { return nvm_exists(nvm, 0x87FFF, nullptr); }));
}

TEST_F(NvmServiceTest, AReadOfTheWrongLengthNeverCopiesPastTheBuffer) {
    const std::vector<uint8_t> bond = pattern(BOND_SIZE, 2);
    ASSERT_TRUE(write(NvmKeyBlePairingData, bond));

    const Read exact = read_whole(NvmKeyBlePairingData, BOND_SIZE);
    EXPECT_TRUE(exact.ok);
    EXPECT_EQ(exact.buffer, bond);

    // One byte too few fails the whole read. The object is not cut to fit, and nothing is copied.
    const Read short_buffer = read_whole(NvmKeyBlePairingData, BOND_SIZE - 1);
    EXPECT_FALSE(short_buffer.ok);
    EXPECT_TRUE(untouched(short_buffer.buffer.begin(), short_buffer.buffer.end()));

    // "Read up to" a size: the object, the rest of the buffer as it was.
    const Read long_buffer = read_whole(NvmKeyBlePairingData, 3960);
    // The result is true although only 118 of the 3960 bytes were filled. A caller who needs the
    // real length has to ask nvm_exists for it.
    EXPECT_TRUE(long_buffer.ok);
    EXPECT_TRUE(std::equal(bond.begin(), bond.end(), long_buffer.buffer.begin()));
    EXPECT_TRUE(untouched(long_buffer.buffer.begin() + BOND_SIZE, long_buffer.buffer.end()));
}

TEST_F(NvmServiceTest, PartialReadsUpToTheEndAndNotPastIt) {
    const std::vector<uint8_t> record = pattern(40, 3);
    ASSERT_TRUE(write(KVS_KEY, record));

    const Read middle = read_part(KVS_KEY, 1, 2);
    EXPECT_TRUE(middle.ok);
    EXPECT_EQ(middle.buffer, std::vector<uint8_t>(record.begin() + 1, record.begin() + 3));
    const Read tail = read_part(KVS_KEY, 30, 10);
    EXPECT_TRUE(tail.ok);
    EXPECT_EQ(tail.buffer, std::vector<uint8_t>(record.begin() + 30, record.end()));
    // Offset 40 is the end of the 40-byte record, and reading nothing there is still allowed.
    EXPECT_TRUE(read_part(KVS_KEY, 40, 0).ok);

    // All three end at 41, one past the record: 31 + 10, 40 + 1 and 41 + 0. The last shows that
    // the offset is checked even when no bytes are wanted.
    for (const auto& [offset, length] : {std::pair<size_t, size_t>{31, 10}, {40, 1}, {41, 0}}) {
        const Read past = read_part(KVS_KEY, offset, length);
        EXPECT_FALSE(past.ok) << offset << "+" << length;
        EXPECT_TRUE(untouched(past.buffer.begin(), past.buffer.end()));
    }
}

TEST_F(NvmServiceTest, CountersAreNotDataAndDataIsNotACounter) {
    ASSERT_TRUE(in_task([] { return nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 1); }));
    uint32_t value = 0;
    EXPECT_TRUE(in_task([&] { return nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value); }));
    EXPECT_EQ(value, 1u);
    size_t length = 0;
    EXPECT_TRUE(in_task([&] { return nvm_exists(nvm, NvmKeyCryptoAccessMode, &length); }));
    EXPECT_EQ(length, 4u);
    // The buffer has the right size and the key exists, so the read is refused for the kind of
    // object alone.
    EXPECT_FALSE(read_whole(NvmKeyCryptoAccessMode, 4).ok);

    // Four bytes is the length of a counter, so here too only the kind of object differs.
    ASSERT_TRUE(write(KVS_KEY, pattern(4, 0)));
    value = 99;
    EXPECT_FALSE(in_task([&] { return nvm_read_counter(nvm, KVS_KEY, &value); }));
    EXPECT_EQ(value, 99u);
}

TEST_F(NvmServiceTest, DeleteOfAMissingKeyFailsAndOfAStoredOneRemovesIt) {
    EXPECT_FALSE(in_task([] { return nvm_delete(nvm, 0x87FFE); }));
    ASSERT_TRUE(write(0x87FFE, pattern(8, 4)));
    // Looks at the simulated flash directly: the object's file must come and go with the key, not
    // just the service's answer.
    EXPECT_TRUE(std::filesystem::exists(vesk_nvm_object_path(0x87FFE)));
    EXPECT_TRUE(in_task([] { return nvm_delete(nvm, 0x87FFE); }));
    EXPECT_FALSE(in_task([] { return nvm_exists(nvm, 0x87FFE, nullptr); }));
    EXPECT_FALSE(std::filesystem::exists(vesk_nvm_object_path(0x87FFE)));
    // The key is gone again at the end, so the first expectation also holds when the test is
    // repeated in one process.
    EXPECT_FALSE(in_task([] { return nvm_delete(nvm, 0x87FFE); }));
}

TEST_F(NvmServiceTest, AnObjectAboveTheLargestSizeIsRefusedAndTheOldOneKept) {
    const std::vector<uint8_t> largest = pattern(4092, 5);
    ASSERT_TRUE(write(KVS_KEY, largest));
    // 4092 bytes is the limit, and one more is refused. The refusal must come before the stored
    // object is touched, as the read below still expects the old content.
    EXPECT_FALSE(write(KVS_KEY, pattern(4093, 6)));
    EXPECT_EQ(read_whole(KVS_KEY, largest.size()).buffer, largest);
}

TEST_F(NvmServiceTest, ThreadsUsingTheStoreAtOnceEachSeeTheirOwnObjects) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 25;
    std::atomic<int> failures{0};
    run_in_task([&] {
        std::vector<VeskThread*> threads;
        // The thread body is a lambda without captures, so what it needs travels through the
        // context pointer.
        struct Worker {
            int index;
            std::atomic<int>* failures;
        };
        // Filled completely before the first thread starts. Threads keep pointers to its elements,
        // and a later push_back could move them.
        std::vector<Worker> workers;
        for (int i = 0; i < THREADS; i++) {
            workers.push_back({i, &failures});
        }
        for (Worker& worker : workers) {
            VeskThread* thread = vesk_thread_alloc_ex(
                "NvmUser", 8192,
                [](void* context) -> int32_t {
                    const Worker* w = static_cast<const Worker*>(context);
                    // Each thread has one data key and one counter key 0x100 above it. With four
                    // threads the two ranges do not meet.
                    const uint32_t key = 0x88000 + static_cast<uint32_t>(w->index);
                    for (int round = 0; round < ROUNDS; round++) {
                        uint8_t out[64];
                        uint8_t in[64];
                        // Both size and content change with thread and round: thread 2 in round 5
                        // writes 1 + 7 = 8 bytes of value 2 * 16 + 5 = 37. The size stays at 28 or
                        // less, well within the buffers.
                        const size_t size = 1 + static_cast<size_t>(round + w->index) % sizeof out;
                        memset(out, w->index * 16 + round, size);
                        uint32_t counter = 0;
                        // The read offers all 64 bytes for a shorter object, which the service
                        // accepts, and only the written part is compared. Any failed step counts
                        // the round as one failure.
                        if (!nvm_write(nvm, key, out, size) || !nvm_read(nvm, key, in, sizeof in) ||
                            memcmp(in, out, size) != 0 ||
                            !nvm_write_counter(nvm, key + 0x100, static_cast<uint32_t>(round)) ||
                            !nvm_read_counter(nvm, key + 0x100, &counter) ||
                            counter != static_cast<uint32_t>(round)) {
                            (*w->failures)++;
                        }
                    }
                    return 0;
                },
                &worker);
            vesk_thread_start(thread);
            threads.push_back(thread);
        }
        // The workers and their vector live in this task's frame, so all threads must be joined
        // before it returns.
        for (VeskThread* thread : threads) {
            vesk_thread_join(thread);
            vesk_thread_free(thread);
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

struct MisuseCase {
    const char* name;
    void (*statement)();
};

// Lets GoogleTest show a case by its name instead of dumping the struct's bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

// A valid buffer, so that in the case using it the missing instance is the only thing wrong.
uint8_t scratch[8];

// Builds on the service fixture because most cases pass the real instance and misuse just one
// other argument.
class NvmMisuseDeathTest : public NvmServiceTest, public testing::WithParamInterface<MisuseCase> {};

TEST_P(NvmMisuseDeathTest, IsAFailedCheck) {
    // The pattern is matched against the child's stderr, so the case must stop on a failed check
    // and not merely end with this status.
    EXPECT_EXIT(run_in_thread(GetParam().statement), testing::ExitedWithCode(CRASH_EXIT),
                "vesk_check failed");
}

// The lambdas need no captures because nvm and scratch are globals. Null data is misuse even with
// a length of 0, and the last case starts the service again while its record already exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, NvmMisuseDeathTest,
    testing::Values(
        MisuseCase{"exists_without_instance", [] { nvm_exists(nullptr, KVS_KEY, nullptr); }},
        MisuseCase{"read_without_instance", [] { nvm_read(nullptr, KVS_KEY, scratch, 8); }},
        MisuseCase{"read_without_buffer", [] { nvm_read(nvm, KVS_KEY, nullptr, 8); }},
        MisuseCase{"partial_read_without_buffer",
                   [] { nvm_read_partial(nvm, KVS_KEY, nullptr, 0, 8); }},
        MisuseCase{"write_without_data", [] { nvm_write(nvm, KVS_KEY, nullptr, 0); }},
        MisuseCase{"counter_read_without_output",
                   [] { nvm_read_counter(nvm, NvmKeyCryptoAccessMode, nullptr); }},
        MisuseCase{"counter_write_without_instance",
                   [] { nvm_write_counter(nullptr, NvmKeyCryptoAccessMode, 0); }},
        MisuseCase{"delete_without_instance", [] { nvm_delete(nullptr, KVS_KEY); }},
        MisuseCase{"a_second_start", [] { nvm_on_system_start(); }}),
    firmware_env::CaseName());

}  // namespace
