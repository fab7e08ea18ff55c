#pragma once

#include <stddef.h>
#include <stdint.h>

#include <FreeRTOS.h>
#include <task.h>

#include "core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskThread VeskThread;
typedef struct VeskThreadList VeskThreadList;

// The kernel task handle; for a VeskThread it is the address of the thread object.
typedef void* VeskThreadId;

typedef enum : uint8_t {
    VeskThreadStateStopped = 0,
    VeskThreadStateStopping = 1,
    VeskThreadStateStarting = 2,
    VeskThreadStateRunning = 3,
} VeskThreadState;

// Kernel priority numbers, 0 to 31.
typedef enum : uint8_t {
    VeskThreadPriorityIdle = 0,
    VeskThreadPriorityInit = 4,
    VeskThreadPriorityLowest = 14,
    VeskThreadPriorityLow = 15,
    VeskThreadPriorityNormal = 16,
    VeskThreadPriorityHigh = 17,
    VeskThreadPriorityHighest = 18,
    VeskThreadPriorityIsr = 31,
} VeskThreadPriority;

typedef enum {
    VeskSignalExit = 0,
    VeskSignalAboutToExit = 1,
    VeskSignalCustom = 100,
} VeskSignal;

typedef int32_t (*VeskThreadCallback)(void* context);
typedef void (*VeskThreadStateCallback)(VeskThread* thread, VeskThreadState state, void* context);
typedef bool (*VeskThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*VeskThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*VeskThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout,
                                              void* context);

// Object from the heap, Stopped, priority Normal, appid inherited from the caller. Thread only.
VeskThread* vesk_thread_alloc(void);

// vesk_thread_alloc, then name, stack size, callback and context. Thread only.
VeskThread* vesk_thread_alloc_ex(const char* name, uint32_t stack_size, VeskThreadCallback callback,
                                 void* context);

// A service thread: object and stack from the pool, must never return, can never be freed.
VeskThread* vesk_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VeskThreadCallback callback, void* context);

// Only a Stopped, non-service thread. Thread only.
void vesk_thread_free(VeskThread* thread);

// The setters need a Stopped thread. Names and appids are copied.
void vesk_thread_set_name(VeskThread* thread, const char* name);
void vesk_thread_set_appid(VeskThread* thread, const char* appid);
// Bytes: a multiple of 4, from 4 to 262,140; never for a service thread.
void vesk_thread_set_stack_size(VeskThread* thread, size_t stack_size);
void vesk_thread_set_callback(VeskThread* thread, VeskThreadCallback callback);
void vesk_thread_set_context(VeskThread* thread, void* context);
void vesk_thread_set_priority(VeskThread* thread, VeskThreadPriority priority);
// Runs on the thread that makes the change: the starter, the thread itself, the reaper.
void vesk_thread_set_state_callback(VeskThread* thread, VeskThreadStateCallback callback);
// A running thread may change only its own.
void vesk_thread_set_signal_callback(VeskThread* thread, VeskThreadSignalCallback callback,
                                     void* context);

VeskThreadState vesk_thread_get_state(VeskThread* thread);
VeskThreadSignalCallback vesk_thread_get_signal_callback(VeskThread* thread);
VeskThreadId vesk_thread_get_id(VeskThread* thread);

// Creates the kernel task and returns at once; the thread must be Stopped. Thread only.
void vesk_thread_start(VeskThread* thread);

// Blocks until the thread is Stopped (polling every 2 ticks); true. Not on itself, not a service.
bool vesk_thread_join(VeskThread* thread);

// The running task's handle.
VeskThreadId vesk_thread_get_current_id(void);

// The running VeskThread, or none on tasks the kernel made itself.
VeskThread* vesk_thread_get_current(void);

// The task's appid; "system" from an interrupt, for no id or for a task without a VeskThread.
const char* vesk_thread_get_appid(VeskThreadId thread_id);

// Smallest free stack the task has had, in bytes; 0 from an interrupt or for no id.
uint32_t vesk_thread_get_stack_space(VeskThreadId thread_id);

// Suspends the task for good: there is no resume.
void vesk_thread_suspend(VeskThreadId thread_id);

// "Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid" or "?".
const char* vesk_thread_state_name(eTaskState state);

// ORs flags (bit 31 clear) into the task's thread flags; returns them after the OR, or
// VeskFlagErrorParameter. Interrupt-safe.
uint32_t vesk_thread_flags_set(VeskThreadId thread_id, uint32_t flags);

// Waits up to timeout ticks on the caller's own thread flags for any (VeskFlagWaitAny) or all
// (VeskFlagWaitAll) of flags, clearing them unless VeskFlagNoClear. Returns the flags collected
// or a VeskFlagError value. Thread only (VeskFlagErrorISR otherwise).
uint32_t vesk_thread_flags_wait(uint32_t flags, uint32_t options, VeskWait timeout);

// The caller's standard streams; the caller must be a VeskThread. The output is line buffered.
// A none callback restores the default route, the raw log output. Pending output is flushed
// through the old route first.
void vesk_thread_set_stdout_callback(VeskThreadStdoutWriteCallback callback, void* context);
void vesk_thread_set_stdin_callback(VeskThreadStdinReadCallback callback, void* context);
size_t vesk_thread_stdout_write(const char* data, size_t size);
int32_t vesk_thread_stdout_flush(void);
// Up to size bytes from the read callback (which may block up to timeout); 0 without one.
size_t vesk_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

// Creates the reaper queue; before the scheduler starts.
void vesk_thread_init(void);

// The reaper: deletes the kernel tasks of finished threads and reports them Stopped. Never
// returns.
[[noreturn]] void vesk_thread_scrub(void);

// Refreshes a thread list with every kernel task. Thread only; briefly suspends the scheduler.
bool vesk_thread_enumerate(VeskThreadList* list);

#ifdef __cplusplus
}
#endif
