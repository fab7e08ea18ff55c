// The stack's heap, as the platform provides it (the firmware's memory manager on the chip).
// Any thread.
#pragma once
#include <cstddef>

#include "chip/core/error.h"

namespace chip::Platform {

// Once before the stack starts; again is harmless. No arena of its own: buf must be null.
CHIP_ERROR MemoryInit(void* buf = nullptr, size_t bufSize = 0);
void MemoryShutdown();
// Null when the heap is exhausted.
void* MemoryAlloc(size_t size);
void* MemoryCalloc(size_t count, size_t size);
void MemoryFree(void* p);

}  // namespace chip::Platform
