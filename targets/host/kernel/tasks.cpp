// Tasks on POSIX threads: creation, deletion, suspension, delays, notifications, thread-local
// pointers, the tick, scheduler start and suspension, critical sections and the system snapshot.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "kernel_private.h"
#include "timers.h"

namespace vesk_kernel {
namespace {

// Runs each kernel task on its own host thread and keeps its state in a TaskHost, which the
// caller's StaticTask_t points to. The core lock guards the task list, the timed waits and the
// list of ended tasks. Waits in the kernel go through block, which sleeps on the thread's Waiter
// until its predicate holds or the tick reaches its deadline; tick_to moves the tick and signals
// those deadlines. A deleted task ends its own thread in exit_thread, and the idle task then joins
// it and frees its memory. Tasks created before vTaskStartScheduler wait in task_main until it
// sets g_started.
constexpr uint32_t kTcbMagic = 0x7A5C0B01u;
// Room for x86-64 frames, the C library and sanitizer overhead above the configured depth. The C
// library also carves the thread's static TLS out of a caller-provided stack, and under
// ThreadSanitizer that alone is close to 1 MiB.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kHostStackExtraBytes = 2048u * 1024u;
#else
constexpr size_t kHostStackExtraBytes = 512u * 1024u;
#endif
// Fills a host stack before use; bytes that still hold it at the low end count as untouched.
constexpr uint8_t kStackPaint = 0xA5;

// What the handle points at: the start of the caller's StaticTask_t.
struct TcbImpl {
    // Null, with the magic zeroed, once the handle is stale.
    TaskHost* host;
    uint32_t magic;
};
static_assert(sizeof(TcbImpl) <= sizeof(StaticTask_t), "StaticTask_t too small");

// Null on threads that are not tasks, and again once a task has begun to end in exit_thread.
thread_local TaskHost* t_self;
thread_local Waiter t_host_waiter;  // waits of host threads that are not tasks
thread_local bool t_firmware;
// While above 0, vesk_host_is_firmware_context answers false, even on a task's thread.
thread_local uint32_t t_host_heap;
thread_local uint32_t t_critical_nesting;
thread_local uint32_t t_scheduler_suspended;

std::atomic<bool> g_started{false};
// Kept in 64 bits: the API's tick count is the low half and its overflow count the high half.
// Atomic, so it can be read without the core lock.
std::atomic<uint64_t> g_tick{0};
std::atomic<UBaseType_t> g_task_count{0};

// Under the core lock.
TaskHost* g_tasks_head;
TaskHost* g_tasks_tail;
// Ended tasks, linked through zombie_next, whose threads the idle task has yet to join.
TaskHost* g_zombies;
UBaseType_t g_next_number = 1;
// Waits with a deadline, in no order; tick_to walks the whole list.
Waiter* g_timed_head;
TaskHost* g_idle;
bool g_manual_tick;
// In automatic mode the tick is this value plus the milliseconds passed since g_auto_base_ns.
uint64_t g_auto_base_tick;
uint64_t g_auto_base_ns;

uint64_t thread_cpu_ns(clockid_t clock) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Reads another thread's live stack: neither a race nor an overflow in the sanitizers' sense.
__attribute__((no_sanitize_address, no_sanitize_thread)) size_t untouched_bytes(const uint8_t* base,
                                                                                size_t size) {
    // The multiplication repeats the paint byte in all eight bytes of the word.
    constexpr uint64_t kPaintWord = 0x0101010101010101u * kStackPaint;
    // The stack is page-aligned, so whole words come first.
    const volatile uint64_t* words = reinterpret_cast<const volatile uint64_t*>(base);
    size_t n = 0;
    // The stack grows down, so the paint survives at the low end and the first changed word marks
    // the deepest use.
    while (n + sizeof(uint64_t) <= size && words[n / sizeof(uint64_t)] == kPaintWord) {
        n += sizeof(uint64_t);
    }
    const volatile uint8_t* p = base;
    // Finds the exact byte inside that word: if use reached down to offset 4099, the word loop
    // stops at 4096 and this one adds 3.
    while (n < size && p[n] == kStackPaint) {
        ++n;
    }
    return n;
}

// Paints the calling thread's stack again from base up to just below this function's frame, so
// that what ran before the task (the C library's and the sanitizers' thread start) does not count
// as the task's use. Returns the top of the painted part.
__attribute__((noinline, no_sanitize_address, no_sanitize_thread)) uint8_t* repaint_below_here(
    uint8_t* base) {
    constexpr uint64_t kPaintWord = 0x0101010101010101u * kStackPaint;
    // Room for this frame and the red zone below the stack pointer.
    constexpr size_t kMargin = 512;
    auto* top = static_cast<uint8_t*>(__builtin_frame_address(0)) - kMargin;
    // Rounded down to a whole word, so that the loop below ends exactly at top and does not write
    // past it.
    top -= reinterpret_cast<uintptr_t>(top) % sizeof(uint64_t);
    volatile uint64_t* word = reinterpret_cast<volatile uint64_t*>(base);
    for (; reinterpret_cast<uint8_t*>(const_cast<uint64_t*>(word)) < top; ++word) {
        *word = kPaintWord;
    }
    return top;
}

// The deepest the task itself has reached into its host stack.
size_t stack_used_bytes(const TaskHost* t) {
    // Example: of 600000 bytes 590000 still hold paint, so 10000 were touched; with a start_depth
    // of 9000 the task itself used 1000. Before the task function is entered, start_depth is the
    // whole stack and the result is 0.
    const size_t touched =
        t->host_stack_bytes - untouched_bytes(t->host_stack, t->host_stack_bytes);
    return touched > t->start_depth ? touched - t->start_depth : 0;
}

// What the chip's high-water mark would show: the configured size less that use, 0 once the use
// reached or passed it (an overflow on the chip).
configSTACK_DEPTH_TYPE stack_free_words(const TaskHost* t) {
    // Example with 4-byte stack words: a depth of 256 is 1024 bytes, and 1000 bytes used leave 24
    // bytes, or 6 words.
    const size_t configured = t->stack_depth * sizeof(StackType_t);
    const size_t used = stack_used_bytes(t);
    return static_cast<configSTACK_DEPTH_TYPE>(
        used < configured ? (configured - used) / sizeof(StackType_t) : 0);
}

// Under the core lock; keeps the list in creation order.
void tasks_append(TaskHost* t) {
    t->next = nullptr;
    if (g_tasks_tail) {
        g_tasks_tail->next = t;
    } else {
        g_tasks_head = t;
    }
    g_tasks_tail = t;
    t->listed = true;
    g_task_count.fetch_add(1);
}

// Does nothing for a task that is no longer listed. That happens when one task deletes another:
// vTaskDelete removes it at once, and the idle task calls this again when it collects the thread.
void tasks_remove(TaskHost* t) {
    if (!t->listed) {
        return;
    }
    TaskHost* prev = nullptr;
    for (TaskHost* p = g_tasks_head; p; prev = p, p = p->next) {
        if (p == t) {
            (prev ? prev->next : g_tasks_head) = p->next;
            if (g_tasks_tail == p) {
                g_tasks_tail = prev;
            }
            break;
        }
    }
    t->listed = false;
    g_task_count.fetch_sub(1);
}

void timed_add(Waiter& w) {
    w.timed = true;
    w.timed_prev = nullptr;
    w.timed_next = g_timed_head;
    if (g_timed_head) {
        g_timed_head->timed_prev = &w;
    }
    g_timed_head = &w;
}

// May be called for a waiter without a deadline or one already unlinked, so block can call it on
// each way out.
void timed_remove(Waiter& w) {
    if (!w.timed) {
        return;
    }
    (w.timed_prev ? w.timed_prev->timed_next : g_timed_head) = w.timed_next;
    if (w.timed_next) {
        w.timed_next->timed_prev = w.timed_prev;
    }
    w.timed = false;
}

// Ends the calling task's thread; under the core lock at any depth.
[[noreturn]] void exit_thread() {
    TaskHost* t = t_self;
    // Read while the thread still runs, because fill_status reports this figure once exited is
    // set.
    t->final_cpu_ns = thread_cpu_ns(t->cpu_clock);
    t->exited = true;
    t->blocked = false;
    t->zombie_next = g_zombies;
    g_zombies = t;
    // Passes the token on if this task holds it; otherwise no other task could run in the
    // single-core mode.
    sched_leave(t);
    // Before the scheduler starts there is no idle task to tell; the entry stays in g_zombies
    // until its first check.
    if (g_idle) {
        signal(g_idle->waiter);
    }
    // Cleared before the lock is given back, so that the switch point there sees a thread that is
    // no task and does not wait for the token.
    t_self = nullptr;
    t_critical_nesting = 0;
    t_scheduler_suspended = 0;
    // Drops all levels at once, since a task can end from inside nested holds.
    vesk_core_unlock_all();
    pthread_exit(nullptr);
}

// A task suspended by another one parks when it next enters the kernel.
void park_if_suspended(TaskHost* t) {
    // The waiter can be signalled for other reasons than a resume, so the flag is tested again
    // after each wake. A delete request ends the wait too, and this function then does not return.
    while (t->suspended && !t->delete_requested.load()) {
        sched_wait(t->waiter);
    }
    if (t->delete_requested.load()) {
        exit_thread();
    }
}

void* task_main(void* arg) {
    TaskHost* t = static_cast<TaskHost*>(arg);
    t_self = t;
    vesk_core_lock();
    // Here tasks created early wait for the start; one deleted before that ends without entering
    // its function.
    while (!g_started.load() && !t->delete_requested.load()) {
        sched_wait(t->waiter);
    }
    if (t->delete_requested.load()) {
        exit_thread();
    }
    park_if_suspended(t);
    // The C library's thread block and TLS sit at the top of the host stack: not the task's use.
    t->start_depth = static_cast<size_t>(t->host_stack + t->host_stack_bytes -
                                         repaint_below_here(t->host_stack));
    // In the single-core mode a task released by the start reaches a switch point here and waits
    // for the token before its own code runs.
    vesk_core_unlock();
    t->code(t->parameters);
    // A task function must never return (there is nothing to return to on the target).
    vAssertCalled(__FILE__, __LINE__);
    return nullptr;
}

// The result may be used only by the caller of a task that never ends (idle, timers).
TaskHost* create_task(TaskFunction_t code, const char* name, uint32_t depth, void* parameters,
                      UBaseType_t priority, StackType_t* stack, StaticTask_t* tcb, bool dynamic) {
    configASSERT(code != nullptr && stack != nullptr && tcb != nullptr && depth > 0);
    configASSERT(vesk_cpu_get_ipsr() == 0);
    // A priority beyond the range is lowered to the highest one instead of being refused.
    if (priority >= configMAX_PRIORITIES) {
        priority = configMAX_PRIORITIES - 1;
    }
    HostHeap heap;
    TaskHost* t = new TaskHost{};
    // Lets signal find the task behind a waiter and mark it ready.
    t->waiter.task = t;
    t->tcb = tcb;
    t->code = code;
    t->parameters = parameters;
    // A longer name is cut to fit and always terminated; null becomes an empty name.
    snprintf(t->name, sizeof t->name, "%s", name ? name : "");
    t->base_priority = priority;
    t->priority = priority;
    t->stack = stack;
    t->stack_depth = depth;
    t->dynamic = dynamic;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, as aligned_alloc needs a multiple of the alignment. With 4096-byte
    // pages, 1024 bytes for the task plus 512 KiB extra is 525312, which becomes 129 pages or
    // 528384 bytes.
    t->host_stack_bytes =
        (depth * sizeof(StackType_t) + kHostStackExtraBytes + page - 1) / page * page;
    t->host_stack = static_cast<uint8_t*>(aligned_alloc(page, t->host_stack_bytes));
    configASSERT(t->host_stack != nullptr);
    memset(t->host_stack, kStackPaint, t->host_stack_bytes);
    // Nothing counts as used until the task function is entered.
    t->start_depth = t->host_stack_bytes;
    // Makes the caller's memory a valid handle before the thread exists.
    auto* impl = new (tcb) TcbImpl{t, kTcbMagic};
    (void)impl;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, t->host_stack, t->host_stack_bytes);
    // Held until the return: the new thread first takes this lock in task_main, so it cannot run
    // on before it is numbered and listed and its CPU clock is known.
    Lock lock;
    t->number = g_next_number++;
    tasks_append(t);
    // If the new task outranks the token holder, this only marks a switch, which happens at the
    // holder's next switch point.
    sched_ready(t);
    const int rc = pthread_create(&t->thread, &attr, task_main, t);
    pthread_attr_destroy(&attr);
    configASSERT(rc == 0);
    pthread_getcpuclockid(t->thread, &t->cpu_clock);
    return t;
}

void reap(TaskHost* t) {
    // The thread still runs on host_stack until it has ended, so nothing may be freed before the
    // join.
    pthread_join(t->thread, nullptr);
    // Memory of a statically created task belongs to its creator and is left alone.
    if (t->dynamic) {
        vPortFree(t->stack);
        vPortFree(t->tcb);
    }
    HostHeap heap;
    free(t->host_stack);
    delete t;
}

void idle_main(void*) {
    for (;;) {
        TaskHost* z;
        void (*on_reaped)(void*);
        void* on_reaped_ctx;
        {
            Lock lock;
            // exit_thread signals this waiter after it has queued a task. Several may be queued by
            // then; the loop takes one per round and does not sleep while more are left.
            block_until(nullptr, portMAX_DELAY, [] { return g_zombies != nullptr; });
            z = g_zombies;
            g_zombies = z->zombie_next;
            tasks_remove(z);
            // When another task did the delete, vTaskDelete has already cleared the control block,
            // and its owner may have reused that memory since, so it is not touched here.
            if (z->deleted_self) {
                // Its control block stayed valid while listed; from here on the handle is stale.
                auto* impl = reinterpret_cast<TcbImpl*>(z->tcb);
                impl->magic = 0;
                impl->host = nullptr;
            }
            // Copied because reap deletes the TaskHost before the callback runs.
            on_reaped = z->on_reaped;
            on_reaped_ctx = z->on_reaped_ctx;
        }
        reap(z);
        if (on_reaped) {
            Lock lock;
            on_reaped(on_reaped_ctx);
        }
    }
}

// By hand, each tick step waits for the timer task so that callbacks run in tick order.
void settle_timers() {
    const TaskHandle_t timer_task = xTimerGetTimerDaemonTaskHandle();
    // The timer task must not wait for itself, and nested holds are left out because the wait has
    // to let other threads have the lock.
    if (timer_task != nullptr && timer_task != handle_of(t_self) && vesk_core_lock_depth() == 1) {
        while (!timers_settled()) {
            vesk_core_wait(&g_timers_settled);
        }
    }
}

// Moves the tick to target, waking each timed wait on the way; under the core lock.
void tick_to(uint64_t target) {
    for (;;) {
        // Read again in each round, since settle_timers can let other threads run and move things
        // meanwhile.
        uint64_t now = g_tick.load();
        if (now >= target) {
            return;
        }
        // Goes from deadline to deadline instead of tick by tick: from 10 to 20 with deadlines at
        // 13 and 17, the tick takes the values 13, 17 and 20. Each waiter thus gets its signal at
        // its own tick.
        uint64_t next = target;
        for (Waiter* w = g_timed_head; w; w = w->timed_next) {
            if (w->deadline > now && w->deadline < next) {
                next = w->deadline;
            }
        }
        g_tick.store(next);
        sched_rotate();
        // Signalling does not unlink anything; each waiter leaves the list itself in block, so the
        // walk stays valid. A waiter that has not run since an earlier signal merely gets another.
        for (Waiter* w = g_timed_head; w; w = w->timed_next) {
            if (w->deadline <= next) {
                signal(*w);
            }
        }
        if (g_manual_tick) {
            settle_timers();
        }
    }
}

void systick_handler() {
    if (g_manual_tick) {
        return;
    }
    // Measured from the base and not counted per call, so late or missed calls are made up: with a
    // base tick of 100 and 5700000 ns passed, the target is 105.
    const uint64_t elapsed_ms = (vesk_cpu_monotonic_ns() - g_auto_base_ns) / 1000000u;
    tick_to(g_auto_base_tick + elapsed_ms);
}

void* background_scheduler(void*) {
    vTaskStartScheduler();
    return nullptr;
}

// Lives on the stack of vesk_host_run_as_task, which may not return before reaped is set. Both
// sides touch reaped under the core lock.
struct RunAsTask {
    void (*fn)(void*);
    void* ctx;
    bool reaped;
    pthread_cond_t cv;
};

void run_as_task_reaped(void* arg) {
    auto* run = static_cast<RunAsTask*>(arg);
    run->reaped = true;
    pthread_cond_broadcast(&run->cv);
}

void run_as_task_entry(void* arg) {
    auto* run = static_cast<RunAsTask*>(arg);
    run->fn(run->ctx);
    Lock lock;
    // The memory is the caller's: it is given back only once the kernel is done with the task.
    t_self->on_reaped = run_as_task_reaped;
    t_self->on_reaped_ctx = run;
    vTaskDelete(nullptr);
}

}  // namespace

// Taking the lock is where a running task notices that another one has suspended or deleted it, so
// this constructor may sleep or end the thread. That happens only on the outermost hold: deeper
// in, the caller is in the middle of a protected change.
Lock::Lock() {
    vesk_core_lock();
    TaskHost* t = t_self;
    if (t != nullptr && vesk_core_lock_depth() == 1) {
        park_if_suspended(t);
    }
}

TaskHost* self() {
    return t_self;
}

// Null means the calling task, which host threads and handlers do not have. The result is valid
// only while the core lock is held, unless it is the caller's own.
TaskHost* task_of(TaskHandle_t handle) {
    if (handle == nullptr) {
        configASSERT(t_self != nullptr);
        return t_self;
    }
    auto* impl = reinterpret_cast<TcbImpl*>(handle);
    configASSERT(impl->magic == kTcbMagic && impl->host != nullptr);
    return impl->host;
}

TaskHandle_t handle_of(const TaskHost* task) {
    return task ? reinterpret_cast<TaskHandle_t>(task->tcb) : nullptr;
}

uint64_t tick_now() {
    return g_tick.load();
}

bool scheduler_started() {
    return g_started.load();
}

TaskHost* tasks_head() {
    return g_tasks_head;
}

static uint32_t ns_to_cycles32(uint64_t ns) {
    // Counts 180 cycles per microsecond, so 1500 ns give 180 + 90 = 270. Splitting off the
    // microseconds keeps the product from overflowing for large times; the result wraps at 32
    // bits.
    return static_cast<uint32_t>((ns / 1000u) * 180u + (ns % 1000u) * 180u / 1000u);
}

void list_append(WaitList& list, Waiter& w) {
    w.list = &list;
    w.next = nullptr;
    w.prev = list.tail;
    (list.tail ? list.tail->next : list.head) = &w;
    list.tail = &w;
    ++list.count;
}

// Harmless for a waiter in no list, which is what a wait without a list or an earlier unlink by
// vTaskDelete leaves.
void list_remove(Waiter& w) {
    WaitList* list = w.list;
    if (list == nullptr) {
        return;
    }
    (w.prev ? w.prev->next : list->head) = w.next;
    (w.next ? w.next->prev : list->tail) = w.prev;
    w.prev = w.next = nullptr;
    w.list = nullptr;
    --list->count;
}

// Only signals: each waiter stays linked until it has run, tested its own predicate and left the
// list in block. Those whose predicate no longer holds sleep on.
void wake_all(WaitList& list) {
    for (Waiter* w = list.head; w; w = w->next) {
        signal(*w);
    }
}

void wake_task(TaskHost* task) {
    signal(task->waiter);
}

// Returns true once pred holds and false on time-out. The caller holds the core lock, under which
// pred and changed are called, so what pred saw is still true on return. changed runs after the
// waiter has joined the list and again after it has left.
bool block(WaitList* list, TickType_t ticks, BlockPredicate pred, void* ctx, BlockChanged changed) {
    // Tested before the checks below, so a call that need not wait is also allowed in a handler or
    // under nested holds.
    if (pred(ctx)) {
        return true;
    }
    if (ticks == 0) {
        return false;
    }
    // Blocking inside a critical section, with the scheduler suspended or in a handler is a fault.
    configASSERT(vesk_core_lock_depth() == 1 && vesk_cpu_get_ipsr() == 0);
    TaskHost* t = t_self;
    Waiter& w = t ? t->waiter : t_host_waiter;
    if (list) {
        list_append(*list, w);
        if (changed) {
            changed(ctx);
        }
    }
    if (ticks != portMAX_DELAY) {
        // A 64-bit sum, so the deadline does not suffer from the wrap of the 32-bit tick count.
        w.deadline = g_tick.load() + ticks;
        timed_add(w);
    }
    if (t) {
        t->blocked = true;
    }
    bool satisfied = false;
    for (;;) {
        sched_wait(w);
        if (t && t->delete_requested.load()) {
            // vTaskDelete has unlinked the waiter already.
            exit_thread();
        }
        // A suspended task takes neither a result nor a time-out; it looks at both again when
        // vTaskResume signals it.
        if (t && t->suspended) {
            continue;
        }
        // Comes before the deadline test, so an event that arrives together with the time-out
        // still counts.
        if (pred(ctx)) {
            satisfied = true;
            break;
        }
        // Without a deadline the field may hold a value from an earlier wait, hence the test of
        // timed.
        if (w.timed && g_tick.load() >= w.deadline) {
            break;
        }
    }
    if (t) {
        t->blocked = false;
    }
    timed_remove(w);
    if (list) {
        list_remove(w);
        if (changed) {
            changed(ctx);
        }
    }
    return satisfied;
}

}  // namespace vesk_kernel

using namespace vesk_kernel;

extern "C" {

// --- host control -------------------------------------------------------------------------

bool vesk_host_is_firmware_context(void) {
    // The host-heap count wins over the rest; otherwise tasks, handlers and threads that declared
    // themselves firmware qualify.
    return t_host_heap == 0 && (t_firmware || t_self != nullptr || vesk_cpu_get_ipsr() != 0);
}

void vesk_host_enter_firmware_context(void) {
    t_firmware = true;
}

void vesk_host_heap_enter(void) {
    ++t_host_heap;
}

void vesk_host_heap_exit(void) {
    --t_host_heap;
}

void vesk_host_tick_set_manual(bool manual) {
    Lock lock;
    // On the way back to automatic mode the base is set anew, so the tick goes on from its present
    // value and does not jump by the time spent in manual mode.
    if (!manual && g_manual_tick) {
        g_auto_base_tick = g_tick.load();
        g_auto_base_ns = vesk_cpu_monotonic_ns();
    }
    g_manual_tick = manual;
}

void vesk_host_tick_advance(uint32_t ticks) {
    configASSERT(vesk_core_lock_depth() == 0);
    Lock lock;
    configASSERT(g_manual_tick);
    // Lets the timer task finish what is outstanding at the present tick before time moves.
    settle_timers();
    tick_to(g_tick.load() + ticks);
}

uint64_t vesk_host_tick_count64(void) {
    return g_tick.load();
}

void vesk_host_kernel_set_cores(uint32_t cores) {
    Lock lock;
    sched_request_cores(cores);
}

// Returns 1 in the single-core mode and 0 in the parallel one.
uint32_t vesk_host_kernel_cores(void) {
    return single_core() ? 1u : 0u;
}

void vesk_host_kernel_start_background(void) {
    // Callers from several threads take turns here; the later ones find the scheduler started and
    // create no second one.
    static pthread_mutex_t once = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&once);
    if (!g_started.load()) {
        pthread_t thread;
        configASSERT(pthread_create(&thread, nullptr, background_scheduler, nullptr) == 0);
        pthread_detach(thread);
        // g_started is set by the new thread, so returning earlier would let the caller go on
        // without a running scheduler.
        while (!g_started.load()) {
            usleep(100);
        }
    }
    pthread_mutex_unlock(&once);
}

void vesk_host_run_as_task(void (*fn)(void*), void* ctx, uint32_t stack_bytes) {
    configASSERT(t_self == nullptr && vesk_core_lock_depth() == 0);
    vesk_host_kernel_start_background();
    StaticTask_t* tcb;
    StackType_t* stack;
    // Rounded down to whole stack words, but at least 1, because create_task refuses a depth of 0.
    const uint32_t depth =
        stack_bytes / sizeof(StackType_t) > 0 ? stack_bytes / sizeof(StackType_t) : 1;
    {
        HostHeap heap;
        tcb = new StaticTask_t{};
        stack = new StackType_t[depth]{};
    }
    RunAsTask run{fn, ctx, false, PTHREAD_COND_INITIALIZER};
    xTaskCreateStatic(run_as_task_entry, "HostTest", depth, &run, 16, stack, tcb);
    vesk_core_lock();
    // Waits for the idle task's callback and not merely for fn to return: only then has the thread
    // been joined, so that stack, tcb and run are no longer in use.
    while (!run.reaped) {
        vesk_core_wait(&run.cv);
    }
    vesk_core_unlock();
    HostHeap heap;
    delete[] stack;
    delete tcb;
}

uint32_t vesk_host_task_stack_bytes(void* task) {
    Lock lock;
    return task ? static_cast<uint32_t>(task_of(static_cast<TaskHandle_t>(task))->host_stack_bytes)
                : 0;
}

uint32_t vesk_host_task_stack_used_bytes(void* task) {
    Lock lock;
    // Null gives 0 here and does not mean the calling task as in task_of.
    if (task == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(stack_used_bytes(task_of(static_cast<TaskHandle_t>(task))));
}

// --- port ---------------------------------------------------------------------------------

void vPortEnterCritical(void) {
    vesk_cpu_set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    // Sections nest per thread: after two enters the first exit leaves BASEPRI raised and only the
    // second sets it to 0.
    if (++t_critical_nesting == 1) {
        // Handlers use the FromISR form.
        configASSERT(vesk_cpu_get_ipsr() == 0);
    }
}

void vPortExitCritical(void) {
    configASSERT(t_critical_nesting > 0);
    if (--t_critical_nesting == 0) {
        vesk_cpu_set_basepri(0);
    }
}

// Keeps no count; nesting works because each caller hands the returned value back to
// vPortSetBASEPRI.
uint32_t ulPortRaiseBASEPRI(void) {
    const uint32_t previous = vesk_cpu_get_basepri();
    vesk_cpu_set_basepri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    return previous;
}

void vPortSetBASEPRI(uint32_t value) {
    vesk_cpu_set_basepri(value);
}

void vPortYield(void) {
    if (!single_core() || t_self == nullptr) {
        sched_yield();
        return;
    }
    Lock lock;
    // Only marks the switch. It takes place when the last hold of the core lock is given back, so
    // a yield under an outer hold is put off until that one ends.
    sched_rotate();
}

// --- tasks --------------------------------------------------------------------------------

TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth,
                               void* parameters, UBaseType_t priority, StackType_t* stack,
                               StaticTask_t* tcb) {
    // Not through the TaskHost: the task may have run and ended already.
    create_task(code, name, stack_depth, parameters, priority, stack, tcb, false);
    return reinterpret_cast<TaskHandle_t>(tcb);
}

BaseType_t xTaskCreate(TaskFunction_t code, const char* name, configSTACK_DEPTH_TYPE stack_depth,
                       void* parameters, UBaseType_t priority, TaskHandle_t* created) {
    auto* stack = static_cast<StackType_t*>(pvPortMalloc(stack_depth * sizeof(StackType_t)));
    auto* tcb = static_cast<StaticTask_t*>(pvPortMalloc(sizeof(StaticTask_t)));
    // Either allocation can fail alone, so both pointers are handed back.
    if (stack == nullptr || tcb == nullptr) {
        vPortFree(stack);
        vPortFree(tcb);
        return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;
    }
    create_task(code, name, stack_depth, parameters, priority, stack, tcb, true);
    if (created) {
        *created = reinterpret_cast<TaskHandle_t>(tcb);
    }
    return pdPASS;
}

void vTaskDelete(TaskHandle_t task) {
    Lock lock;
    TaskHost* t = task_of(task);
    configASSERT(!t->deleted_self);
    // Set before anything else, as it is what makes the victim end itself: in block, in
    // park_if_suspended or when it next takes the lock. A victim busy in its own code runs on
    // until then.
    t->delete_requested.store(true);
    if (t == t_self) {
        // Listed as Deleted, its handle still valid, until the idle task has joined the thread.
        t->deleted_self = true;
        exit_thread();
    }
    // From here on the handle is stale and the task is no longer counted, though its thread may
    // still have to wake and end.
    auto* impl = reinterpret_cast<TcbImpl*>(t->tcb);
    impl->magic = 0;
    impl->host = nullptr;
    tasks_remove(t);
    // Unlinked here, so that the victim touches no object when it wakes (its memory may go first).
    const bool was_waiting = t->waiter.list != nullptr;
    list_remove(t->waiter);
    timed_remove(t->waiter);
    // The victim may have been waiting for a mutex, so the holders' priorities are worked out
    // again without it.
    if (was_waiting) {
        for (TaskHost* holder = g_tasks_head; holder; holder = holder->next) {
            if (holder->held_mutexes) {
                recompute_priority(holder);
            }
        }
    }
    // The victim needs no token to end, so it is woken directly and not marked ready.
    pthread_cond_signal(&t->waiter.cv);
    sched_changed();
}

void vTaskDelay(TickType_t ticks) {
    if (ticks == 0) {
        vPortYield();
        return;
    }
    Lock lock;
    configASSERT(t_scheduler_suspended == 0);
    // The predicate never holds, so only the deadline ends the wait and a stray signal does not
    // shorten it.
    block_until(nullptr, ticks, [] { return false; });
}

BaseType_t xTaskDelayUntil(TickType_t* previous_wake, TickType_t increment) {
    configASSERT(previous_wake != nullptr && increment > 0);
    Lock lock;
    const TickType_t now = static_cast<TickType_t>(g_tick.load());
    // Example: previous wake 100 and increment 50 give 150. At tick 120 the task waits 30 ticks;
    // at 160 the distance of 60 is not less than 50, so it returns pdFALSE at once. In both cases
    // 150 is stored, which keeps the period free of drift.
    const TickType_t wake = *previous_wake + increment;
    // Unsigned distances absorb the wrap of the 32-bit count.
    const bool late = static_cast<TickType_t>(now - *previous_wake) >= increment;
    *previous_wake = wake;
    if (late) {
        return pdFALSE;
    }
    block_until(nullptr, static_cast<TickType_t>(wake - now), [] { return false; });
    return pdTRUE;
}

void vTaskSuspend(TaskHandle_t task) {
    Lock lock;
    TaskHost* t = task_of(task);
    // A flag, not a count: one vTaskResume undoes any number of suspends. Another task stops when
    // it next enters the kernel, and one that is blocked stays so.
    t->suspended = true;
    sched_changed();
    if (t == t_self) {
        configASSERT(vesk_core_lock_depth() == 1);
        // Returns only after another thread has resumed the task.
        park_if_suspended(t);
    }
}

void vTaskResume(TaskHandle_t task) {
    Lock lock;
    TaskHost* t = task_of(task);
    if (t->suspended) {
        t->suspended = false;
        // If the task was inside block when suspended, it now tests its predicate and deadline
        // again.
        signal(t->waiter);
    }
}

BaseType_t xTaskResumeFromISR(TaskHandle_t task) {
    vTaskResume(task);
    return pdTRUE;
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t task) {
    Lock lock;
    return task_of(task)->priority;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t task) {
    return uxTaskPriorityGet(task);
}

void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority) {
    Lock lock;
    TaskHost* t = task_of(task);
    // Sets the base only; recompute_priority works out the priority the task runs at.
    t->base_priority = priority < configMAX_PRIORITIES ? priority : configMAX_PRIORITIES - 1;
    recompute_priority(t);
}

// The order matters: the caller is running by definition, and an ended task is reported as deleted
// even if it was also suspended. In the parallel mode other tasks that are not blocked show as
// ready, as it is not known which of them the host is running.
static eTaskState state_of(const TaskHost* t) {
    if (t == t_self) {
        return eRunning;
    }
    if (t->deleted_self || t->exited) {
        return eDeleted;
    }
    if (t->suspended) {
        return eSuspended;
    }
    if (single_core()) {
        return t == sched_running() ? eRunning : t->runnable ? eReady : eBlocked;
    }
    return t->blocked ? eBlocked : eReady;
}

eTaskState eTaskGetState(TaskHandle_t task) {
    Lock lock;
    // Looks at the control block directly, because task_of would stop on a null or cleared handle
    // that should be reported as deleted here.
    auto* impl = reinterpret_cast<TcbImpl*>(task);
    if (impl == nullptr || impl->magic != kTcbMagic) {
        return eDeleted;
    }
    return state_of(impl->host);
}

static void fill_status(const TaskHost* t, TaskStatus_t* s, bool stack_figure) {
    s->xHandle = handle_of(t);
    s->pcTaskName = t->name;
    s->xTaskNumber = t->number;
    s->eCurrentState = state_of(t);
    s->uxCurrentPriority = t->priority;
    s->uxBasePriority = t->base_priority;
    s->ulRunTimeCounter = ns_to_cycles32(t->exited ? t->final_cpu_ns : thread_cpu_ns(t->cpu_clock));
    s->pxStackBase = t->stack;
    s->pxEndOfStack = t->stack + t->stack_depth - 1;
    // The figure needs a scan of the host stack, so it is made only on request.
    s->usStackHighWaterMark = stack_figure ? stack_free_words(t) : 0;
}

void vTaskGetInfo(TaskHandle_t task, TaskStatus_t* status, BaseType_t get_free_stack,
                  eTaskState state) {
    Lock lock;
    const TaskHost* t = task_of(task);
    fill_status(t, status, get_free_stack != pdFALSE);
    // Any state other than eInvalid is taken from the caller in place of the computed one.
    if (state != eInvalid) {
        status->eCurrentState = state;
    }
}

void vTaskStartScheduler(void) {
    configASSERT(!g_started.load());
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &depth);
    TaskHost* idle = create_task(idle_main, configIDLE_TASK_NAME, depth, nullptr, tskIDLE_PRIORITY,
                                 stack, tcb, false);
    timers_start_task();
    {
        Lock lock;
        // Must come before g_started is set and the tasks are released, since the waits and switch
        // points depend on the mode it fixes.
        sched_configure();
        g_idle = idle;
        g_auto_base_tick = g_tick.load();
        g_auto_base_ns = vesk_cpu_monotonic_ns();
        g_started.store(true);
        // A plain signal is enough: before the start sched_wait does not clear runnable, so the
        // waiting tasks already count as ready when sched_begin picks the first one.
        for (TaskHost* t = g_tasks_head; t; t = t->next) {
            pthread_cond_signal(&t->waiter.cv);
        }
        if (g_zombies) {
            pthread_cond_signal(&idle->waiter.cv);
        }
        sched_begin();
    }
    vesk_cpu_systick_start(systick_handler);
    // The calling thread is not a task; on the target it would never run again.
    for (;;) {
        pause();
    }
}

// Suspension means keeping the core lock until the matching xTaskResumeAll, so no other task gets
// into the kernel and no handler runs meanwhile. Calls nest; the caller must not block in between.
void vTaskSuspendAll(void) {
    ++t_scheduler_suspended;
    vesk_core_lock();
}

BaseType_t xTaskResumeAll(void) {
    configASSERT(t_scheduler_suspended > 0);
    --t_scheduler_suspended;
    // If this was the last hold, a pending switch is made here, which is why no switch is reported
    // to the caller.
    vesk_core_unlock();
    return pdFALSE;
}

BaseType_t xTaskGetSchedulerState(void) {
    if (!g_started.load()) {
        return taskSCHEDULER_NOT_STARTED;
    }
    // The count is per thread, so only the thread that suspended the scheduler sees it as
    // suspended.
    return t_scheduler_suspended > 0 ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

TickType_t xTaskGetTickCount(void) {
    return static_cast<TickType_t>(g_tick.load());
}

TickType_t xTaskGetTickCountFromISR(void) {
    return static_cast<TickType_t>(g_tick.load());
}

BaseType_t xTaskGetTickOverflowCount(void) {
    return static_cast<BaseType_t>(g_tick.load() >> 32);
}

void vTaskSetTimeOutState(TimeOut_t* timeout) {
    configASSERT(timeout != nullptr);
    const uint64_t now = g_tick.load();
    timeout->xOverflowCount = static_cast<BaseType_t>(now >> 32);
    timeout->xTimeOnEntering = static_cast<TickType_t>(now);
}

BaseType_t xTaskCheckForTimeOut(TimeOut_t* timeout, TickType_t* ticks_to_wait) {
    configASSERT(timeout != nullptr && ticks_to_wait != nullptr);
    if (*ticks_to_wait == portMAX_DELAY) {
        return pdFALSE;
    }
    // Puts the 64-bit start tick together again; the cast to uint32_t keeps a negative overflow
    // count from spreading into the sum. Start 0xFFFFFFFE with overflow 0 and a present tick of
    // 0x100000003 give 5 elapsed ticks.
    const uint64_t start =
        (static_cast<uint64_t>(static_cast<uint32_t>(timeout->xOverflowCount)) << 32) |
        timeout->xTimeOnEntering;
    const uint64_t elapsed = g_tick.load() - start;
    if (elapsed >= *ticks_to_wait) {
        *ticks_to_wait = 0;
        return pdTRUE;
    }
    *ticks_to_wait -= static_cast<TickType_t>(elapsed);
    // Moves the start to now, so that the next call subtracts only the time since this one.
    vTaskSetTimeOutState(timeout);
    return pdFALSE;
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    // A task that deleted itself is still counted until the idle task has collected it.
    return g_task_count.load();
}

char* pcTaskGetName(TaskHandle_t task) {
    Lock lock;
    // Points into the TaskHost and is valid only until the task has been reaped.
    return task_of(task)->name;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    return handle_of(t_self);
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    Lock lock;
    return handle_of(g_idle);
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task) {
    return uxTaskGetStackHighWaterMark2(task);
}

configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t task) {
    Lock lock;
    return stack_free_words(task_of(task));
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* status, UBaseType_t size,
                                 configRUN_TIME_COUNTER_TYPE* total_run_time) {
    Lock lock;
    // All or nothing: too small an array gives 0. The list changes only under the lock, so the
    // count still holds in the loop below.
    if (g_task_count.load() > size) {
        return 0;
    }
    UBaseType_t n = 0;
    for (const TaskHost* t = g_tasks_head; t; t = t->next) {
        fill_status(t, &status[n++], true);
    }
    if (total_run_time) {
        *total_run_time = vesk_cpu_cycle_counter();
    }
    return n;
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value) {
    configASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    Lock lock;
    task_of(task)->tls[index] = value;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index) {
    configASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    Lock lock;
    return task_of(task)->tls[index];
}

// --- notifications ------------------------------------------------------------------------

BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value,
                              eNotifyAction action, uint32_t* previous_value) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock;
    TaskHost* t = task_of(task);
    uint32_t& slot = t->notify_value[index];
    if (previous_value) {
        *previous_value = slot;
    }
    // Kept because the state is overwritten next; the old one decides about overwriting and
    // waking.
    const NotifyState before = t->notify_state[index];
    t->notify_state[index] = NotifyState::Received;
    BaseType_t result = pdPASS;
    switch (action) {
        case eSetBits:
            slot |= value;
            break;
        case eIncrement:
            ++slot;
            break;
        case eSetValueWithOverwrite:
            slot = value;
            break;
        case eSetValueWithoutOverwrite:
            if (before != NotifyState::Received) {
                slot = value;
            } else {
                // The unread value stays in place and the notification stays pending.
                result = pdFAIL;
            }
            break;
        case eNoAction:
            break;
        default:
            configASSERT(false);
    }
    if (before == NotifyState::Waiting) {
        wake_task(t);
    }
    return result;
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                     eNotifyAction action, uint32_t* previous_value,
                                     BaseType_t* higher_priority_task_woken) {
    // A handler has no calling task that null could stand for.
    configASSERT(task != nullptr);
    bool woke;
    BaseType_t result;
    {
        Lock lock;
        // Read under the same hold as the notify call, which takes the lock again; otherwise the
        // task could leave its wait in between.
        woke = task_of(task)->notify_state[index] == NotifyState::Waiting;
        result = xTaskGenericNotify(task, index, value, action, previous_value);
    }
    if (woke && higher_priority_task_woken) {
        *higher_priority_task_woken = pdTRUE;
    }
    return result;
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry,
                                  uint32_t clear_on_exit, uint32_t* value, TickType_t ticks) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock;
    TaskHost* t = task_of(nullptr);
    // A notification that is already pending is taken at once, and clear_on_entry is then not
    // applied.
    if (t->notify_state[index] != NotifyState::Received) {
        t->notify_value[index] &= ~clear_on_entry;
        t->notify_state[index] = NotifyState::Waiting;
        block_until(nullptr, ticks,
                    [t, index] { return t->notify_state[index] == NotifyState::Received; });
    }
    if (value) {
        *value = t->notify_value[index];
    }
    BaseType_t result = pdFALSE;
    // After a time-out the state is still Waiting: the result is pdFALSE and clear_on_exit is not
    // applied, though the value has been handed out. With a value of 6 and clear_on_exit 2, the
    // caller gets 6 and 4 remains.
    if (t->notify_state[index] == NotifyState::Received) {
        t->notify_value[index] &= ~clear_on_exit;
        result = pdTRUE;
    }
    t->notify_state[index] = NotifyState::Idle;
    return result;
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index,
                                   BaseType_t* higher_priority_task_woken) {
    xTaskGenericNotifyFromISR(task, index, 0, eIncrement, nullptr, higher_priority_task_woken);
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock;
    TaskHost* t = task_of(nullptr);
    // Goes by the value and not by the state, so a count left from earlier is taken without
    // waiting.
    if (t->notify_value[index] == 0) {
        t->notify_state[index] = NotifyState::Waiting;
        block_until(nullptr, ticks,
                    [t, index] { return t->notify_state[index] == NotifyState::Received; });
    }
    const uint32_t value = t->notify_value[index];
    if (value != 0) {
        // From a value of 3 the caller gets 3 in either case; 0 remains with clear_on_exit and 2
        // without, as with a binary and a counting semaphore.
        t->notify_value[index] = clear_on_exit != pdFALSE ? 0 : value - 1;
    }
    t->notify_state[index] = NotifyState::Idle;
    return value;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock;
    TaskHost* t = task_of(task);
    if (t->notify_state[index] != NotifyState::Received) {
        return pdFAIL;
    }
    // Only the pending mark goes; the value stays for ulTaskGenericNotifyValueClear.
    t->notify_state[index] = NotifyState::Idle;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lock;
    TaskHost* t = task_of(task);
    const uint32_t before = t->notify_value[index];
    t->notify_value[index] &= ~bits;
    return before;
}

}  // extern "C"
