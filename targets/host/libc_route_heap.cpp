// Heap routing of the host build. The firmware's allocations (on kernel tasks, in interrupt
// handlers, on host threads that entered firmware context) come from the memory manager; the
// simulation's own threads use the C library's heap. A release goes by the address, so a block
// may be freed from either side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/memmgr.h"
#include "vesk_hal/memory.h"
#include "vesk_host_kernel.h"

extern "C" {
// With the linker's --wrap option a call to malloc lands in __wrap_malloc and a call to
// __real_malloc in the C library, so the wrappers below can reach the host heap without calling
// themselves.
void* __real_malloc(size_t size);
void __real_free(void* pointer);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
char* __real_strdup(const char* text);
char* __real_strndup(const char* text, size_t size);
}

namespace {

// The end is exclusive. Comparing the offset with the size, after address >= start has ruled out a
// wrapped subtraction, avoids computing start + size, which could overflow.
bool in_firmware_heap(const void* pointer) {
    const VeskHalMemoryRegion* region = vesk_hal_memory_get_region(VeskHalMemoryRegionIdHeap);
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    const auto start = reinterpret_cast<uintptr_t>(region->start);
    return address >= start && address - start < region->size_bytes;
}

// Memory manager blocks are 8-aligned; larger alignments keep the block's own address in the word
// in front of the aligned pointer.
constexpr size_t FIRMWARE_ALIGNMENT = 8;

// The alignment must be a power of two for the mask to work. With 8-byte pointers, a block at
// 0x1008 and alignment 32, the search starts at 0x1010, rounds up to 0x1020 and stores 0x1008 in
// the word at 0x1018. From an 8-aligned block the result lies at most alignment bytes in, so size
// + alignment bytes are enough for the word and the object.
void* firmware_aligned_alloc(size_t size, size_t alignment) {
    if (alignment <= FIRMWARE_ALIGNMENT) {
        return memmgr_malloc(size);
    }
    auto* block = static_cast<unsigned char*>(memmgr_malloc(size + alignment));
    const auto address = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
    auto* aligned = reinterpret_cast<unsigned char*>((address + alignment - 1) & ~(alignment - 1));
    reinterpret_cast<void**>(aligned)[-1] = block;
    return aligned;
}

// The alignment must be the one given at allocation: it alone decides whether the word in front of
// the pointer is read as the block's address.
void firmware_aligned_free(void* pointer, size_t alignment) {
    memmgr_free(alignment <= FIRMWARE_ALIGNMENT ? pointer : static_cast<void**>(pointer)[-1]);
}

void* route_new(size_t size, size_t alignment, bool nothrow) {
    // Every object has an address of its own, even an empty one.
    if (size == 0) {
        size = 1;
    }
    if (vesk_host_is_firmware_context()) {
        return firmware_aligned_alloc(size, alignment);
    }
    void* memory = nullptr;
    // malloc already aligns for std::max_align_t, so just larger alignments need posix_memalign.
    // Memory from either is released with plain free, which is why route_delete ignores the
    // alignment on the host side.
    if (alignment <= alignof(std::max_align_t)) {
        memory = __real_malloc(size);
    } else if (posix_memalign(&memory, alignment, size) != 0) {
        // After a failure the content of memory is not to be relied on, so it is cleared for the
        // check below.
        memory = nullptr;
    }
    if (!memory && !nothrow) {
        // Without exceptions there is no std::bad_alloc to throw.
        abort();
    }
    return memory;
}

void route_delete(void* pointer, size_t alignment) {
    // Deleting null must do nothing, and with a large alignment firmware_aligned_free would read
    // the word in front of it.
    if (!pointer) {
        return;
    }
    if (in_firmware_heap(pointer)) {
        firmware_aligned_free(pointer, alignment);
    } else {
        __real_free(pointer);
    }
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
    return vesk_host_is_firmware_context() ? memmgr_malloc(size) : __real_malloc(size);
}

void __wrap_free(void* pointer) {
    if (pointer && in_firmware_heap(pointer)) {
        memmgr_free(pointer);
    } else {
        __real_free(pointer);
    }
}

void* __wrap_calloc(size_t count, size_t size) {
    return vesk_host_is_firmware_context() ? memmgr_calloc(count, size)
                                           : __real_calloc(count, size);
}

// An existing block is resized by the heap that owns it, whichever thread asks, since neither heap
// can resize the other's blocks. A null pointer has no owner, so this acts as malloc and the
// calling context decides.
void* __wrap_realloc(void* pointer, size_t size) {
    if (pointer ? in_firmware_heap(pointer) : vesk_host_is_firmware_context()) {
        return memmgr_realloc(pointer, size);
    }
    return __real_realloc(pointer, size);
}

char* __wrap_strdup(const char* text) {
    return vesk_host_is_firmware_context() ? memmgr_strdup(text) : __real_strdup(text);
}

char* __wrap_strndup(const char* text, size_t size) {
    if (!vesk_host_is_firmware_context()) {
        return __real_strndup(text, size);
    }
    // strnlen looks at no more than size bytes, so text needs no terminator within them: "abcdef"
    // with size 4 gives length 4.
    const size_t length = strnlen(text, size);
    auto* copy = static_cast<char*>(memmgr_malloc(length + 1));
    memcpy(copy, text, length);
    return copy;
}

}  // extern "C"

// The forms without an alignment pass FIRMWARE_ALIGNMENT, which takes the plain path in both
// heaps. The matching deletes must pass the same value, or they would look for a stored block
// address that was never written.
void* operator new(size_t size) {
    return route_new(size, FIRMWARE_ALIGNMENT, false);
}
void* operator new[](size_t size) {
    return route_new(size, FIRMWARE_ALIGNMENT, false);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return route_new(size, FIRMWARE_ALIGNMENT, true);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return route_new(size, FIRMWARE_ALIGNMENT, true);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return route_new(size, static_cast<size_t>(alignment), false);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return route_new(size, static_cast<size_t>(alignment), false);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return route_new(size, static_cast<size_t>(alignment), true);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return route_new(size, static_cast<size_t>(alignment), true);
}

void operator delete(void* pointer) noexcept {
    route_delete(pointer, FIRMWARE_ALIGNMENT);
}
void operator delete[](void* pointer) noexcept {
    route_delete(pointer, FIRMWARE_ALIGNMENT);
}
// The size is ignored: the address finds the heap, and the heap's release function needs the
// pointer alone.
void operator delete(void* pointer, size_t) noexcept {
    route_delete(pointer, FIRMWARE_ALIGNMENT);
}
void operator delete[](void* pointer, size_t) noexcept {
    route_delete(pointer, FIRMWARE_ALIGNMENT);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    route_delete(pointer, FIRMWARE_ALIGNMENT);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    route_delete(pointer, FIRMWARE_ALIGNMENT);
}
// The compiler passes the type's alignment to both new and delete, so this value matches the one
// that shaped the block.
void operator delete(void* pointer, std::align_val_t alignment) noexcept {
    route_delete(pointer, static_cast<size_t>(alignment));
}
void operator delete[](void* pointer, std::align_val_t alignment) noexcept {
    route_delete(pointer, static_cast<size_t>(alignment));
}
void operator delete(void* pointer, size_t, std::align_val_t alignment) noexcept {
    route_delete(pointer, static_cast<size_t>(alignment));
}
void operator delete[](void* pointer, size_t, std::align_val_t alignment) noexcept {
    route_delete(pointer, static_cast<size_t>(alignment));
}
void operator delete(void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    route_delete(pointer, static_cast<size_t>(alignment));
}
void operator delete[](void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    route_delete(pointer, static_cast<size_t>(alignment));
}
