/*
 * Gives the kernel's idle and timer tasks their memory, with a separate control block and stack
 * from the pool for each request.
 */
#include "core/sys_task_alloc.h"

#include <FreeRTOS.h>

#include "core/memmgr.h"

namespace {

void sys_task_alloc(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(SYS_TASK_STACK_SIZE_BYTES));
    *stack_words = SYS_TASK_STACK_SIZE_BYTES / sizeof(StackType_t);
}

}  // namespace

void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    sys_task_alloc(tcb, stack, stack_words);
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                    uint32_t* stack_words) {
    sys_task_alloc(tcb, stack, stack_words);
}
