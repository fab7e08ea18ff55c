#include "core/sys_task_alloc.h"

#include <atomic>

#include "core/memmgr.h"

namespace {

// A statically created task's handle is its control block.
std::atomic<StaticTask_t*> idle_task_tcb;

void sys_task_alloc(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words) {
    *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
    *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(SYS_TASK_STACK_SIZE_BYTES));
    *stack_words = SYS_TASK_STACK_SIZE_BYTES / sizeof(StackType_t);
}

}  // namespace

void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                   uint32_t* stack_words) {
    sys_task_alloc(tcb, stack, stack_words);
    idle_task_tcb.store(*tcb);
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                    uint32_t* stack_words) {
    sys_task_alloc(tcb, stack, stack_words);
}

bool sys_task_alloc_is_idle_task(TaskHandle_t task) {
    return task != nullptr && reinterpret_cast<StaticTask_t*>(task) == idle_task_tcb.load();
}
