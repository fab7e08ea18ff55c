/*
 * Runs each thread on a statically created kernel task whose control block starts the thread
 * object, so task handle, thread id and object address are one value. The starter moves a thread
 * from Stopped to Starting, the thread itself to Running and Stopping, and a reaper loop, fed
 * through a queue, deletes the task and reports Stopped. Name, stack, callback and priority can
 * change only while Stopped. A thread-local slot leads from the running task back to its object
 * for output, input and app id. vesk_thread_init must come before a thread finishes, and
 * vesk_thread_scrub needs a thread to itself.
 */
#include "core/thread.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <FreeRTOS.h>
#include <task.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_heap.h"
#include "core/message_queue.h"
#include "sync_internal.h"
#include "vesk_hal/memory.h"

namespace {

// Thread-local pointer slot holding the task's VeskThread while its body runs.
constexpr BaseType_t THREAD_TLS_SLOT = 2;
// Notification slot carrying the thread flags (slot 2 belongs to the event loop).
constexpr UBaseType_t THREAD_FLAGS_SLOT = 1;
// The kernel's stack depth is a 16-bit word count on the target: 65,535 words of 4 bytes.
constexpr size_t THREAD_STACK_SIZE_MAX = 262140;
// With this many finished threads queued, the next one blocks in thread_body until the reaper
// takes one out.
constexpr uint32_t THREAD_REAPER_QUEUE_LENGTH = 8;
// A joiner may notice the stop about this many ticks late.
constexpr uint32_t THREAD_JOIN_POLL_TICKS = 2;
// Lets late frees of the finished body (deferred callbacks, timers) land before the count.
constexpr uint32_t THREAD_HEAP_SETTLE_MS = 33;

// A growable byte buffer holding one partial output line.
struct ThreadOutputBuffer {
    // Null until the first buffered byte; kept across flushes and restarts, and released by
    // vesk_thread_free.
    char* data;
    size_t size;
    size_t capacity;
};

struct ThreadStdout {
    // Null sends the output to the log.
    VeskThreadStdoutWriteCallback write_callback;
    ThreadOutputBuffer buffer;
    void* context;
};

struct ThreadStdin {
    // Null makes reads return 0 at once.
    VeskThreadStdinReadCallback read_callback;
    void* context;
};

}  // namespace

struct VeskThread {
    // First, so that the kernel task handle is the address of the object.
    StaticTask_t container;
    void* stack_buffer;  // owned; heap or pool
    // Written by one party at a time (starter, the thread, the reaper) and polled by joiners; the
    // release/acquire pair makes what the body did visible to whoever sees it Stopped.
    std::atomic<VeskThreadState> state;
    int32_t ret;  // the body's result

    VeskThreadCallback callback;
    void* context;

    VeskThreadStateCallback state_callback;
    void* state_context;

    VeskThreadSignalCallback signal_callback;
    void* signal_context;

    char* name;   // owned copy, or none
    char* appid;  // owned copy, or none

    VeskThreadPriority priority;  // kernel priority at start
    size_t stack_size;            // bytes
    size_t heap_size;             // heap still held when the body returned (heap tracing only)

    ThreadStdout output;
    ThreadStdin input;

    bool is_service;  // pool memory, never returns, never freed
    // Settled at creation from the tracking mode and, in tree mode, from the creating thread.
    bool heap_trace_enabled;
};

namespace {

// Carries pointers to finished threads from thread_body to vesk_thread_scrub.
VeskMessageQueue* thread_reaper_queue = nullptr;

TaskHandle_t task_of(VeskThread* thread) {
    return reinterpret_cast<TaskHandle_t>(thread);
}

char* copy_text(const char* text) {
    return text ? strdup(text) : nullptr;
}

VeskThreadState state_of(const VeskThread* thread) {
    return thread->state.load(std::memory_order_acquire);
}

// The callback runs on whichever task makes the change: the starter for Starting, the thread
// itself for Running and Stopping, the reaper for Stopped.
void thread_set_state(VeskThread* thread, VeskThreadState state) {
    // Read before the store: once Stopped is visible a joiner may free the object.
    const VeskThreadStateCallback callback = thread->state_callback;
    void* const context = thread->state_context;
    thread->state.store(state, std::memory_order_release);
    if (callback) {
        callback(thread, state, context);
    }
}

// The setters write plain fields that the thread reads without a lock, so they are open only while
// it has no task.
void thread_check_stopped(VeskThread* thread) {
    vesk_check(thread);
    vesk_check(state_of(thread) == VeskThreadStateStopped);
}

// Fails where the caller's slot is empty, as in the kernel's own idle task.
VeskThread* thread_current_or_fail() {
    VeskThread* thread = vesk_thread_get_current();
    vesk_check(thread);
    return thread;
}

void thread_output_send(VeskThread* thread, const char* data, size_t size) {
    if (thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        vesk_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// Only size is reset, so the block serves the next line without a new allocation.
void thread_output_flush(VeskThread* thread) {
    ThreadOutputBuffer& buffer = thread->output.buffer;
    if (buffer.size > 0) {
        thread_output_send(thread, buffer.data, buffer.size);
        buffer.size = 0;
    }
}

void thread_output_append(VeskThread* thread, char byte) {
    ThreadOutputBuffer& buffer = thread->output.buffer;
    if (buffer.size == buffer.capacity) {
        // Capacity runs 32, 64, 128 and so on; realloc of the initial null pointer acts as malloc.
        const size_t capacity = buffer.capacity ? buffer.capacity * 2 : 32;
        buffer.data = static_cast<char*>(realloc(buffer.data, capacity));
        buffer.capacity = capacity;
    }
    buffer.data[buffer.size++] = byte;
}

// The part of creation every kind of thread shares; the object is zero-filled.
void thread_common_setup(VeskThread* thread) {
    // Null when the creator has no thread object, for instance before the scheduler runs.
    VeskThread* parent = vesk_thread_get_current();
    const char* appid;
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        appid = "driver";
    } else if (parent && parent->appid) {
        appid = parent->appid;
    } else {
        appid = "unknown";
    }
    // Each thread gets its own copy, so the inherited id outlives the parent.
    thread->appid = strdup(appid);
    thread->priority = VeskThreadPriorityNormal;
    switch (vesk_hal_memory_get_heap_track_mode()) {
        case VeskHalMemoryHeapTrackModeAll:
            thread->heap_trace_enabled = true;
            break;
        case VeskHalMemoryHeapTrackModeTree:
            // The flag comes from the thread that creates this one, not from the one that later
            // starts it.
            thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
            break;
        default:
            thread->heap_trace_enabled = false;
            break;
    }
}

// Value-initialisation leaves state at the enum's zero value, which has to be Stopped, since the
// setters called next check for it.
VeskThread* thread_construct(void* memory) {
    auto* thread = new (memory) VeskThread{};
    thread_common_setup(thread);
    return thread;
}

// Entry point of every task created here. It publishes the object in the thread-local slot, runs
// the callback, settles the heap count and the output, then queues itself for the reaper and
// suspends.
void thread_body(void* context) {
    auto* thread = static_cast<VeskThread*>(context);
    vesk_check(thread);
    vesk_check(pvTaskGetThreadLocalStoragePointer(nullptr, THREAD_TLS_SLOT) == nullptr);
    // Until this store, vesk_thread_get_current returns null in the new task, so it comes before
    // the state callback and the body can run.
    vTaskSetThreadLocalStoragePointer(nullptr, THREAD_TLS_SLOT, thread);

    vesk_check(state_of(thread) == VeskThreadStateStarting);
    thread_set_state(thread, VeskThreadStateRunning);

    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    if (thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace(task);
    }

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) {
        vesk_crash("Service threads MUST NOT return");
    }

    if (thread->heap_trace_enabled) {
        vesk_delay_ms(THREAD_HEAP_SETTLE_MS);
        thread->heap_size = memmgr_heap_get_thread_memory(task);
        // Memory still held is logged as an error, a balance of 0 as information.
        vesk_log_print_format(thread->heap_size ? VeskLogLevelError : VeskLogLevelInfo,
                              "VeskThread", "%s allocation balance: %zu",
                              thread->name ? thread->name : "Thread", thread->heap_size);
        memmgr_heap_disable_thread_trace(task);
    }

    vesk_check(state_of(thread) == VeskThreadStateRunning);
    // A last line without a newline would otherwise stay in the buffer. It goes out while the
    // thread still counts as Running, so nobody can take it for finished.
    thread_output_flush(thread);
    thread_set_state(thread, VeskThreadStateStopping);

    // A task never deletes itself: the reaper does, and only then reports Stopped.
    vesk_check(vesk_message_queue_put(thread_reaper_queue, &thread, VeskWaitForever) ==
               VeskStatusOk);
    // Waits here to be deleted; the next line is reached only if something resumes the task.
    vTaskSuspend(nullptr);
    vesk_crash("You are doing it wrong");
}

}  // namespace

// The new thread has neither stack nor callback, and vesk_thread_start refuses it until both are
// set.
VeskThread* vesk_thread_alloc(void) {
    return thread_construct(malloc(sizeof(VeskThread)));
}

VeskThread* vesk_thread_alloc_ex(const char* name, uint32_t stack_size, VeskThreadCallback callback,
                                 void* context) {
    VeskThread* thread = vesk_thread_alloc();
    vesk_thread_set_name(thread, name);
    vesk_thread_set_stack_size(thread, stack_size);
    vesk_thread_set_callback(thread, callback);
    vesk_thread_set_context(thread, context);
    return thread;
}

// Fills the stack fields directly, because vesk_thread_set_stack_size takes heap memory and
// refuses service threads. Name and app id are still heap copies.
VeskThread* vesk_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VeskThreadCallback callback, void* context) {
    VeskThread* thread = thread_construct(memmgr_alloc_from_pool(sizeof(VeskThread)));
    thread->stack_size = stack_size;
    thread->stack_buffer = memmgr_alloc_from_pool(stack_size);
    thread->is_service = true;
    vesk_thread_set_name(thread, name);
    vesk_thread_set_callback(thread, callback);
    vesk_thread_set_context(thread, context);
    return thread;
}

// A started thread has to be joined first: Stopped shows that the reaper has deleted the task,
// which ends the kernel's use of the stack and control block.
void vesk_thread_free(VeskThread* thread) {
    vesk_check(thread);
    vesk_check(!thread->is_service);
    vesk_check(state_of(thread) == VeskThreadStateStopped);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    free(thread->output.buffer.data);
    free(thread);
}

void vesk_thread_set_name(VeskThread* thread, const char* name) {
    thread_check_stopped(thread);
    free(thread->name);
    thread->name = copy_text(name);
}

void vesk_thread_set_appid(VeskThread* thread, const char* appid) {
    thread_check_stopped(thread);
    free(thread->appid);
    thread->appid = copy_text(appid);
}

void vesk_thread_set_stack_size(VeskThread* thread, size_t stack_size) {
    thread_check_stopped(thread);
    vesk_check(stack_size > 0);
    vesk_check(stack_size <= THREAD_STACK_SIZE_MAX);
    // A remainder would be lost when vesk_thread_start converts to words: 1026 / 4 gives 256,
    // leaving 2 bytes unused.
    vesk_check(stack_size % 4 == 0);
    vesk_check(!thread->is_service);
    // The old stack goes first, so the heap never has to hold both at once.
    free(thread->stack_buffer);
    thread->stack_buffer = malloc(stack_size);
    thread->stack_size = stack_size;
}

void vesk_thread_set_callback(VeskThread* thread, VeskThreadCallback callback) {
    thread_check_stopped(thread);
    thread->callback = callback;
}

void vesk_thread_set_context(VeskThread* thread, void* context) {
    thread_check_stopped(thread);
    thread->context = context;
}

// Takes effect at the next vesk_thread_start, which passes the value to the kernel unchanged.
void vesk_thread_set_priority(VeskThread* thread, VeskThreadPriority priority) {
    thread_check_stopped(thread);
    vesk_check(priority <= VeskThreadPriorityIsr);
    thread->priority = priority;
}

void vesk_thread_set_state_callback(VeskThread* thread, VeskThreadStateCallback callback) {
    thread_check_stopped(thread);
    thread->state_callback = callback;
}

// A running thread may replace its own signal callback, but another thread can do so only while it
// is Stopped.
void vesk_thread_set_signal_callback(VeskThread* thread, VeskThreadSignalCallback callback,
                                     void* context) {
    vesk_check(thread);
    vesk_check(state_of(thread) == VeskThreadStateStopped || thread == vesk_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

VeskThreadState vesk_thread_get_state(VeskThread* thread) {
    vesk_check(thread);
    return state_of(thread);
}

VeskThreadSignalCallback vesk_thread_get_signal_callback(VeskThread* thread) {
    vesk_check(thread);
    return thread->signal_callback;
}

// Usable as a value even before the start, because the task handle will be this same address.
VeskThreadId vesk_thread_get_id(VeskThread* thread) {
    vesk_check(thread);
    return thread;
}

// A thread that is Stopped again can be restarted: object, stack and settings are reused for a new
// task.
void vesk_thread_start(VeskThread* thread) {
    vesk_check(thread);
    vesk_check(thread->callback);
    vesk_check(state_of(thread) == VeskThreadStateStopped);
    vesk_check(thread->stack_size > 0);

    // Has to precede the creation: the new task may run before xTaskCreateStatic returns, and
    // thread_body checks for Starting.
    thread_set_state(thread, VeskThreadStateStarting);
    // The depth is counted in words: 2048 bytes with 4-byte words give 512. The kernel works
    // directly in stack_buffer and container, so both must stay in place until the task is
    // deleted.
    TaskHandle_t task =
        xTaskCreateStatic(thread_body, thread->name ? thread->name : "",
                          thread->stack_size / sizeof(StackType_t), thread, thread->priority,
                          static_cast<StackType_t*>(thread->stack_buffer), &thread->container);
    // The handle doubles as the thread's id: a kernel that placed the task elsewhere would break
    // every lookup from task to thread.
    vesk_check(task == task_of(thread));
}

// Polls the state, so several threads may wait for the same one as long as none frees it while
// another still polls. A thread that was never started is Stopped, and the call returns at once.
// Waiting for oneself or for a service thread would never end, hence the checks.
bool vesk_thread_join(VeskThread* thread) {
    vesk_check(thread);
    vesk_check(!thread->is_service);
    vesk_check(thread != vesk_thread_get_current());
    while (state_of(thread) != VeskThreadStateStopped) {
        vesk_delay_tick(THREAD_JOIN_POLL_TICKS);
    }
    return true;
}

VeskThreadId vesk_thread_get_current_id(void) {
    return xTaskGetCurrentTaskHandle();
}

// Null before any task exists and in tasks whose slot is empty, so callers have to test the
// result.
VeskThread* vesk_thread_get_current(void) {
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    if (task == nullptr) {
        return nullptr;
    }
    return static_cast<VeskThread*>(pvTaskGetThreadLocalStoragePointer(task, THREAD_TLS_SLOT));
}

// The result is a literal or the thread's own copy; the copy lasts only until the app id is
// changed or the thread freed.
const char* vesk_thread_get_appid(VeskThreadId thread_id) {
    if (vesk_sync_in_interrupt_handler() || thread_id == nullptr) {
        return "system";
    }
    auto* thread = static_cast<VeskThread*>(
        pvTaskGetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id), THREAD_TLS_SLOT));
    if (thread == nullptr || thread->appid == nullptr) {
        return "system";
    }
    return thread->appid;
}

// The high-water mark is the smallest free space the stack has had so far, not the present one;
// 100 words of 4 bytes give 400.
uint32_t vesk_thread_get_stack_space(VeskThreadId thread_id) {
    if (vesk_sync_in_interrupt_handler() || thread_id == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(uxTaskGetStackHighWaterMark(static_cast<TaskHandle_t>(thread_id)) *
                                 sizeof(StackType_t));
}

void vesk_thread_suspend(VeskThreadId thread_id) {
    // The kernel would take null to mean the calling task.
    vesk_check(thread_id);
    vTaskSuspend(static_cast<TaskHandle_t>(thread_id));
}

// Covers the kernel's task states, not VeskThreadState; the names are literals and need no
// freeing.
const char* vesk_thread_state_name(eTaskState state) {
    switch (state) {
        case eRunning:
            return "Running";
        case eReady:
            return "Ready";
        case eBlocked:
            return "Blocked";
        case eSuspended:
            return "Suspended";
        case eDeleted:
            return "Deleted";
        case eInvalid:
            return "Invalid";
        default:
            return "?";
    }
}

// Adds to the pending flags and clears none. With 0x1 pending, setting 0x4 returns 0x5; this is
// built from the value before the call, so it still shows flags that the woken thread has already
// cleared.
uint32_t vesk_thread_flags_set(VeskThreadId thread_id, uint32_t flags) {
    if (thread_id == nullptr || (flags & VeskFlagError) != 0) {
        return VeskFlagErrorParameter;
    }
    auto task = static_cast<TaskHandle_t>(thread_id);
    uint32_t previous = 0;
    if (vesk_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyAndQueryIndexedFromISR(task, THREAD_FLAGS_SLOT, flags, eSetBits, &previous,
                                          &woken);
        // Lets a woken thread of higher priority run as soon as the interrupt ends instead of at a
        // later switch.
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyAndQueryIndexed(task, THREAD_FLAGS_SLOT, flags, eSetBits, &previous);
    }
    return previous | flags;
}

// A notification ends the kernel's wait whether or not it brings the awaited flags, so the loop
// collects what came and waits again for the time left.
uint32_t vesk_thread_flags_wait(uint32_t flags, uint32_t options, VeskWait timeout) {
    if (vesk_kernel_is_irq_or_masked()) {
        return VeskFlagErrorISR;
    }
    if ((flags & VeskFlagError) != 0) {
        return VeskFlagErrorParameter;
    }
    // Only awaited flags are cleared on receipt; the others stay set in the slot.
    const uint32_t clear_on_exit = (options & VeskFlagNoClear) ? 0 : flags;
    const TickType_t start = xTaskGetTickCount();
    uint32_t collected = 0;
    TickType_t remaining = timeout;
    for (;;) {
        uint32_t notified = 0;
        if (xTaskNotifyWaitIndexed(THREAD_FLAGS_SLOT, 0, clear_on_exit, &notified, remaining) !=
            pdTRUE) {
            return timeout == 0 ? VeskFlagErrorResource : VeskFlagErrorTimeout;
        }
        // Awaited flags are cleared as they arrive, so earlier ones must be remembered: when
        // waiting for all of 0x3, a first 0x1 is kept and a later 0x2 completes it. Other flags
        // are masked out of the old value, because notified brings their present state.
        collected = (collected & flags) | notified;
        const bool satisfied =
            (options & VeskFlagWaitAll) ? (collected & flags) == flags : (collected & flags) != 0;
        if (satisfied) {
            return collected;
        }
        if (timeout == 0) {
            return VeskFlagErrorResource;
        }
        if (timeout != VeskWaitForever) {
            // The unsigned difference stays right when the tick counter wraps. With a time-out of
            // 100 and 30 ticks gone, 70 remain; at 0 the loop makes one last try without blocking.
            const TickType_t elapsed = xTaskGetTickCount() - start;
            remaining = elapsed < timeout ? timeout - elapsed : 0;
        }
    }
}

void vesk_thread_set_stdout_callback(VeskThreadStdoutWriteCallback callback, void* context) {
    VeskThread* thread = thread_current_or_fail();
    // Bytes already pending still go to the old destination.
    thread_output_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void vesk_thread_set_stdin_callback(VeskThreadStdinReadCallback callback, void* context) {
    VeskThread* thread = thread_current_or_fail();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

// Whole lines go out and an unfinished one waits. Writing "ab\ncd" sends "ab\n" and keeps "cd"; a
// following "ef\n" sends "cd", then "ef\n" straight from the caller's memory. Null data or size 0
// only flushes and returns 0.
size_t vesk_thread_stdout_write(const char* data, size_t size) {
    VeskThread* thread = thread_current_or_fail();
    if (data == nullptr || size == 0) {
        thread_output_flush(thread);
        return 0;
    }
    if (data[size - 1] == '\n') {
        // A whole line (or several) goes out as one piece after what was pending.
        thread_output_flush(thread);
        thread_output_send(thread, data, size);
        return size;
    }
    for (size_t i = 0; i < size; i++) {
        thread_output_append(thread, data[i]);
        if (data[i] == '\n') {
            thread_output_flush(thread);
        }
    }
    return size;
}

int32_t vesk_thread_stdout_flush(void) {
    thread_output_flush(thread_current_or_fail());
    return 0;
}

size_t vesk_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    VeskThread* thread = thread_current_or_fail();
    if (thread->input.read_callback == nullptr) {
        return 0;
    }
    // Honouring the time-out is left to the callback; nothing here waits.
    return thread->input.read_callback(buffer, size, timeout, thread->input.context);
}

// thread_body puts its pointer into this queue, so it has to exist before the first thread
// finishes.
void vesk_thread_init(void) {
    thread_reaper_queue = vesk_message_queue_alloc(THREAD_REAPER_QUEUE_LENGTH, sizeof(VeskThread*));
}

// Never returns: the thread that calls it becomes the reaper. Until it runs, finished threads
// remain Stopping and their joiners keep waiting.
void vesk_thread_scrub(void) {
    for (;;) {
        VeskThread* thread = nullptr;
        vesk_check(vesk_message_queue_get(thread_reaper_queue, &thread, VeskWaitForever) ==
                   VeskStatusOk);
        TaskHandle_t task = task_of(thread);
        // The finished task sits suspended, so its slot can be read before the deletion.
        vesk_check(pvTaskGetThreadLocalStoragePointer(task, THREAD_TLS_SLOT) == thread);
        vTaskSetThreadLocalStoragePointer(task, THREAD_TLS_SLOT, nullptr);
        // The deletion has to come before Stopped: in the reverse order a joiner could free the
        // stack and control block while the kernel still uses them.
        vTaskDelete(task);
        thread_set_state(thread, VeskThreadStateStopped);
    }
}
