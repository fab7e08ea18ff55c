#pragma once

#include <cstdint>

// The kernel's idle and timer tasks get their control block and stack from the pool allocator
// (vApplicationGetIdleTaskMemory and vApplicationGetTimerTaskMemory, declared by the kernel).

/** Stack of the kernel's idle and timer tasks, in bytes. */
constexpr uint32_t SYS_TASK_STACK_SIZE_BYTES = 2048;
