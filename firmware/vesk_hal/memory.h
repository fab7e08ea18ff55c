#pragma once

#include <cstddef>
#include <cstdint>

/** One RAM region the board gives to the firmware. */
struct VeskHalMemoryRegion {
    void* start;        // first byte of the region
    size_t size_bytes;  // length of the region in bytes
};

/** Index of the region the memory manager's heap lives in. */
enum VeskHalMemoryRegionId : uint32_t {
    VeskHalMemoryRegionIdHeap = 0,
};

/** How new threads inherit heap accounting. */
enum VeskHalMemoryHeapTrackMode : uint32_t {
    VeskHalMemoryHeapTrackModeNone = 0,
    VeskHalMemoryHeapTrackModeMain = 1,
    VeskHalMemoryHeapTrackModeTree = 2,
    VeskHalMemoryHeapTrackModeAll = 3,
};

/** Board memory set-up; nothing to do on this board. Thread or pre-kernel context. */
void vesk_hal_memory_init(void);

/** The region at index; a failed check for any index but VeskHalMemoryRegionIdHeap. Any context. */
const VeskHalMemoryRegion* vesk_hal_memory_get_region(uint32_t index);

/** Memory from the board's never-freed pool, or nullptr when it has none (always on this board). */
void* vesk_hal_memory_alloc(size_t size);

/** Bytes left in the board's pool (0 on this board). */
size_t vesk_hal_memory_get_free(void);

/** Largest block the board's pool can still give (0 on this board). */
size_t vesk_hal_memory_max_pool_block(void);

/** Heap accounting inheritance of this board (None). */
VeskHalMemoryHeapTrackMode vesk_hal_memory_get_heap_track_mode(void);
