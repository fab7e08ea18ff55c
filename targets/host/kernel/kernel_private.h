// Shared between the parts of the host kernel layer only.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "FreeRTOS.h"
#include "task.h"
#include "vesk_cpu.h"
#include "vesk_cpu_host.h"
#include "vesk_host_kernel.h"

namespace vesk_kernel {

struct TaskHost;
struct WaitList;
struct QueueImpl;

// A thread waiting in the kernel; a task's lives in its TaskHost, other host threads get one each.
struct Waiter {
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    TaskHost* task = nullptr;  // null on a host thread that is not a task
    WaitList* list = nullptr;  // object waited on, if any
    Waiter* prev = nullptr;    // neighbours in list
    Waiter* next = nullptr;
    Waiter* timed_prev = nullptr;  // neighbours in the list of waits with a deadline
    Waiter* timed_next = nullptr;
    bool timed = false;
    uint64_t deadline = 0;  // absolute tick at which the wait times out
    // Event groups: what this waiter waits for and the bits that released it.
    uint32_t bits = 0;
    bool wait_all = false;
    bool clear_on_exit = false;
    bool released = false;
    uint32_t result = 0;
};

// Threads waiting on one side of an object, in arrival order.
struct WaitList {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    uint32_t count = 0;
};

enum class NotifyState : uint8_t { Idle, Waiting, Received };

struct TaskHost {
    Waiter waiter;      // every wait of this task
    StaticTask_t* tcb;  // the handle
    TaskFunction_t code;
    void* parameters;
    char name[configMAX_TASK_NAME_LEN];
    UBaseType_t number;         // creation order, from 1
    UBaseType_t base_priority;  // as set by the creator or vTaskPrioritySet
    UBaseType_t priority;       // base or inherited through a held mutex, whichever is higher
    StackType_t* stack;         // the configured buffer (not used for execution)
    uint32_t stack_depth;       // configured depth in words
    uint8_t* host_stack;        // the stack the thread runs on, painted
    size_t host_stack_bytes;
    bool dynamic;  // tcb and stack came from pvPortMalloc
    pthread_t thread;
    clockid_t cpu_clock;
    uint64_t final_cpu_ns;  // CPU time when the thread ended
    bool exited;            // the thread has left the kernel for good
    bool listed;            // in the task list
    bool deleted_self;      // deleted itself; listed as Deleted until the idle task reaps it
    bool suspended;
    bool blocked;
    bool runnable;       // not waiting in the kernel (ready or running)
    uint64_t ready_seq;  // when it became ready: the earliest runs first among equals
    size_t start_depth;  // host stack already in use when the task function was entered
    std::atomic<bool> delete_requested;
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    NotifyState notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    QueueImpl* held_mutexes;  // mutexes this task holds, for priority inheritance
    TaskHost* next;           // in the task list
    TaskHost* zombie_next;    // in the list of ended threads for the idle task
    // Run by the idle task under the core lock once it has reaped the task for good.
    void (*on_reaped)(void* ctx);
    void* on_reaped_ctx;
};

// Holds the core lock for a kernel call. A task that was deleted or suspended meanwhile stops
// here when it enters the kernel.
class Lock {
  public:
    Lock();
    ~Lock() { vesk_core_unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// The layer's own allocations go to the host heap.
using HostHeap = VeskHostHeapScope;

// The rest needs the core lock.
TaskHost* self();
TaskHost* task_of(TaskHandle_t handle);  // null handle: the caller (assert if not a task)
TaskHandle_t handle_of(const TaskHost* task);
uint64_t tick_now();

void list_append(WaitList& list, Waiter& w);
void list_remove(Waiter& w);
void wake_all(WaitList& list);  // signals every waiter; each re-checks its own condition
void wake_task(TaskHost* task);

using BlockPredicate = bool (*)(void* ctx);
using BlockChanged = void (*)(void* ctx);
// Blocks the caller until pred(ctx) holds (true) or ticks pass (false). ticks 0 polls once.
// changed(ctx), if given, runs after the caller joined list and after it left it.
bool block(WaitList* list, TickType_t ticks, BlockPredicate pred, void* ctx,
           BlockChanged changed = nullptr);
template <class F>
bool block_until(WaitList* list, TickType_t ticks, F&& f) {
    return block(
        list, ticks, [](void* c) { return (*static_cast<F*>(c))(); }, &f);
}

void recompute_priority(TaskHost* task);

TaskHost* tasks_head();
bool scheduler_started();

// Scheduling (scheduler.cpp). Every wait in the kernel goes through sched_wait and every wake
// through signal, so that in the single-core mode the woken task is queued for the CPU.
bool single_core();
void sched_configure();  // once, as the scheduler starts
void sched_request_cores(uint32_t cores);
void sched_begin();  // the scheduler has started: the CPU goes to the first task
TaskHost* sched_running();
void sched_wait(Waiter& w);     // in place of vesk_core_wait(&w.cv)
void signal(Waiter& w);         // in place of pthread_cond_signal(&w.cv)
void sched_ready(TaskHost* t);  // t may run again
void sched_changed();           // a priority or a suspension changed
void sched_rotate();            // the running task goes behind its equals (tick, yield)
void sched_leave(TaskHost* t);  // t ends

// Timer task hooks.
void timers_start_task();
bool timers_settled();
extern pthread_cond_t g_timers_settled;

}  // namespace vesk_kernel
