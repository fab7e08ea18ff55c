// What the firmware provides to the kernel on a real application, reduced to what tests need.
#include <stdio.h>
#include <stdlib.h>

#include "FreeRTOS.h"
#include "task.h"
#include "vesk_cpu.h"

namespace {
StaticTask_t g_idle_tcb;
StackType_t g_idle_stack[512];
StaticTask_t g_timer_tcb;
StackType_t g_timer_stack[512];
}  // namespace

extern "C" {

void* pvPortMalloc(size_t size) {
    return malloc(size);
}

void vPortFree(void* pointer) {
    free(pointer);
}

void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* depth) {
    *tcb = &g_idle_tcb;
    *stack = g_idle_stack;
    *depth = sizeof g_idle_stack / sizeof g_idle_stack[0];
}

void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* depth) {
    *tcb = &g_timer_tcb;
    *stack = g_timer_stack;
    *depth = sizeof g_timer_stack / sizeof g_timer_stack[0];
}

void vAssertCalled(const char* file, int line) {
    fprintf(stderr, "FreeRTOS Assert at %s:%d\n", file, line);
    vesk_cpu_halt();
}

}  // extern "C"
