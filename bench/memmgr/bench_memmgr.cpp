// Cost of one free + allocate pair on a working set of live blocks with mixed sizes, memory
// manager against the C library's allocator in the same run. Not linked with the heap routing:
// malloc here is the C library's.
//
// With arguments "memmgr|glibc COUNT" it runs COUNT pairs instead, for the instruction counts of
// bench/instructions: callgrind collects inside the workload_* function only.
#include <FreeRTOS.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t SLOTS = 64;  // live blocks: about 16 KiB of the 200 KiB heap
constexpr size_t PAIRS = 1000000;
constexpr int ROUNDS = 7;

struct Allocator {
    void* (*allocate)(size_t);
    void (*release)(void*);
};

// Sizes 16..512 bytes, most of them small, as the firmware's objects and strings are.
std::vector<size_t> make_sizes(size_t count) {
    std::vector<size_t> sizes(count);
    uint32_t state = 12345;
    for (size_t& size : sizes) {
        state = state * 1103515245u + 12345u;
        const uint32_t r = state >> 8;
        size = (r % 4 == 0) ? 129 + r % 384 : 16 + r % 113;
    }
    return sizes;
}

struct WorkingSet {
    const Allocator& allocator;
    const std::vector<size_t>& sizes;
    void* slots[SLOTS];

    WorkingSet(const Allocator& with, const std::vector<size_t>& block_sizes)
        : allocator(with), sizes(block_sizes) {
        for (size_t i = 0; i < SLOTS; i++) {
            slots[i] = allocator.allocate(sizes[i]);
        }
    }
    ~WorkingSet() {
        for (void* slot : slots) {
            allocator.release(slot);
        }
    }
};

void run_pairs(WorkingSet& set, size_t pairs) {
    uint32_t state = 99;
    for (size_t i = 0; i < pairs; i++) {
        state = state * 1664525u + 1013904223u;
        const size_t slot = (state >> 16) % SLOTS;
        set.allocator.release(set.slots[slot]);
        set.slots[slot] = set.allocator.allocate(set.sizes[i % set.sizes.size()]);
        // Touch the block so neither allocator gets credit for memory nobody uses.
        static_cast<volatile unsigned char*>(set.slots[slot])[0] = 1;
    }
}

double ns_per_pair(const Allocator& allocator, const std::vector<size_t>& sizes) {
    WorkingSet set(allocator, sizes);
    const auto start = std::chrono::steady_clock::now();
    run_pairs(set, PAIRS);
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() / PAIRS;
}

double median_ns(const Allocator& allocator, const std::vector<size_t>& sizes) {
    std::vector<double> rounds;
    for (int round = 0; round < ROUNDS; round++) {
        rounds.push_back(ns_per_pair(allocator, sizes));
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

const Allocator MEMMGR{pvPortMalloc, vPortFree};
const Allocator GLIBC{malloc, free};

}  // namespace

extern "C" {
__attribute__((noinline)) void workload_memmgr_pairs(WorkingSet* set, size_t pairs) {
    run_pairs(*set, pairs);
}
__attribute__((noinline)) void workload_glibc_pairs(WorkingSet* set, size_t pairs) {
    run_pairs(*set, pairs);
}
}

int main(int argc, char** argv) {
    const std::vector<size_t> sizes = make_sizes(4096);
    if (argc == 3) {
        const bool memmgr = strcmp(argv[1], "memmgr") == 0;
        const long count = atol(argv[2]);
        if ((!memmgr && strcmp(argv[1], "glibc") != 0) || count <= 0) {
            fprintf(stderr, "bench_memmgr: unknown workload %s or count %s\n", argv[1], argv[2]);
            return 2;
        }
        WorkingSet set(memmgr ? MEMMGR : GLIBC, sizes);
        // The same pairs once before the counted ones: both allocators at their steady state.
        run_pairs(set, static_cast<size_t>(count));
        (memmgr ? workload_memmgr_pairs : workload_glibc_pairs)(&set, static_cast<size_t>(count));
        return 0;
    }
    const double memmgr_ns = median_ns(MEMMGR, sizes);
    const double glibc_ns = median_ns(GLIBC, sizes);
    printf("RESULT memmgr_malloc_free_pair_ns %.1f ns\n", memmgr_ns);
    printf("RESULT glibc_malloc_free_pair_ns %.1f ns\n", glibc_ns);
    printf("RESULT memmgr_vs_glibc_malloc_free_ratio %.2f x\n", memmgr_ns / glibc_ns);
    return 0;
}
