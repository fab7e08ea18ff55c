// Processor core: the core lock that stands in for the single core, the scheduler's switch point,
// PRIMASK, BASEPRI, IPSR, the cycle counter, halt and reset.
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "cpu_private.h"
#include "vesk_cpu.h"
#include "vesk_cpu_host.h"

namespace {

pthread_mutex_t g_core = PTHREAD_MUTEX_INITIALIZER;
// The scheduler's switch point; null while every task may run at once.
std::atomic<void (*)(void)> g_switch_hook{nullptr};

// What the calling thread holds of the core; only that thread reads or writes it.
struct CoreThread {
    uint32_t depth;    // holds of the core lock (each reason below counts one)
    uint32_t basepri;  // BASEPRI value; non-zero holds the lock once
    uint32_t ipsr;     // exception number while a handler runs on this thread
    bool primask;      // interrupts masked; holds the lock once
};
thread_local CoreThread t_core;

std::atomic<uint64_t> g_cycle_origin_ns{0};

constexpr int kExitHooksMax = 8;
std::atomic<void (*)(void)> g_exit_hooks[kExitHooksMax];

[[noreturn]] void end_process(int status) {
    for (auto& hook : g_exit_hooks) {
        if (auto fn = hook.load()) {
            fn();
        }
    }
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace

namespace vesk_chip {
void set_ipsr(uint32_t exception_number) {
    t_core.ipsr = exception_number;
}
}  // namespace vesk_chip

extern "C" {

void vesk_core_lock(void) {
    if (t_core.depth++ == 0) {
        pthread_mutex_lock(&g_core);
        if (auto hook = g_switch_hook.load(std::memory_order_acquire)) {
            hook();
        }
    }
}

void vesk_core_unlock(void) {
    if (t_core.depth == 0) {
        fputs("vesk_core_unlock without the lock\n", stderr);
        end_process(VESK_CPU_HALT_EXIT_STATUS);
    }
    if (t_core.depth == 1) {
        if (auto hook = g_switch_hook.load(std::memory_order_acquire)) {
            hook();
        }
    }
    if (--t_core.depth == 0) {
        pthread_mutex_unlock(&g_core);
    }
}

void vesk_core_set_switch_hook(void (*hook)(void)) {
    g_switch_hook.store(hook, std::memory_order_release);
}

uint32_t vesk_core_lock_depth(void) {
    return t_core.depth;
}

void vesk_core_wait(pthread_cond_t* cv) {
    if (t_core.depth != 1) {
        fputs("vesk_core_wait with the core lock held more than once\n", stderr);
        end_process(VESK_CPU_HALT_EXIT_STATUS);
    }
    pthread_cond_wait(cv, &g_core);
}

void vesk_core_unlock_all(void) {
    const bool held = t_core.depth > 0;
    t_core.depth = 0;
    t_core.primask = false;
    t_core.basepri = 0;
    if (held) {
        pthread_mutex_unlock(&g_core);
    }
}

uint32_t vesk_cpu_get_ipsr(void) {
    return t_core.ipsr;
}

bool vesk_cpu_get_primask(void) {
    return t_core.primask;
}

void vesk_cpu_disable_irq(void) {
    if (!t_core.primask) {
        vesk_core_lock();
        t_core.primask = true;
    }
}

void vesk_cpu_enable_irq(void) {
    if (t_core.primask) {
        t_core.primask = false;
        vesk_core_unlock();
    }
}

uint32_t vesk_cpu_get_basepri(void) {
    return t_core.basepri;
}

void vesk_cpu_set_basepri(uint32_t value) {
    if (t_core.basepri == 0 && value != 0) {
        vesk_core_lock();
    } else if (t_core.basepri != 0 && value == 0) {
        t_core.basepri = 0;
        vesk_core_unlock();
        return;
    }
    t_core.basepri = value;
}

uint64_t vesk_cpu_monotonic_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t vesk_cpu_cycle_counter(void) {
    const uint64_t ns = vesk_cpu_monotonic_ns() - g_cycle_origin_ns.load(std::memory_order_relaxed);
    // 180 cycles per 1000 ns, split so that the product never overflows.
    const uint64_t cycles = (ns / 1000u) * 180u + (ns % 1000u) * 180u / 1000u;
    return static_cast<uint32_t>(cycles);
}

void vesk_cpu_cycle_counter_enable(void) {
    g_cycle_origin_ns.store(vesk_cpu_monotonic_ns(), std::memory_order_relaxed);
}

bool vesk_cpu_debugger_attached(void) {
    return false;
}

void vesk_cpu_halt(void) {
    end_process(VESK_CPU_HALT_EXIT_STATUS);
}

void vesk_cpu_system_reset(void) {
    end_process(VESK_CPU_RESET_EXIT_STATUS);
}

void vesk_cpu_add_exit_hook(void (*fn)(void)) {
    for (auto& hook : g_exit_hooks) {
        void (*expected)(void) = nullptr;
        if (hook.compare_exchange_strong(expected, fn)) {
            return;
        }
    }
    fputs("vesk_cpu_add_exit_hook: no free slot\n", stderr);
    end_process(VESK_CPU_HALT_EXIT_STATUS);
}

}  // extern "C"
