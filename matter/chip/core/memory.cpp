/*
 * Passes the stack's heap calls straight to malloc, calloc and free.
 */
#include "chip/core/memory.h"

#include <atomic>
#include <cstdlib>

namespace chip::Platform {

namespace {
std::atomic<bool> gInitialized{false};
}

CHIP_ERROR MemoryInit(void* buf, size_t bufSize) {
    // A caller offering its own arena gets an error here instead of having the buffer silently
    // ignored.
    VerifyOrReturnError(buf == nullptr && bufSize == 0, CHIP_ERROR_INVALID_ARGUMENT);
    gInitialized.store(true);
    return CHIP_NO_ERROR;
}

void MemoryShutdown() {
    gInitialized.store(false);
}

void* MemoryAlloc(size_t size) {
    return malloc(size);
}

void* MemoryCalloc(size_t count, size_t size) {
    return calloc(count, size);
}

void MemoryFree(void* p) {
    free(p);
}

}  // namespace chip::Platform
