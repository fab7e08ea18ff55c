// Which task runs. In the parallel mode every task is a host thread that runs whenever the host
// lets it. In the single-core mode one CPU token passes between tasks and only its holder runs:
// the highest-priority ready task, the earliest-ready first among equals, moved behind its equals
// at each tick and on a yield.
//
// A task that holds the token stops only at a switch point: each time its thread takes the core
// lock from none and each time it gives the last hold back, that is at every kernel call, critical
// section and heap call. A switch decided elsewhere (a wake from a handler or a host thread, the
// tick) waits for the holder's next switch point; code that never enters the kernel is not
// preempted. Handlers need no token: they run on the dispatch thread under the core lock, so no
// task is inside the kernel or a critical section meanwhile.
#include <stdlib.h>

#include "kernel_private.h"

namespace vesk_kernel {
namespace {

// Under the core lock once the scheduler runs.
std::atomic<bool> g_single{false};  // fixed at scheduler start
uint32_t g_cores_requested;         // 0: not chosen by call
TaskHost* g_cpu;                    // the token holder; null while no task is ready
bool g_switch_pending;              // the holder re-decides at its next switch point
bool g_rotate;                      // ... and goes behind its equals first
uint64_t g_ready_seq;
// The calling task has lent the core out while its thread waits outside the kernel.
thread_local bool t_lent;

bool eligible(const TaskHost* t) {
    return t->listed && t->runnable && !t->suspended && !t->exited && !t->deleted_self &&
           !t->delete_requested.load();
}

TaskHost* pick() {
    TaskHost* best = nullptr;
    for (TaskHost* t = tasks_head(); t; t = t->next) {
        if (eligible(t) && (best == nullptr || t->priority > best->priority ||
                            (t->priority == best->priority && t->ready_seq < best->ready_seq))) {
            best = t;
        }
    }
    return best;
}

void hand_to(TaskHost* next) {
    g_cpu = next;
    if (next) {
        pthread_cond_signal(&next->waiter.cv);
    }
}

// A task that is being deleted leaves without the token: it only ends its thread.
void wait_for_cpu(TaskHost* t) {
    while (g_cpu != t && !t->delete_requested.load()) {
        vesk_core_wait(&t->waiter.cv);
    }
}

void switch_point() {
    TaskHost* t = self();
    if (t_lent) {
        return;
    }
    if (t == nullptr || !scheduler_started()) {
        if (t != nullptr) {
            wait_for_cpu(t);
        }
        return;
    }
    if (g_cpu != t) {
        wait_for_cpu(t);
        return;
    }
    if (!g_switch_pending) {
        return;
    }
    g_switch_pending = false;
    if (g_rotate) {
        g_rotate = false;
        t->ready_seq = ++g_ready_seq;
    }
    TaskHost* next = pick();
    if (next != t) {
        hand_to(next);
        wait_for_cpu(t);
    }
}

}  // namespace

bool single_core() {
    return g_single;
}

void sched_configure() {
    uint32_t cores = g_cores_requested;
    if (cores == 0) {
        const char* env = getenv("PELORIX_CORES");
        cores = env ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : 0;
    }
    g_single = cores == 1;
    if (g_single) {
        vesk_core_set_switch_hook(switch_point);
    }
}

void sched_request_cores(uint32_t cores) {
    configASSERT(!scheduler_started());
    g_cores_requested = cores;
}

void sched_begin() {
    if (g_single) {
        hand_to(pick());
    }
}

TaskHost* sched_running() {
    return g_cpu;
}

void sched_wait(Waiter& w) {
    TaskHost* t = w.task;
    if (!g_single || t == nullptr) {
        vesk_core_wait(&w.cv);
        return;
    }
    t->runnable = false;
    if (g_cpu == t) {
        hand_to(pick());
    }
    wait_for_cpu(t);
}

void sched_ready(TaskHost* t) {
    if (!t->runnable) {
        t->runnable = true;
        t->ready_seq = ++g_ready_seq;
    }
    if (!g_single || !scheduler_started()) {
        return;
    }
    if (g_cpu == nullptr) {
        hand_to(pick());
    } else if (t->priority > g_cpu->priority) {
        g_switch_pending = true;
    }
}

void sched_changed() {
    if (!g_single || !scheduler_started()) {
        return;
    }
    if (g_cpu == nullptr) {
        hand_to(pick());
    } else {
        g_switch_pending = true;
    }
}

void sched_rotate() {
    if (g_single && g_cpu != nullptr) {
        g_rotate = true;
        g_switch_pending = true;
    }
}

void sched_leave(TaskHost* t) {
    t->runnable = false;
    if (g_single && g_cpu == t) {
        hand_to(pick());
    }
}

void signal(Waiter& w) {
    pthread_cond_signal(&w.cv);
    if (w.task) {
        sched_ready(w.task);
    }
}

}  // namespace vesk_kernel

using namespace vesk_kernel;

extern "C" {

void vesk_host_task_wait_begin(void) {
    TaskHost* t = self();
    if (!g_single || t == nullptr) {
        return;
    }
    configASSERT(vesk_core_lock_depth() == 0);
    Lock lock;
    t_lent = true;
    t->runnable = false;
    if (g_cpu == t) {
        hand_to(pick());
    }
}

void vesk_host_task_wait_end(void) {
    TaskHost* t = self();
    if (!g_single || t == nullptr) {
        return;
    }
    Lock lock;
    t_lent = false;
    sched_ready(t);
    wait_for_cpu(t);
}

}  // extern "C"
