// Interrupt controller and SysTick: one dispatch thread runs the handlers, one timer thread pends
// SysTick every millisecond of the monotonic clock.
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "cpu_private.h"
#include "vesk_cpu.h"
#include "vesk_cpu_host.h"

namespace {

struct Line {
    void (*handler)(void);  // null: a request is dropped when dispatched
    uint32_t priority;      // smaller is more urgent
    bool enabled;
    bool pending;
};

// All of the controller's state is under g_nvic, never under the core lock, so that peripheral
// threads may raise lines without waiting for the firmware.
pthread_mutex_t g_nvic = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_nvic_cv = PTHREAD_COND_INITIALIZER;
Line g_lines[VESK_CPU_IRQ_COUNT];
// A flag, not a count: ticks that come while one is still pending merge into it.
bool g_systick_pending;
void (*g_systick_handler)(void);
bool g_dispatch_started;
bool g_systick_thread_started;

// Atomic so that the total can be read without taking g_nvic.
std::atomic<uint64_t> g_isr_cycles{0};

// Counts 180 cycles per microsecond, rounded down. Whole microseconds and the remainder are scaled
// apart so that a large ns does not overflow: 2500 ns gives 2 * 180 + 500 * 180 / 1000 = 450.
uint64_t ns_to_cycles(uint64_t ns) {
    return (ns / 1000u) * 180u + (ns % 1000u) * 180u / 1000u;
}

// Picks one request at a time under g_nvic and runs its handler to the end before looking again,
// so a more urgent line does not interrupt a running handler.
void* dispatch_main(void*) {
    pthread_mutex_lock(&g_nvic);
    for (;;) {
        int best = -1;
        for (int n = 0; n < VESK_CPU_IRQ_COUNT; ++n) {
            const Line& line = g_lines[n];
            if (line.pending && (line.enabled || line.handler == nullptr) &&
                (best < 0 || line.priority < g_lines[best].priority)) {
                best = n;
            }
        }
        void (*handler)(void) = nullptr;
        uint32_t exception = 0;
        if (best >= 0) {
            // Cleared before the handler runs, so a request raised meanwhile stays pending and
            // runs it again.
            g_lines[best].pending = false;
            handler = g_lines[best].handler;
            exception = VESK_CPU_EXCEPTION_IRQ0 + static_cast<uint32_t>(best);
        } else if (g_systick_pending) {
            // SysTick has the lowest priority on this board: it runs when no line is pending.
            g_systick_pending = false;
            handler = g_systick_handler;
            exception = VESK_CPU_EXCEPTION_SYSTICK;
        } else {
            pthread_cond_wait(&g_nvic_cv, &g_nvic);
            continue;
        }
        if (handler == nullptr) {
            continue;
        }
        // g_nvic must be released before waiting for the core lock: a thread holding the core lock
        // may be raising a line, and each would then wait for the other.
        pthread_mutex_unlock(&g_nvic);
        vesk_core_lock();
        vesk_chip::set_ipsr(exception);
        // Taken once the core lock is held, so the wait for it is not counted as handler time.
        const uint64_t start = vesk_cpu_monotonic_ns();
        handler();
        g_isr_cycles.fetch_add(ns_to_cycles(vesk_cpu_monotonic_ns() - start),
                               std::memory_order_relaxed);
        vesk_chip::set_ipsr(0);
        vesk_core_unlock();
        pthread_mutex_lock(&g_nvic);
    }
    return nullptr;
}

void start_thread(void* (*fn)(void*)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, fn, nullptr) != 0) {
        fputs("interrupt model: cannot start its thread\n", stderr);
        vesk_cpu_halt();
    }
    pthread_detach(thread);
}

// Under g_nvic.
void kick_dispatch() {
    // The dispatch thread is created on the first kick. It begins by taking g_nvic, which the
    // caller still holds, so it finds the request already marked and cannot miss it.
    if (!g_dispatch_started) {
        g_dispatch_started = true;
        start_thread(dispatch_main);
    }
    pthread_cond_signal(&g_nvic_cv);
}

// Sleeps to absolute deadlines one millisecond apart, so time spent in the loop does not add up to
// drift.
void* systick_main(void*) {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        // A sleep cut short by a signal returns nonzero and is repeated towards the same deadline.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        pthread_mutex_lock(&g_nvic);
        if (g_systick_handler != nullptr) {
            g_systick_pending = true;
            kick_dispatch();
        }
        pthread_mutex_unlock(&g_nvic);
    }
    return nullptr;
}

// Does not return for a bad number, as vesk_cpu_halt ends the process; callers can therefore
// ignore the result.
bool line_ok(int irqn) {
    if (irqn >= 0 && irqn < VESK_CPU_IRQ_COUNT) {
        return true;
    }
    fprintf(stderr, "interrupt model: no line %d\n", irqn);
    vesk_cpu_halt();
}

}  // namespace

extern "C" {

void vesk_cpu_irq_set_handler(int irqn, void (*handler)(void)) {
    line_ok(irqn);
    pthread_mutex_lock(&g_nvic);
    g_lines[irqn].handler = handler;
    pthread_mutex_unlock(&g_nvic);
}

void vesk_cpu_irq_enable(int irqn) {
    line_ok(irqn);
    pthread_mutex_lock(&g_nvic);
    g_lines[irqn].enabled = true;
    // A request made while the line was disabled has been kept, so the dispatcher must be woken to
    // look at it again.
    if (g_lines[irqn].pending) {
        kick_dispatch();
    }
    pthread_mutex_unlock(&g_nvic);
}

// Holds back later dispatches but keeps a pending request, and does not wait for a handler already
// running.
void vesk_cpu_irq_disable(int irqn) {
    line_ok(irqn);
    pthread_mutex_lock(&g_nvic);
    g_lines[irqn].enabled = false;
    pthread_mutex_unlock(&g_nvic);
}

void vesk_cpu_irq_set_priority(int irqn, uint32_t priority) {
    line_ok(irqn);
    pthread_mutex_lock(&g_nvic);
    g_lines[irqn].priority = priority;
    pthread_mutex_unlock(&g_nvic);
}

void vesk_cpu_irq_clear_pending(int irqn) {
    line_ok(irqn);
    pthread_mutex_lock(&g_nvic);
    g_lines[irqn].pending = false;
    pthread_mutex_unlock(&g_nvic);
}

void vesk_cpu_irq_set_pending(int irqn) {
    line_ok(irqn);
    pthread_mutex_lock(&g_nvic);
    g_lines[irqn].pending = true;
    kick_dispatch();
    pthread_mutex_unlock(&g_nvic);
}

uint64_t vesk_cpu_isr_cycles_total(void) {
    return g_isr_cycles.load(std::memory_order_relaxed);
}

void vesk_cpu_systick_start(void (*fn)(void)) {
    pthread_mutex_lock(&g_nvic);
    g_systick_handler = fn;
    // The timer thread is started once and never ends. With a null handler it goes on ticking
    // without pending anything, and a later call just puts a new handler in place.
    if (fn != nullptr && !g_systick_thread_started) {
        g_systick_thread_started = true;
        start_thread(systick_main);
    }
    pthread_mutex_unlock(&g_nvic);
}

}  // extern "C"
