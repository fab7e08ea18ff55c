/*
 * Checks which heap serves the standard allocation calls, depending on who makes them. Blocks
 * requested from a kernel task, or from a host thread that entered the firmware context, must lie
 * in the firmware heap region, while plain host threads must get theirs elsewhere. Release and
 * realloc go by the address of the block and not by the caller. The tests obtain a block directly
 * or through on_task, look up its address with in_firmware_heap, and compare the free heap size
 * with the value sampled before the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/memmgr.h"
#include "core/memmgr_heap.h"
#include "log_capture.h"
#include "vesk_cpu.h"
#include "vesk_hal/memory.h"
#include "vesk_host_kernel.h"

namespace {

// The task gets the address of body and not a copy, so body must live until the task has finished
// with it. Callers rely on that too, as they read the locals captured by reference right after
// this returns.
void on_task(const std::function<void()>& body) {
    vesk_host_run_as_task([](void* arg) { (*static_cast<const std::function<void()>*>(arg))(); },
                          const_cast<std::function<void()>*>(&body), 65536);
}

// The range is half open: the first byte of the region counts as inside, the address start +
// size_bytes does not.
bool in_firmware_heap(const void* pointer) {
    const VeskHalMemoryRegion* region = vesk_hal_memory_get_region(VeskHalMemoryRegionIdHeap);
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    const auto start = reinterpret_cast<uintptr_t>(region->start);
    return address >= start && address < start + region->size_bytes;
}

class LibcRouteTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { vesk_host_kernel_start_background(); }
    void SetUp() override { free_before_ = memmgr_get_free_heap(); }
    // A firmware block left behind fails the test here, even when its own checks passed. Tests
    // must therefore free what they allocate, on either thread.
    void TearDown() override { EXPECT_EQ(memmgr_get_free_heap(), free_before_); }
    size_t free_before_ = 0;
};

// Lambdas without captures convert to these plain function pointers, so free itself and the small
// wrappers fit in one table.
struct Allocation {
    const char* name;
    void* (*allocate)();
    void (*release)(void*);
};

// Every standard entry point, released through its own counterpart.
const Allocation ALLOCATIONS[] = {
    {"malloc", [] { return malloc(24); }, free},
    {"calloc", [] { return calloc(3, 8); }, free},
    {"realloc of none", [] { return realloc(nullptr, 24); }, free},
    {"strdup", [] { return static_cast<void*>(strdup("twenty-three characters")); }, free},
    {"strndup", [] { return static_cast<void*>(strndup("twenty-three characters", 5)); }, free},
    {"new", [] { return static_cast<void*>(new uint64_t[3]{}); },
     [](void* p) { delete[] static_cast<uint64_t*>(p); }},
    {"new aligned", [] { return static_cast<void*>(new (std::align_val_t{64}) char[24]); },
     [](void* p) { operator delete[](p, std::align_val_t{64}); }},
};

TEST_F(LibcRouteTest, FirmwareAllocationsComeFromTheMemoryManager) {
    for (const Allocation& a : ALLOCATIONS) {
        SCOPED_TRACE(a.name);
        void* memory = nullptr;
        size_t free_while_held = 0;
        on_task([&] {
            memory = a.allocate();
            // Sampled in the same task while the block is still held, so a lower value than
            // free_before_ shows that the block was charged to the firmware heap.
            free_while_held = memmgr_get_free_heap();
        });
        EXPECT_TRUE(in_firmware_heap(memory));
        EXPECT_LT(free_while_held, free_before_);
        on_task([&] { a.release(memory); });
        EXPECT_EQ(memmgr_get_free_heap(), free_before_);
    }
}

TEST_F(LibcRouteTest, HostThreadsUseTheCLibraryHeap) {
    for (const Allocation& a : ALLOCATIONS) {
        SCOPED_TRACE(a.name);
        void* memory = a.allocate();
        EXPECT_FALSE(in_firmware_heap(memory));
        EXPECT_EQ(memmgr_get_free_heap(), free_before_);
        a.release(memory);
    }
}

TEST_F(LibcRouteTest, AlignedNewIsAligned) {
    void* memory = nullptr;
    on_task([&] { memory = operator new (40, std::align_val_t{64}); });
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 64, 0u);
    // The block came from a task but is released here by the host thread, so the aligned delete
    // has to find its heap by address as well.
    operator delete (memory, std::align_val_t{64});
}

TEST_F(LibcRouteTest, ReleaseGoesByAddressWhoeverReleases) {
    // A firmware block released by a host thread, a host block released by a task.
    void* firmware_block = nullptr;
    on_task([&] { firmware_block = malloc(100); });
    free(firmware_block);
    EXPECT_EQ(memmgr_get_free_heap(), free_before_);

    void* host_block = malloc(100);
    on_task([&] { free(host_block); });
    EXPECT_EQ(memmgr_get_free_heap(), free_before_);
}

TEST_F(LibcRouteTest, ReallocKeepsABlockOnItsSide) {
    void* firmware_block = nullptr;
    on_task([&] {
        firmware_block = malloc(16);
        // Nine bytes are the eight letters and the terminating zero, which EXPECT_STREQ needs
        // after realloc has copied the block.
        memcpy(firmware_block, "firmware", 9);
    });
    // Grown by a host thread, it stays in the firmware heap.
    firmware_block = realloc(firmware_block, 64);
    EXPECT_TRUE(in_firmware_heap(firmware_block));
    EXPECT_STREQ(static_cast<char*>(firmware_block), "firmware");
    free(firmware_block);

    void* host_block = malloc(16);
    memcpy(host_block, "host", 5);
    // The caller is a task, so a choice by caller would move the block to the firmware heap. Its
    // address keeps it on the host side.
    on_task([&] { host_block = realloc(host_block, 64); });
    EXPECT_FALSE(in_firmware_heap(host_block));
    EXPECT_STREQ(static_cast<char*>(host_block), "host");
    free(host_block);
}

TEST_F(LibcRouteTest, HostThreadInFirmwareContextAllocatesFromTheMemoryManager) {
    void* memory = nullptr;
    // The context is entered on a thread of its own, which has ended before the checks and the
    // free run on the test's thread.
    std::thread firmware_thread([&] {
        vesk_host_enter_firmware_context();
        memory = malloc(8);
    });
    firmware_thread.join();
    EXPECT_TRUE(in_firmware_heap(memory));
    free(memory);
}

TEST(LibcRouteDeathTest, FirmwareMallocOfZeroCrashes) {
    // The crash ends a child process, so neither the halt nor the entered context reaches the
    // other tests. The volatile pointer keeps the compiler from dropping a malloc whose result is
    // unused.
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            vesk_host_enter_firmware_context();
            void* volatile memory = malloc(0);
            (void)memory;
        },
        testing::ExitedWithCode(VESK_CPU_HALT_EXIT_STATUS),
        crash_head_pattern("main", "malloc(0)"));
}

}  // namespace
