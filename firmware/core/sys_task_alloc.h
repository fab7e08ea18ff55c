#pragma once

#include <FreeRTOS.h>
#include <task.h>

/** Stack of the kernel's idle and timer tasks, in bytes. */
constexpr uint32_t SYS_TASK_STACK_SIZE_BYTES = 2048;

/** True if task is the kernel's idle task (whose memory is handed out here). Any context. */
bool sys_task_alloc_is_idle_task(TaskHandle_t task);
