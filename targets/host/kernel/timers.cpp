// Software timers and deferred calls on the timer task "TimersSrv".
#include <new>

#include "kernel_private.h"
#include "timers.h"

namespace vesk_kernel {

// Broadcast by timer_main under the core lock each time it has emptied the queue and found no
// timer due. timers_settled() is the matching condition.
pthread_cond_t g_timers_settled = PTHREAD_COND_INITIALIZER;

namespace {

constexpr uint32_t kTimerMagic = 0x54494D52u;

struct TimerImpl {
    // Equals kTimerMagic from create() until the delete command is processed. impl() asserts on
    // it, and a start command still queued behind the delete is ignored because of it.
    uint32_t magic;
    const char* name;
    TickType_t period;  // ticks, > 0
    bool auto_reload;
    bool active;   // as the timer task last left it
    bool dynamic;  // the StaticTimer_t came from pvPortMalloc
    void* id;
    TimerCallbackFunction_t callback;
    // 64 bits wide, so the ordering of the active list does not break when the 32-bit tick count
    // wraps.
    uint64_t expiry;  // absolute tick of the next firing while active
    TimerImpl* next;  // in the active list, soonest first
};
static_assert(sizeof(TimerImpl) <= sizeof(StaticTimer_t), "StaticTimer_t too small");

struct Command {
    BaseType_t id;  // tmrCOMMAND_*
    TimerImpl* timer;
    uint64_t value;  // command tick (start/reset) or new period
    PendedFunction_t fn;
    void* p1;
    uint32_t p2;
};

// Under the core lock.
Command g_commands[configTIMER_QUEUE_LENGTH];
// Index of the oldest queued command. The free slot for the next one is head plus count, modulo
// the queue length.
UBaseType_t g_command_head;
UBaseType_t g_command_count;
WaitList g_command_senders;  // tasks waiting for room in the command queue
TimerImpl* g_active;
TaskHost* g_timer_task;
bool g_running_callback;

TimerImpl* impl(TimerHandle_t handle) {
    auto* t = reinterpret_cast<TimerImpl*>(handle);
    configASSERT(t != nullptr && t->magic == kTimerMagic);
    return t;
}

TimerHandle_t handle(TimerImpl* t) {
    return reinterpret_cast<TimerHandle_t>(t);
}

// Also accepts a timer that is not in the list: the walk finds nothing and only the link and flag
// are cleared.
void active_remove(TimerImpl* t) {
    for (TimerImpl** p = &g_active; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            break;
        }
    }
    t->next = nullptr;
    t->active = false;
}

void active_insert(TimerImpl* t, uint64_t expiry) {
    // A running timer may be started again, so it is unlinked first; otherwise it would be in the
    // list twice.
    active_remove(t);
    t->expiry = expiry;
    t->active = true;
    TimerImpl** p = &g_active;
    // Passing over equal expiries keeps timers due on the same tick in insertion order: adding 10
    // to a list of 10, 20 puts it between them.
    while (*p && (*p)->expiry <= expiry) {
        p = &(*p)->next;
    }
    t->next = *p;
    *p = t;
}

// Under the core lock; false if the queue is full and ticks ran out.
bool post(const Command& command, TickType_t ticks) {
    if (!block_until(&g_command_senders, ticks,
                     [] { return g_command_count < configTIMER_QUEUE_LENGTH; })) {
        return false;
    }
    // Ring buffer write: with a length of 10, head 8 and count 3, the command goes to slot 1.
    g_commands[(g_command_head + g_command_count) % configTIMER_QUEUE_LENGTH] = command;
    ++g_command_count;
    // Null until timers_start_task() has run; a command posted before then just stays in the
    // queue.
    if (g_timer_task) {
        wake_task(g_timer_task);
    }
    return true;
}

// Runs fn with the core lock released (callbacks may block, as on the target's timer task).
template <class F>
void unlocked(F&& fn) {
    // Set before the lock is released, so timers_settled() cannot report true while fn is still
    // running with an empty queue.
    g_running_callback = true;
    vesk_core_unlock();
    fn();
    vesk_core_lock();
    g_running_callback = false;
}

// Called by the timer task with the core lock held. For the two callback commands c.timer is null,
// so t must not be touched there.
void process(const Command& c) {
    TimerImpl* t = c.timer;
    switch (c.id) {
        case tmrCOMMAND_EXECUTE_CALLBACK:
        case tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR:
            unlocked([&] { c.fn(c.p1, c.p2); });
            break;
        case tmrCOMMAND_START:
        case tmrCOMMAND_START_FROM_ISR:
        case tmrCOMMAND_RESET:
        case tmrCOMMAND_RESET_FROM_ISR:
        case tmrCOMMAND_START_DONT_TRACE:
            if (t->magic == kTimerMagic) {
                // Counts from the tick at which the command was issued, not processed. With value
                // 100 and period 10, a command handled at tick 115 expires at 110 and so fires on
                // the next pass.
                active_insert(t, c.value + t->period);
            }
            break;
        case tmrCOMMAND_STOP:
        case tmrCOMMAND_STOP_FROM_ISR:
            active_remove(t);
            break;
        case tmrCOMMAND_CHANGE_PERIOD:
        case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
            // The new period counts from the moment of the change, and the timer runs.
            t->period = static_cast<TickType_t>(c.value);
            active_insert(t, tick_now() + t->period);
            break;
        case tmrCOMMAND_DELETE:
            active_remove(t);
            // The memory of a static timer stays with its owner, so the cleared magic is what
            // marks the handle as dead.
            t->magic = 0;
            if (t->dynamic) {
                unlocked([&] { vPortFree(t); });
            }
            break;
        default:
            configASSERT(false);
    }
}

// Each pass drains all commands, then fires at most one due timer and starts over, so commands
// posted by a callback take effect before the next expiry is looked at. It sleeps only when
// neither is left.
void timer_main(void*) {
    Lock lock;
    for (;;) {
        while (g_command_count > 0) {
            // Copied out because the slot can be refilled by another task while process() has the
            // lock released.
            const Command c = g_commands[g_command_head];
            g_command_head = (g_command_head + 1) % configTIMER_QUEUE_LENGTH;
            --g_command_count;
            wake_all(g_command_senders);
            process(c);
        }
        if (g_active && g_active->expiry <= tick_now()) {
            TimerImpl* t = g_active;
            // The list is updated before the callback runs, so a one-shot timer already reads as
            // inactive inside its own callback.
            if (t->auto_reload) {
                // Relative to when it was due, so a late timer does not drift.
                active_insert(t, t->expiry + t->period);
            } else {
                active_remove(t);
            }
            const TimerCallbackFunction_t callback = t->callback;
            unlocked([&] { callback(handle(t)); });
            continue;
        }
        pthread_cond_broadcast(&g_timers_settled);
        const uint64_t now = tick_now();
        // portMAX_DELAY is kept for having no active timer. A longer or equal distance is cut to
        // one tick less; the loop then wakes early and computes the rest again.
        const TickType_t wait = g_active == nullptr ? portMAX_DELAY
                                : g_active->expiry - now >= portMAX_DELAY
                                    ? portMAX_DELAY - 1
                                    : static_cast<TickType_t>(g_active->expiry - now);
        const TimerImpl* soonest = g_active;
        block_until(nullptr, wait,
                    [soonest] { return g_command_count > 0 || g_active != soonest; });
    }
}

TimerImpl* create(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                  TimerCallbackFunction_t callback, StaticTimer_t* buffer) {
    configASSERT(buffer != nullptr && period > 0 && callback != nullptr);
    // Value initialisation leaves the timer inactive, unlinked and marked as not dynamic. The
    // object lives in the caller's buffer, which must outlast it.
    auto* t = new (buffer) TimerImpl{};
    t->magic = kTimerMagic;
    t->name = name;
    t->period = period;
    t->auto_reload = auto_reload != pdFALSE;
    t->id = id;
    t->callback = callback;
    return t;
}

}  // namespace

void timers_start_task() {
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    TaskHandle_t task = xTaskCreateStatic(timer_main, configTIMER_SERVICE_TASK_NAME, depth, nullptr,
                                          configTIMER_TASK_PRIORITY, stack, tcb);
    Lock lock;
    g_timer_task = task_of(task);
}

// Takes no lock itself, so the caller must hold the core lock for the three checks to belong
// together.
bool timers_settled() {
    return !g_running_callback && g_command_count == 0 &&
           (g_active == nullptr || g_active->expiry > tick_now());
}

}  // namespace vesk_kernel

using namespace vesk_kernel;

extern "C" {

TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload,
                                 void* id, TimerCallbackFunction_t callback,
                                 StaticTimer_t* buffer) {
    return handle(create(name, period, auto_reload, id, callback, buffer));
}

TimerHandle_t xTimerCreate(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                           TimerCallbackFunction_t callback) {
    auto* buffer = static_cast<StaticTimer_t*>(pvPortMalloc(sizeof(StaticTimer_t)));
    if (buffer == nullptr) {
        return nullptr;
    }
    TimerImpl* t = create(name, period, auto_reload, id, callback, buffer);
    // Must follow create(), which resets the whole object. The delete command frees the buffer
    // only if this is set.
    t->dynamic = true;
    return handle(t);
}

// Only queues the command; pdPASS means it was accepted, and the timer changes once the timer task
// processes it.
BaseType_t xTimerGenericCommand(TimerHandle_t timer, BaseType_t command, TickType_t value,
                                BaseType_t* higher_priority_task_woken, TickType_t ticks) {
    Lock lock;
    TimerImpl* t = impl(timer);
    Command c{command, t, value, nullptr, nullptr, 0};
    if (command == tmrCOMMAND_START || command == tmrCOMMAND_RESET ||
        command == tmrCOMMAND_START_FROM_ISR || command == tmrCOMMAND_RESET_FROM_ISR) {
        // The command time is a 32-bit tick: rebuild the full count nearest to now.
        const uint64_t now = tick_now();
        // The result is at or before now. With now 0x100000005 and value 0xFFFFFFFE, the 32-bit
        // difference is 7, giving 0xFFFFFFFE, the tick before the wrap.
        c.value = now - static_cast<TickType_t>(static_cast<TickType_t>(now) - value);
    }
    if (command == tmrCOMMAND_CHANGE_PERIOD || command == tmrCOMMAND_CHANGE_PERIOD_FROM_ISR) {
        configASSERT(value > 0);
    }
    // Commands from interrupts never wait for room: a full queue gives pdFAIL at once.
    const bool from_isr = command >= tmrFIRST_FROM_ISR_COMMAND;
    const bool ok = post(c, from_isr ? 0 : ticks);
    if (ok && from_isr && higher_priority_task_woken) {
        *higher_priority_task_woken = pdTRUE;
    }
    return ok ? pdPASS : pdFAIL;
}

BaseType_t xTimerPendFunctionCall(PendedFunction_t fn, void* p1, uint32_t p2, TickType_t ticks) {
    configASSERT(fn != nullptr);
    Lock lock;
    return post(Command{tmrCOMMAND_EXECUTE_CALLBACK, nullptr, 0, fn, p1, p2}, ticks) ? pdPASS
                                                                                     : pdFAIL;
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t fn, void* p1, uint32_t p2,
                                         BaseType_t* higher_priority_task_woken) {
    configASSERT(fn != nullptr);
    Lock lock;
    const bool ok = post(Command{tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR, nullptr, 0, fn, p1, p2}, 0);
    // The flag is only ever raised, never cleared, so the caller has to initialise it.
    if (ok && higher_priority_task_woken) {
        *higher_priority_task_woken = pdTRUE;
    }
    return ok ? pdPASS : pdFAIL;
}

// Reflects processed commands only, so it can still be pdFALSE just after a start was queued
// successfully.
BaseType_t xTimerIsTimerActive(TimerHandle_t timer) {
    Lock lock;
    return impl(timer)->active ? pdTRUE : pdFALSE;
}

void* pvTimerGetTimerID(TimerHandle_t timer) {
    Lock lock;
    return impl(timer)->id;
}

void vTimerSetTimerID(TimerHandle_t timer, void* id) {
    Lock lock;
    impl(timer)->id = id;
}

// Returns the pointer given at creation, not a copy, so that string must live as long as the
// timer.
const char* pcTimerGetName(TimerHandle_t timer) {
    Lock lock;
    return impl(timer)->name;
}

TickType_t xTimerGetPeriod(TimerHandle_t timer) {
    Lock lock;
    return impl(timer)->period;
}

// Keeps the low 32 bits: 0x100000005 is returned as 5. The value is 0 before the first start and
// stays at the last expiry once the timer stops.
TickType_t xTimerGetExpiryTime(TimerHandle_t timer) {
    Lock lock;
    return static_cast<TickType_t>(impl(timer)->expiry);
}

// Written directly, without a command. The timer task reads it at expiry, so a running timer
// follows the new mode from its next firing.
void vTimerSetReloadMode(TimerHandle_t timer, BaseType_t auto_reload) {
    Lock lock;
    impl(timer)->auto_reload = auto_reload != pdFALSE;
}

BaseType_t xTimerGetReloadMode(TimerHandle_t timer) {
    Lock lock;
    return impl(timer)->auto_reload ? pdTRUE : pdFALSE;
}

UBaseType_t uxTimerGetReloadMode(TimerHandle_t timer) {
    return static_cast<UBaseType_t>(xTimerGetReloadMode(timer));
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    Lock lock;
    return handle_of(g_timer_task);
}

}  // extern "C"
