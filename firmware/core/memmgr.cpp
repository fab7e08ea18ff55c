/*
 * Forwards the general allocation calls to the heap allocator, adding a size check for calloc and
 * a copy for strdup. Pool requests try the board's memory first and fall back to the heap.
 */
#include "core/memmgr.h"

#include <cstring>

#include "core/check.h"
#include "core/memmgr_heap.h"
#include "vesk_hal/memory.h"

void* memmgr_malloc(size_t size) {
    return pvPortMalloc(size);
}

void memmgr_free(void* pointer) {
    vPortFree(pointer);
}

void* memmgr_calloc(size_t count, size_t size) {
    size_t total = 0;
    // The second test matters where size_t is 64 bits: 65536 × 65536 fits there but exceeds
    // UINT32_MAX.
    if (__builtin_mul_overflow(count, size, &total) || total > UINT32_MAX) {
        vesk_crash("out of memory");
    }
    return pvPortMalloc(total);
}

void* memmgr_realloc(void* pointer, size_t size) {
    return memmgr_heap_realloc(pointer, size);
}

char* memmgr_strdup(const char* text) {
    vesk_check(text);
    const size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(pvPortMalloc(size));
    memcpy(copy, text, size);
    return copy;
}

void* memmgr_alloc_from_pool(size_t size) {
    void* memory = vesk_hal_memory_alloc(size);
    return memory ? memory : pvPortMalloc(size);
}

size_t memmgr_pool_get_free(void) {
    return vesk_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return vesk_hal_memory_max_pool_block();
}
