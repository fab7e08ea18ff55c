// First-fit allocator over the board's heap region, free list in address order, coalescing on
// free. Every operation runs with the scheduler suspended, never with interrupts masked, which is
// why interrupt handlers may not allocate.
#include "core/memmgr_heap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/thread.h"
#include "vesk_cpu.h"
#include "vesk_hal/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define MEMMGR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMMGR_ASAN 1
#endif
#endif

#if defined(MEMMGR_ASAN)
#include <sanitizer/asan_interface.h>
// Headers and free space stay poisoned, so a stray access into them is reported; the allocator
// itself reaches headers only through the accessors below.
#define MEMMGR_NO_ASAN __attribute__((no_sanitize_address, noinline))
#define MEMMGR_POISON(address, size) ASAN_POISON_MEMORY_REGION((address), (size))
#define MEMMGR_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#else
#define MEMMGR_NO_ASAN
#define MEMMGR_POISON(address, size) ((void)(address), (void)(size))
#define MEMMGR_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

constexpr uintptr_t HEAP_ALIGNMENT = 8;
// A free remainder is split off only when it is larger than this.
constexpr uint32_t MINIMUM_BLOCK_SIZE = 16;
constexpr uint32_t xBlockAllocatedBit = 0x80000000;

// In front of every block. The next link is 32 bits wide whatever the pointer width, so the
// header stays 8 bytes: it holds the block's distance from link_base, 0 for none.
struct BlockLink_t {
    uint32_t pxNextFreeBlock;  // next free block while free, 0 while allocated
    uint32_t xBlockSize;       // bytes including this header; xBlockAllocatedBit while allocated
};
static_assert(sizeof(BlockLink_t) == 8);
constexpr uint32_t HEADER_SIZE = sizeof(BlockLink_t);

template <typename T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() = default;
    template <typename U>
    HeapAllocator(const HeapAllocator<U>&) {}
    T* allocate(size_t count) { return static_cast<T*>(pvPortMalloc(count * sizeof(T))); }
    void deallocate(T* pointer, size_t) { vPortFree(pointer); }
    template <typename U>
    bool operator==(const HeapAllocator<U>&) const {
        return true;
    }
};

// Block address (the pointer handed out) to the size recorded when it was allocated.
using MemmgrHeapAllocDict =
    std::map<uintptr_t, size_t, std::less<>, HeapAllocator<std::pair<const uintptr_t, size_t>>>;
using MemmgrHeapThreadDict =
    std::map<TaskHandle_t, MemmgrHeapAllocDict*, std::less<>,
             HeapAllocator<std::pair<const TaskHandle_t, MemmgrHeapAllocDict*>>>;

BlockLink_t xStart;
uintptr_t pxEnd;
// Written under the suspension, read from anywhere.
std::atomic<size_t> xFreeBytesRemaining;
std::atomic<size_t> xMinimumEverFreeBytesRemaining;
const VeskHalMemoryRegion* heap_region;
uintptr_t heap_start;  // first block, 8-aligned
uintptr_t link_base;   // a header at address a is linked as a - link_base (never 0)

alignas(MemmgrHeapThreadDict) unsigned char thread_dict_storage[sizeof(MemmgrHeapThreadDict)];
MemmgrHeapThreadDict* memmgr_heap_thread_dict;
// While not 0, allocations are not traced: the dictionaries allocate from this heap themselves.
volatile uint32_t memmgr_heap_thread_trace_depth;

MEMMGR_NO_ASAN BlockLink_t header_load(uintptr_t at) {
    const auto* header = reinterpret_cast<const BlockLink_t*>(at);
    return BlockLink_t{header->pxNextFreeBlock, header->xBlockSize};
}

MEMMGR_NO_ASAN void header_store(uintptr_t at, BlockLink_t value) {
    auto* header = reinterpret_cast<BlockLink_t*>(at);
    header->pxNextFreeBlock = value.pxNextFreeBlock;
    header->xBlockSize = value.xBlockSize;
}

uintptr_t start_address(void) {
    return reinterpret_cast<uintptr_t>(&xStart);
}

uintptr_t header_next(uintptr_t at) {
    const uint32_t link = header_load(at).pxNextFreeBlock;
    return link ? link_base + link : 0;
}

uint32_t header_size(uintptr_t at) {
    return header_load(at).xBlockSize;
}

void header_set_next(uintptr_t at, uintptr_t next) {
    BlockLink_t header = header_load(at);
    header.pxNextFreeBlock = next ? static_cast<uint32_t>(next - link_base) : 0;
    header_store(at, header);
}

void header_set_size(uintptr_t at, uint32_t size) {
    BlockLink_t header = header_load(at);
    header.xBlockSize = size;
    header_store(at, header);
}

void heap_init(void) {
    heap_region = vesk_hal_memory_get_region(VeskHalMemoryRegionIdHeap);
    vesk_check(heap_region);
    const uintptr_t region_start = reinterpret_cast<uintptr_t>(heap_region->start);
    heap_start = (region_start + HEAP_ALIGNMENT - 1) & ~(HEAP_ALIGNMENT - 1);
    const size_t size = heap_region->size_bytes - (heap_start - region_start);
    link_base = heap_start - HEADER_SIZE;
    MEMMGR_POISON(reinterpret_cast<void*>(heap_start), size);

    pxEnd = (heap_start + size - HEADER_SIZE) & ~(HEAP_ALIGNMENT - 1);
    header_store(pxEnd, BlockLink_t{0, 0});
    const auto first_size = static_cast<uint32_t>(pxEnd - heap_start);
    header_store(heap_start, BlockLink_t{0, first_size});
    header_set_next(heap_start, pxEnd);
    header_set_next(start_address(), heap_start);
    xStart.xBlockSize = 0;

    xFreeBytesRemaining = first_size;
    xMinimumEverFreeBytesRemaining = first_size;
    memmgr_heap_thread_dict = new (thread_dict_storage) MemmgrHeapThreadDict();
}

void heap_init_once(void) {
    if (!heap_region) {
        heap_init();
    }
}

// Inserts a free block in address order, merging it with free neighbours it touches. Absorbed
// headers are cleared so that free space is all zero.
void insert_free_block(uintptr_t block) {
    uintptr_t iterator = start_address();
    while (header_next(iterator) < block) {
        iterator = header_next(iterator);
    }
    if (iterator != start_address() && iterator + header_size(iterator) == block) {
        header_set_size(iterator, header_size(iterator) + header_size(block));
        header_store(block, BlockLink_t{0, 0});
        block = iterator;
    }
    const uintptr_t next = header_next(iterator);
    if (next != pxEnd && block + header_size(block) == next) {
        header_set_size(block, header_size(block) + header_size(next));
        header_set_next(block, header_next(next));
        header_store(next, BlockLink_t{0, 0});
    } else {
        header_set_next(block, next);
    }
    if (iterator != block) {
        header_set_next(iterator, block);
    }
}

void trace_record(uintptr_t address, size_t size) {
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    if (!task || memmgr_heap_thread_trace_depth != 0) {
        return;
    }
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
    auto found = memmgr_heap_thread_dict->find(task);
    if (found != memmgr_heap_thread_dict->end()) {
        (*found->second)[address] = size;
    }
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
}

void trace_erase(uintptr_t address) {
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    if (!task || memmgr_heap_thread_trace_depth != 0) {
        return;
    }
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
    auto found = memmgr_heap_thread_dict->find(task);
    if (found != memmgr_heap_thread_dict->end()) {
        found->second->erase(address);
    }
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
}

bool block_is_allocated(uintptr_t block) {
    const BlockLink_t header = header_load(block);
    return (header.xBlockSize & xBlockAllocatedBit) && header.pxNextFreeBlock == 0;
}

// The header of an allocated block; anything else is a crash.
uintptr_t allocated_block_of(const void* pointer) {
    const uintptr_t block = reinterpret_cast<uintptr_t>(pointer) - HEADER_SIZE;
    vesk_assert(heap_region && block >= heap_start && block < pxEnd);
    if (!block_is_allocated(block)) {
        vesk_crash("FreeRTOS Assert");
    }
    return block;
}

// Where the free-block dump goes; the thread module's standard output replaces this.
// The calling thread's standard output; tasks without a thread object use its default route.
void heap_stdout_write(const char* data, size_t size) {
    if (vesk_thread_get_current() != nullptr) {
        vesk_thread_stdout_write(data, size);
    } else {
        vesk_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

struct FreeBlockEntry {
    uintptr_t address;
    uint32_t size;
};

}  // namespace

void* pvPortMalloc(size_t xWantedSize) {
    if (vesk_cpu_get_ipsr() != 0) {
        vesk_crash("memmgt in ISR");
    }
    uintptr_t result = 0;
    vTaskSuspendAll();
    heap_init_once();
    if (xWantedSize != 0 && xWantedSize < xBlockAllocatedBit) {
        const size_t wanted =
            (xWantedSize + HEADER_SIZE + HEAP_ALIGNMENT - 1) & ~(HEAP_ALIGNMENT - 1);
        if (wanted <= xFreeBytesRemaining) {
            uintptr_t previous = start_address();
            uintptr_t block = header_next(previous);
            while (header_size(block) < wanted && header_next(block) != 0) {
                previous = block;
                block = header_next(block);
            }
            if (block != pxEnd) {
                header_set_next(previous, header_next(block));
                const uint32_t block_size = header_size(block);
                if (block_size - wanted > MINIMUM_BLOCK_SIZE) {
                    const uintptr_t tail = block + wanted;
                    if (tail % HEAP_ALIGNMENT != 0) {
                        vesk_crash("FreeRTOS Assert");
                    }
                    header_store(tail, BlockLink_t{0, static_cast<uint32_t>(block_size - wanted)});
                    header_set_size(block, static_cast<uint32_t>(wanted));
                    insert_free_block(tail);
                }
                const size_t remaining = xFreeBytesRemaining.load() - header_size(block);
                xFreeBytesRemaining.store(remaining, std::memory_order_relaxed);
                if (remaining < xMinimumEverFreeBytesRemaining.load()) {
                    xMinimumEverFreeBytesRemaining.store(remaining, std::memory_order_relaxed);
                }
                header_store(block, BlockLink_t{0, header_size(block) | xBlockAllocatedBit});
                result = block + HEADER_SIZE;
                trace_record(result, wanted);
            }
        }
    }
    xTaskResumeAll();
    if (!result) {
        vesk_crash(xWantedSize == 0 ? "malloc(0)" : "out of memory");
    }
    if (result % HEAP_ALIGNMENT != 0) {
        vesk_crash("FreeRTOS Assert");
    }
    void* memory = reinterpret_cast<void*>(result);
    MEMMGR_UNPOISON(memory, xWantedSize);
    memset(memory, 0, xWantedSize);
    return memory;
}

void vPortFree(void* pv) {
    if (vesk_cpu_get_ipsr() != 0) {
        vesk_crash("memmgt in ISR");
    }
    if (!pv) {
        return;
    }
    vTaskSuspendAll();
    const uintptr_t block = allocated_block_of(pv);
    const uint32_t block_size = header_size(block) & ~xBlockAllocatedBit;
    vesk_assert(block_size >= HEADER_SIZE);
    vesk_assert(block_size - HEADER_SIZE < heap_region->size_bytes);
    vesk_assert(block + block_size <= pxEnd);
    trace_erase(reinterpret_cast<uintptr_t>(pv));
    header_set_size(block, block_size);
    xFreeBytesRemaining.store(xFreeBytesRemaining.load() + block_size, std::memory_order_relaxed);
    MEMMGR_UNPOISON(pv, block_size - HEADER_SIZE);
    memset(pv, 0, block_size - HEADER_SIZE);
    MEMMGR_POISON(reinterpret_cast<void*>(block), block_size);
    insert_free_block(block);
    xTaskResumeAll();
}

void* memmgr_heap_realloc(void* pointer, size_t size) {
    if (size == 0) {
        vPortFree(pointer);
        return nullptr;
    }
    void* resized = pvPortMalloc(size);
    if (pointer) {
        const uintptr_t block = allocated_block_of(pointer);
        const size_t usable = (header_size(block) & ~xBlockAllocatedBit) - HEADER_SIZE;
        // The rounding tail of the old block is poisoned but zero; it is copied too.
        MEMMGR_UNPOISON(pointer, usable);
        memcpy(resized, pointer, usable < size ? usable : size);
        vPortFree(pointer);
    }
    return resized;
}

size_t memmgr_get_free_heap(void) {
    return xFreeBytesRemaining;
}

size_t memmgr_get_total_heap(void) {
    vesk_assert(heap_region);
    return heap_region->size_bytes;
}

size_t memmgr_get_minimum_free_heap(void) {
    return xMinimumEverFreeBytesRemaining;
}

size_t memmgr_heap_get_max_free_block(void) {
    size_t largest = 0;
    vTaskSuspendAll();
    heap_init_once();
    for (uintptr_t block = header_next(start_address()); block != pxEnd;
         block = header_next(block)) {
        if (header_size(block) > largest) {
            largest = header_size(block);
        }
    }
    xTaskResumeAll();
    return largest;
}

void memmgr_heap_printf_free_blocks(void) {
    // Snapshots of a few blocks at a time on the stack: the dump itself takes nothing from the
    // heap, so it neither changes the figures it shows nor fails when the heap is exhausted.
    FreeBlockEntry entries[16];
    uintptr_t last_printed = 0;
    size_t filled = 0;
    do {
        filled = 0;
        vTaskSuspendAll();
        heap_init_once();
        for (uintptr_t block = header_next(start_address());
             block != pxEnd && filled < sizeof(entries) / sizeof(entries[0]);
             block = header_next(block)) {
            if (block > last_printed) {
                entries[filled++] = FreeBlockEntry{block, header_size(block)};
            }
        }
        xTaskResumeAll();
        for (size_t i = 0; i < filled; i++) {
            char line[64];
            const int length = snprintf(line, sizeof(line), "A %p S %lu\r\n",
                                        reinterpret_cast<void*>(entries[i].address),
                                        static_cast<unsigned long>(entries[i].size));
            if (length > 0) {
                heap_stdout_write(line, std::min(static_cast<size_t>(length), sizeof(line) - 1));
            }
            last_printed = entries[i].address;
        }
    } while (filled == sizeof(entries) / sizeof(entries[0]));
}

void memmgr_heap_enable_thread_trace(TaskHandle_t thread_id) {
    vTaskSuspendAll();
    heap_init_once();
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
    vesk_check(memmgr_heap_thread_dict->find(thread_id) == memmgr_heap_thread_dict->end());
    auto* blocks = static_cast<MemmgrHeapAllocDict*>(pvPortMalloc(sizeof(MemmgrHeapAllocDict)));
    (*memmgr_heap_thread_dict)[thread_id] = new (blocks) MemmgrHeapAllocDict();
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
    xTaskResumeAll();
}

void memmgr_heap_disable_thread_trace(TaskHandle_t thread_id) {
    vTaskSuspendAll();
    heap_init_once();
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth + 1;
    auto found = memmgr_heap_thread_dict->find(thread_id);
    vesk_check(found != memmgr_heap_thread_dict->end());
    MemmgrHeapAllocDict* blocks = found->second;
    memmgr_heap_thread_dict->erase(found);
    blocks->~MemmgrHeapAllocDict();
    vPortFree(blocks);
    memmgr_heap_thread_trace_depth = memmgr_heap_thread_trace_depth - 1;
    xTaskResumeAll();
}

size_t memmgr_heap_get_thread_memory(TaskHandle_t thread_id) {
    size_t total = MEMMGR_HEAP_THREAD_MEMORY_UNKNOWN;
    vTaskSuspendAll();
    heap_init_once();
    auto found = memmgr_heap_thread_dict->find(thread_id);
    if (found != memmgr_heap_thread_dict->end()) {
        total = 0;
        // A block freed by another thread stays recorded here; it counts only while allocated.
        for (const auto& [address, size] : *found->second) {
            if (block_is_allocated(address - HEADER_SIZE)) {
                total += size;
            }
        }
    }
    xTaskResumeAll();
    return total;
}
