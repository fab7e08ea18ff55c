/*
 * Exercises the firmware heap behind pvPortMalloc and the memmgr calls on top of it: block sizes,
 * splitting and merging, zeroing, the free-block dump, per-thread accounting and the crashes on
 * misuse. The expected figures follow from an 8-byte header per block and rounding up to 8. The
 * fixture notes the heap's figures before a test and compares them afterwards, so a test has to
 * free what it takes. Cases meant to crash run in a child process, where the damage to the heap
 * ends with the child.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/memmgr.h"
#include "core/memmgr_heap.h"
#include "log_capture.h"
#include "vesk_cpu.h"
#include "vesk_hal/memory.h"
#include "vesk_host_kernel.h"

namespace {

// Exit status the crash tests expect of the child, which tells a firmware halt from a normal exit
// or a signal.
constexpr int HALTED = VESK_CPU_HALT_EXIT_STATUS;

bool is_zero(const void* memory, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (size_t i = 0; i < size; i++) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Every test must leave the heap as it found it: the same free bytes in one piece as large as
// before, which also shows that freeing merged everything back.
class MemmgrTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The idle and timer tasks take their memory when the kernel starts; start it first.
        vesk_host_kernel_start_background();
    }

    void SetUp() override {
        largest_before_ = memmgr_heap_get_max_free_block();
        free_before_ = memmgr_get_free_heap();
    }

    void TearDown() override {
        EXPECT_EQ(memmgr_get_free_heap(), free_before_);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), largest_before_);
    }

    // Bytes taken since SetUp, headers and rounding included. The subtraction is unsigned, so it
    // would wrap if more were free now than at the start.
    size_t consumed() const { return free_before_ - memmgr_get_free_heap(); }

    size_t largest_before_ = 0;
    size_t free_before_ = 0;
};

struct BlockSizeCase {
    size_t request;
    size_t block;  // header and rounding to 8 included
};

TEST_F(MemmgrTest, RequestTakesItsSizePlusHeaderRoundedToEight) {
    // A request of 16 needs 16 + 8 = 24 and fits exactly, while 17 needs 25 and goes up to 32.
    // Likewise 100 + 8 = 108 becomes 112.
    const BlockSizeCase cases[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}};
    for (const BlockSizeCase& c : cases) {
        SCOPED_TRACE(c.request);
        void* memory = pvPortMalloc(c.request);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 8, 0u);
        EXPECT_EQ(consumed(), c.block);
        vPortFree(memory);
        EXPECT_EQ(consumed(), 0u);
    }
}

TEST_F(MemmgrTest, MinimumEverFreeKeepsTheLowestPoint) {
    // Go 1000 bytes below every earlier low.
    void* big = pvPortMalloc(memmgr_get_free_heap() - memmgr_get_minimum_free_heap() + 1000);
    // With 200000 bytes free and an earlier low of 198000, say, the request is 3000 and its block
    // 3008. That leaves 196992, which is 1008 below the old low. Working from the current low
    // makes the test independent of what ran before it.
    const size_t lowest = memmgr_get_free_heap();
    EXPECT_EQ(memmgr_get_minimum_free_heap(), lowest);
    vPortFree(big);
    EXPECT_EQ(memmgr_get_minimum_free_heap(), lowest);
}

TEST_F(MemmgrTest, ReusedMemoryComesBackZeroed) {
    auto* first = static_cast<unsigned char*>(pvPortMalloc(200));
    memset(first, 0xA5, 200);
    vPortFree(first);
    auto* second = static_cast<unsigned char*>(pvPortMalloc(200));
    ASSERT_EQ(second, first);  // first fit hands out the same block again
    // This proves something only because the address is the same: these bytes held 0xA5 a moment
    // ago. Whether the clearing happens on free or on allocation is left open.
    EXPECT_TRUE(is_zero(second, 200));
    vPortFree(second);
}

TEST_F(MemmgrTest, FreeingThreeNeighboursInOrder132MergesThemIntoOne) {
    auto* a = static_cast<uint8_t*>(pvPortMalloc(40));
    auto* b = static_cast<uint8_t*>(pvPortMalloc(40));
    auto* c = static_cast<uint8_t*>(pvPortMalloc(40));
    // Each block is 40 + 8 = 48 bytes. The three must be direct neighbours, or the merging checked
    // below could not happen.
    ASSERT_EQ(b - a, 48);
    ASSERT_EQ(c - b, 48);
    vPortFree(a);
    vPortFree(c);
    // c joined the space behind it; a is a hole of its own until b is gone.
    EXPECT_EQ(memmgr_heap_get_max_free_block(), largest_before_ - 96);
    // Block b now has free space on both sides, so this one call has to join a, b and the space
    // behind into a single block.
    vPortFree(b);
    EXPECT_EQ(memmgr_heap_get_max_free_block(), largest_before_);
}

struct SplitCase {
    const char* name;
    // The bytes asked for; the header comes on top when the fit is worked out.
    size_t request;  // into a 64-byte free block
    // How far the free count drops, which includes a remainder that was not split off.
    size_t taken;
};

TEST_F(MemmgrTest, RemainderIsSplitOffOnlyWhenLargerThan16) {
    const SplitCase cases[] = {
        {"remainder 24 is split", 32, 40},
        {"remainder 16 stays in the block", 40, 64},
        {"remainder 8 stays in the block", 48, 64},
        {"exact fit", 56, 64},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        void* hole = pvPortMalloc(56);
        // Stays allocated between the hole and the free space behind it. Without it the hole would
        // merge on being freed, and the requests would be cut from a much larger block.
        void* guard = pvPortMalloc(8);
        vPortFree(hole);
        const size_t free_with_hole = memmgr_get_free_heap();
        void* memory = pvPortMalloc(c.request);
        ASSERT_EQ(memory, hole);
        // A request of 32 needs 40 of the 64 bytes, and the remaining 24 become a free block. A
        // request of 40 needs 48, and as 16 is not larger than 16, the caller gets all 64.
        EXPECT_EQ(free_with_hole - memmgr_get_free_heap(), c.taken);
        vPortFree(memory);
        vPortFree(guard);
    }
}

TEST_F(MemmgrTest, ReallocToZeroFreesAndGivesNone) {
    void* memory = memmgr_malloc(100);
    // A null result here means the memory was freed, not that the call failed, so the old pointer
    // must not be used or freed again.
    EXPECT_EQ(memmgr_realloc(memory, 0), nullptr);
    EXPECT_EQ(consumed(), 0u);
}

TEST_F(MemmgrTest, ReallocGrowingCopiesTheOldBlockAndLeavesTheRestZero) {
    auto* small = static_cast<unsigned char*>(memmgr_malloc(10));  // a 24-byte block
    memset(small, 0x5A, 10);
    auto* grown = static_cast<unsigned char*>(memmgr_realloc(small, 100));
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(grown[i], 0x5A) << i;
    }
    // The old block held 24 - 8 = 16 usable bytes, of which 10 to 15 were still zero from its
    // allocation. Copying 100 bytes instead would bring in whatever lies behind the old block.
    EXPECT_TRUE(is_zero(grown + 10, 90));
    EXPECT_EQ(consumed(), 112u);  // the old block is gone
    memmgr_free(grown);
}

TEST_F(MemmgrTest, ReallocShrinkingKeepsTheHead) {
    auto* big = static_cast<unsigned char*>(memmgr_malloc(100));
    for (size_t i = 0; i < 100; i++) {
        big[i] = static_cast<unsigned char>(i);
    }
    auto* small = static_cast<unsigned char*>(memmgr_realloc(big, 20));
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(small[i], i);
    }
    // 20 + 8 = 28 rounds up to 32, so shrinking gives the rest of the 112-byte block back to the
    // heap.
    EXPECT_EQ(consumed(), 32u);
    memmgr_free(small);
}

TEST_F(MemmgrTest, ReallocOfNoneAllocates) {
    void* memory = memmgr_realloc(nullptr, 30);
    // A null pointer makes realloc a plain allocation: 30 + 8 = 38, rounded up to 40.
    EXPECT_EQ(consumed(), 40u);
    memmgr_free(memory);
}

TEST_F(MemmgrTest, CallocAndStrdup) {
    void* zeroed = memmgr_calloc(4, 10);
    // Measured before the strdup, so it covers the calloc alone: 4 * 10 + 8 = 48.
    EXPECT_EQ(consumed(), 48u);
    EXPECT_TRUE(is_zero(zeroed, 40));
    char* copy = memmgr_strdup("pelorix");
    EXPECT_STREQ(copy, "pelorix");
    memmgr_free(copy);
    memmgr_free(zeroed);
}

// There is nothing to compare here: the test passes if neither call crashes and TearDown finds the
// heap figures unchanged.
TEST_F(MemmgrTest, FreeOfNoneIsIgnored) {
    vPortFree(nullptr);
    memmgr_free(nullptr);
}

TEST_F(MemmgrTest, PoolFallsBackToTheHeapOnThisBoard) {
    EXPECT_EQ(memmgr_pool_get_free(), 0u);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
    void* memory = memmgr_alloc_from_pool(64);
    // The 64 bytes plus header came out of the ordinary heap, which is why vPortFree is the right
    // call to release them.
    EXPECT_EQ(consumed(), 72u);
    vPortFree(memory);
}

TEST_F(MemmgrTest, TotalIsTheRegionSize) {
    // This is the raw size of the region. The usable space is a little smaller, because alignment
    // and the end marker come off it.
    EXPECT_EQ(memmgr_get_total_heap(), 205172u);
    EXPECT_EQ(vesk_hal_memory_get_region(VeskHalMemoryRegionIdHeap)->size_bytes, 205172u);
    EXPECT_EQ(vesk_hal_memory_get_heap_track_mode(), VeskHalMemoryHeapTrackModeNone);
}

// Collects the dump without touching the heap, so the heap stays as it was while it is printed.
struct DumpCapture {
    char text[8192];
    size_t length;
    size_t free_at_dump;
    // Static, so that it can serve as a plain function pointer; the object comes in through the
    // context.
    static void callback(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<DumpCapture*>(context);
        // One byte is held back for the terminator. Text that no longer fits is dropped, and the
        // parsing or the total in the test would then show it.
        const size_t room = sizeof(self->text) - 1 - self->length;
        const size_t take = size < room ? size : room;
        memcpy(self->text + self->length, data, take);
        self->length += take;
        self->text[self->length] = '\0';
    }
};

TEST_F(MemmgrTest, DumpListsEveryFreeBlockOnceInAddressOrder) {
    test_log_init_once();
    // Far more free blocks than the dump takes in at once.
    void* blocks[80];
    for (void*& block : blocks) {
        block = pvPortMalloc(24);
    }
    // Each block is 32 bytes. Freeing every second one leaves holes that cannot merge, because the
    // odd blocks between them stay allocated until the dump is done.
    for (size_t i = 0; i < 80; i += 2) {
        vPortFree(blocks[i]);
    }
    // Static storage lets the lambda below use it without a capture, which it may not have if it
    // is to convert to a function pointer.
    static DumpCapture capture;
    // The static object outlives the test body, so a repeated run in the same process would
    // otherwise append to old text.
    capture = DumpCapture{};
    vesk_host_run_as_task(
        [](void*) {
            const VeskLogHandler handler{DumpCapture::callback, &capture};
            vesk_log_add_handler(handler);
            // Read in the same task just before the dump, so the sum of the listed sizes can be
            // compared with the heap as it was then.
            capture.free_at_dump = memmgr_get_free_heap();
            memmgr_heap_printf_free_blocks();
            vesk_log_remove_handler(handler);
        },
        nullptr, 32768);
    for (size_t i = 1; i < 80; i += 2) {
        vPortFree(blocks[i]);
    }

    std::vector<std::pair<uintptr_t, unsigned long>> listed;
    const char* at = capture.text;
    while (*at) {
        void* address = nullptr;
        unsigned long size = 0;
        int length = 0;
        // %n stores the characters read so far and does not count in the result, hence 2. For "A
        // 0x1000 S 32" length is 13, and the step below adds 2 for the line end.
        ASSERT_EQ(sscanf(at, "A %p S %lu%n", &address, &size, &length), 2) << at;
        ASSERT_EQ(strncmp(at + length, "\r\n", 2), 0) << at;
        listed.emplace_back(reinterpret_cast<uintptr_t>(address), size);
        at += length + 2;
    }
    size_t total = 0;
    for (size_t i = 0; i < listed.size(); i++) {
        total += listed[i].second;
        if (i > 0) {
            // Strictly greater rules out a block listed twice as well as a wrong order.
            EXPECT_GT(listed[i].first, listed[i - 1].first);
        }
    }
    EXPECT_EQ(total, capture.free_at_dump);
    // Every hole between two allocated neighbours is listed as a 32-byte block at its header.
    for (size_t i = 2; i < 80; i += 2) {
        // The listing gives the block's header, 8 bytes before the pointer the caller got. Block 0
        // is left out because the space in front of it may be free and merge with it.
        const std::pair<uintptr_t, unsigned long> hole{reinterpret_cast<uintptr_t>(blocks[i]) - 8,
                                                       32};
        EXPECT_NE(std::find(listed.begin(), listed.end(), hole), listed.end()) << i;
    }
}

// A fresh heap is one block from the aligned start of the region to the end marker.
TEST(MemmgrFreshHeap, DumpShowsOneBlock) {
    // The child reports by exit status, because a failed EXPECT inside it would not reach the
    // parent's results. With an aligned start, 205172 less 8 for the end marker is 205164, and
    // rounding down to a multiple of 8 gives the 205160 compared below.
    EXPECT_EXIT(
        {
            test_log_init_once();
            LogCapture capture;
            vesk_log_add_handler(capture.handler());
            memmgr_heap_printf_free_blocks();
            const VeskHalMemoryRegion* region = vesk_hal_memory_get_region(0);
            const auto start = reinterpret_cast<uintptr_t>(region->start);
            const uintptr_t aligned = (start + 7) & ~uintptr_t{7};
            const uintptr_t end =
                (aligned + region->size_bytes - (aligned - start) - 8) & ~uintptr_t{7};
            char expected[64];
            snprintf(expected, sizeof(expected), "A %p S %lu\r\n", reinterpret_cast<void*>(aligned),
                     static_cast<unsigned long>(end - aligned));
            const std::vector<std::string> calls = capture.calls();
            _exit(calls.size() == 1 && calls[0] == expected && end - aligned == 205160 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

struct ThreadTraceRun {
    // Key for looking up the task's figures from the test's own thread later on.
    TaskHandle_t task;
    void* kept;        // 100 bytes: a 112-byte block
    void* given_away;  // 10 bytes: a 24-byte block, freed later by another thread
    // Read by the task itself while both of its blocks are still allocated.
    size_t held_in_task;
};

TEST_F(MemmgrTest, ThreadAccountingCountsWhatTheThreadStillHolds) {
    ThreadTraceRun run{};
    vesk_host_run_as_task(
        [](void* arg) {
            auto* r = static_cast<ThreadTraceRun*>(arg);
            r->task = xTaskGetCurrentTaskHandle();
            // Comes before the allocations, since they are to be recorded under this task.
            memmgr_heap_enable_thread_trace(r->task);
            r->kept = pvPortMalloc(100);
            r->given_away = pvPortMalloc(10);
            // Taken and freed at once, so its 48 bytes must be missing from the figure read next.
            vPortFree(pvPortMalloc(40));
            r->held_in_task = memmgr_heap_get_thread_memory(r->task);
        },
        &run, 16384);
    EXPECT_EQ(run.held_in_task, 112u + 24u);

    // Freed by this (untraced) thread: still recorded for the task, but skipped while free.
    vPortFree(run.given_away);
    EXPECT_EQ(memmgr_heap_get_thread_memory(run.task), 112u);
    // Handed out again, the same address counts for the task again: the figure is approximate.
    void* again = pvPortMalloc(10);
    // The next expectation depends on getting the same address back, so the test stops here if the
    // heap hands out another one.
    ASSERT_EQ(again, run.given_away);
    EXPECT_EQ(memmgr_heap_get_thread_memory(run.task), 112u + 24u);
    vPortFree(again);

    memmgr_heap_disable_thread_trace(run.task);
    // Switching the trace off drops the record, although the kept block is still allocated.
    EXPECT_EQ(memmgr_heap_get_thread_memory(run.task), MEMMGR_HEAP_THREAD_MEMORY_UNKNOWN);
    vPortFree(run.kept);
}

TEST_F(MemmgrTest, UntracedThreadIsUnknown) {
    int local = 0;
    // The address of a local serves as a handle that was never enabled. The answer is the special
    // value, so that it cannot be mistaken for a thread holding 0 bytes.
    EXPECT_EQ(memmgr_heap_get_thread_memory(reinterpret_cast<TaskHandle_t>(&local)),
              MEMMGR_HEAP_THREAD_MEMORY_UNKNOWN);
}

struct CrashCase {
    const char* name;
    void (*run)();
    // Text expected in the crash output; it also tells which check stopped the call.
    const char* message;
};

void double_free() {
    void* memory = pvPortMalloc(32);
    vPortFree(memory);
    vPortFree(memory);
}

void free_inside_a_block() {
    auto* memory = static_cast<uint8_t*>(pvPortMalloc(64));
    // The 8 bytes in front of this pointer are zeroed payload and not a block header, so the call
    // must be refused.
    vPortFree(memory + 16);
}

void free_outside_the_heap() {
    // 64-bit elements keep the pointer aligned, and the two in front of it leave room for a header
    // to be read within the array.
    static uint64_t not_heap[4];
    vPortFree(&not_heap[2]);
}

void malloc_zero() {
    pvPortMalloc(0);
}

void malloc_more_than_free() {
    memmgr_heap_get_max_free_block();  // sets the heap up
    // Even if all the free bytes were one block, this request needs 8 more for its header.
    pvPortMalloc(memmgr_get_free_heap());
}

void malloc_more_than_any_block() {
    // Enough bytes free in total, but in two pieces.
    void* hole = pvPortMalloc(56);
    pvPortMalloc(8);
    vPortFree(hole);
    // The hole's 64 bytes make the total sufficient, but the largest block is 8 bytes short once
    // the header is added.
    pvPortMalloc(memmgr_heap_get_max_free_block());
}

void malloc_top_bit() {
    pvPortMalloc(0x80000000u);
}

void calloc_product_beyond_32_bits() {
    // The product is 2^32, which is 0 in 32 bits. A wrapped product would end in the malloc(0)
    // crash, while the table expects "out of memory".
    memmgr_calloc(0x10000, 0x10000);
}

void strdup_of_none() {
    memmgr_strdup(nullptr);
}

void trace_enabled_twice() {
    int id = 0;
    memmgr_heap_enable_thread_trace(reinterpret_cast<TaskHandle_t>(&id));
    memmgr_heap_enable_thread_trace(reinterpret_cast<TaskHandle_t>(&id));
}

void trace_disabled_without_enable() {
    int id = 0;
    memmgr_heap_disable_thread_trace(reinterpret_cast<TaskHandle_t>(&id));
}

void region_other_than_heap() {
    vesk_hal_memory_get_region(1);
}

TEST(MemmgrDeathTest, MisuseAndExhaustionCrash) {
    const CrashCase cases[] = {
        {"double free", double_free, "FreeRTOS Assert"},
        {"pointer into a block", free_inside_a_block, "FreeRTOS Assert"},
        {"pointer outside the heap", free_outside_the_heap, "vesk_assert failed"},
        {"malloc(0)", malloc_zero, "malloc(0)"},
        {"more than is free", malloc_more_than_free, "out of memory"},
        {"no block large enough", malloc_more_than_any_block, "out of memory"},
        {"size with the top bit", malloc_top_bit, "out of memory"},
        {"calloc overflow", calloc_product_beyond_32_bits, "out of memory"},
        {"strdup(nullptr)", strdup_of_none, "vesk_check failed"},
        {"trace enabled twice", trace_enabled_twice, "vesk_check failed"},
        {"trace disabled when off", trace_disabled_without_enable, "vesk_check failed"},
        {"region 1", region_other_than_heap, "vesk_check failed"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own child, so one broken heap does not affect the next case. The
        // crash log must go to stderr because that is where the pattern is matched.
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                c.run();
            },
            testing::ExitedWithCode(HALTED), crash_head_pattern("main", c.message));
    }
}

TEST(MemmgrDeathTest, InterruptHandlersMayNotAllocateOrFree) {
    // Static, because the handlers are lambdas without captures and the second one has to reach
    // it.
    static void* block;
    struct Case {
        const char* name;
        void (*handler)();
    };
    const Case cases[] = {
        {"malloc", [] { pvPortMalloc(8); }},
        {"free", [] { vPortFree(block); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is allocated in normal context before the interrupt is raised, so a crash can
        // only come from the handler's own call. pause() keeps the child waiting for it. Interrupt
        // 1 shows up as ISR 17, as 16 system exceptions are numbered before it.
        EXPECT_EXIT(
            {
                log_crash_to_stderr();
                block = pvPortMalloc(8);
                vesk_cpu_irq_set_handler(1, c.handler);
                vesk_cpu_irq_enable(1);
                vesk_cpu_irq_set_pending(1);
                pause();
            },
            testing::ExitedWithCode(HALTED), crash_head_pattern("ISR 17", "memmgt in ISR"));
    }
}

#if defined(__SANITIZE_ADDRESS__)
// volatile keeps the compiler from dropping reads whose value is unused. The expected report is
// for poisoned memory, because these blocks lie in the firmware's heap and not in the host's
// malloc.
TEST(MemmgrAsanTest, HeadersAndFreeSpaceArePoisoned) {
    EXPECT_DEATH(
        {
            auto* memory = static_cast<volatile uint8_t*>(pvPortMalloc(16));
            (void)memory[-1];  // its header
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto* memory = static_cast<volatile uint8_t*>(pvPortMalloc(16));
            vPortFree(const_cast<uint8_t*>(memory));
            (void)memory[0];
        },
        "use-after-poison");
}
#endif

}  // namespace
