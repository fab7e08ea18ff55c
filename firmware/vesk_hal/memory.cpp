/*
 * Sets aside one static block of RAM as the heap region and hands out its bounds; there is no
 * separate pool, so the pool functions answer null or 0.
 */
#include "vesk_hal/memory.h"

#include "core/check.h"

namespace {

// The RAM left after static data on this board.
constexpr size_t HEAP_SIZE_BYTES = 205172;

// The region starts on an 8-byte boundary, which suits the ordinary types of this processor.
alignas(8) uint8_t heap_storage[HEAP_SIZE_BYTES];

constexpr VeskHalMemoryRegion memory_regions[] = {
    {heap_storage, sizeof(heap_storage)},
};
constexpr size_t MEMORY_REGIONS_COUNT = sizeof(memory_regions) / sizeof(memory_regions[0]);

}  // namespace

void vesk_hal_memory_init(void) {}

const VeskHalMemoryRegion* vesk_hal_memory_get_region(uint32_t index) {
    vesk_check(index == VeskHalMemoryRegionIdHeap && index < MEMORY_REGIONS_COUNT);
    return &memory_regions[index];
}

void* vesk_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t vesk_hal_memory_get_free(void) {
    return 0;
}

size_t vesk_hal_memory_max_pool_block(void) {
    return 0;
}

VeskHalMemoryHeapTrackMode vesk_hal_memory_get_heap_track_mode(void) {
    return VeskHalMemoryHeapTrackModeNone;
}
