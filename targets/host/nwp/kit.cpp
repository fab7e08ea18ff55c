// The kit thread, the processor thread and the interrupt between them (see nwp_private.h).
#include <stdio.h>
#include <stdlib.h>

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "nwp_private.h"
#include "vesk_cpu.h"
#include "vesk_cpu_host.h"
#include "vesk_nwp_control.h"

namespace vesk_nwp {

namespace {

// Moves work between firmware tasks and a host thread that plays the processor. A blocking call
// hands its work to processor_post; the processor thread runs it when due and completes an
// NwpReply, whose semaphore the interrupt handler gives. Callbacks go the other way: kit_post
// queues them, the same interrupt notifies the kit task, and that task runs them in order. Both
// queues are mutex-guarded singletons, and kit_start must have run before an interrupt can deliver
// anything.
constexpr uint32_t KIT_STACK_BYTES = 3072;
constexpr UBaseType_t KIT_PRIORITY = 17;
constexpr uint32_t IRQ_PRIORITY = 4;

struct Kit {
    // Guards work, unfinished, replies and task.
    std::mutex mutex;
    std::deque<std::function<void()>> work;  // posted, not yet taken by the kit thread
    // Still counts an item after it has left work, so an empty queue alone does not mean idle.
    uint32_t unfinished = 0;                 // posted and not yet returned
    NwpReply* replies = nullptr;             // completed, waiting for the interrupt handler
    TaskHandle_t task = nullptr;             // null until kit_start
    StaticTask_t tcb;
    StackType_t stack[KIT_STACK_BYTES / sizeof(StackType_t)];
};

struct Processor {
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<uint64_t, std::function<void()>> due;  // by monotonic ns; FIFO among equals
    bool running = false;                                // an item is being run
    std::thread::id thread;
};

Kit& kit() {
    // Never destroyed: the kit task and the interrupt outlive static destruction at exit.
    alignas(Kit) static unsigned char storage[sizeof(Kit)];
    // The work queue allocates as it is made; whoever asks first, it is the processor's memory.
    static Kit* const instance = [] {
        HostHeap host;
        return new (storage) Kit();
    }();
    return *instance;
}

Processor& processor() {
    alignas(Processor) static unsigned char storage[sizeof(Processor)];
    static Processor* const instance = new (storage) Processor();
    return *instance;
}

void kit_task_body(void*) {
    Kit& k = kit();
    for (;;) {
        // Clears the whole notification count, so several posts may collapse into one wake; the
        // inner loop therefore drains the queue until it is empty.
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        for (;;) {
            std::function<void()> fn;
            {
                HostHeap host;
                std::lock_guard<std::mutex> guard(k.mutex);
                if (k.work.empty()) {
                    break;
                }
                fn = std::move(k.work.front());
                k.work.pop_front();
            }
            // Runs with the mutex released, so the callback may itself call kit_post, which takes
            // the same non-recursive mutex.
            fn();
            fn = nullptr;
            HostHeap host;
            std::lock_guard<std::mutex> guard(k.mutex);
            // Lowered only after fn has returned and its captures are gone. A callback that posts
            // another takes the count 1, 2, 1, so a chain never looks idle halfway.
            k.unfinished--;
        }
    }
}

void irq_handler() {
    Kit& k = kit();
    NwpReply* replies;
    bool work;
    TaskHandle_t task;
    {
        HostHeap host;
        std::lock_guard<std::mutex> guard(k.mutex);
        // Detaches the whole list in one step; a reply completed later starts a new list and pends
        // the interrupt again.
        replies = std::exchange(k.replies, nullptr);
        work = !k.work.empty();
        task = k.task;
    }
    deliver_replies_from(replies);
    // Without a task the work simply stays queued; kit_start pends the interrupt once more after
    // storing the handle.
    if (work && task != nullptr) {
        BaseType_t woken = pdFALSE;
        vTaskNotifyGiveFromISR(task, &woken);
        portYIELD_FROM_ISR(woken);
    }
}

void processor_main() {
    Processor& p = processor();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        if (p.due.empty()) {
            p.wake.wait(lock);
            continue;
        }
        const uint64_t now = vesk_cpu_monotonic_ns();
        const auto first = p.due.begin();
        // Sleeps only for the remaining time: due at 5,000,000 ns with now at 3,000,000 waits 2
        // ms. A post wakes it sooner, and the loop then looks at the earliest item afresh.
        if (first->first > now) {
            p.wake.wait_for(lock, std::chrono::nanoseconds(first->first - now));
            continue;
        }
        std::function<void()> fn = std::move(first->second);
        p.due.erase(first);
        // Set under the same lock hold as the erase, so the idle check cannot miss an item that is
        // in neither place.
        p.running = true;
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
        p.running = false;
    }
}

}  // namespace

// Gives each completed reply's semaphore; a reply is never touched after its give, because the
// woken task may return from its call and free it at once.
void deliver_replies_from(NwpReply* reply) {
    while (reply != nullptr) {
        NwpReply* const next = reply->next_;
        BaseType_t woken = pdFALSE;
        xSemaphoreGiveFromISR(reply->done_, &woken);
        portYIELD_FROM_ISR(woken);
        reply = next;
    }
}

void kit_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        Kit& k = kit();
        vesk_cpu_irq_set_handler(VESK_NWP_IRQN, irq_handler);
        vesk_cpu_irq_set_priority(VESK_NWP_IRQN, IRQ_PRIORITY);
        vesk_cpu_irq_enable(VESK_NWP_IRQN);
        TaskHandle_t task =
            xTaskCreateStatic(kit_task_body, "kit", KIT_STACK_BYTES / sizeof(StackType_t), nullptr,
                              KIT_PRIORITY, k.stack, &k.tcb);
        {
            HostHeap host;
            std::lock_guard<std::mutex> guard(k.mutex);
            k.task = task;
        }
        vesk_cpu_irq_set_pending(VESK_NWP_IRQN);  // work posted before the task existed
    });
}

void kit_post(std::function<void()> fn) {
    Kit& k = kit();
    {
        HostHeap host;
        std::lock_guard<std::mutex> guard(k.mutex);
        k.work.push_back(std::move(fn));
        k.unfinished++;
    }
    vesk_cpu_irq_set_pending(VESK_NWP_IRQN);
}

void processor_post(std::function<void()> fn, uint32_t delay_ms) {
    Processor& p = processor();
    HostHeap host;
    static std::once_flag once;
    // The first post starts the thread, which is detached and loops for the rest of the program.
    std::call_once(once, [&p] {
        std::thread thread(processor_main);
        p.thread = thread.get_id();
        thread.detach();
    });
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, beyond 32 bits.
    const uint64_t due = vesk_cpu_monotonic_ns() + uint64_t{delay_ms} * 1000000u;
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        p.due.emplace(due, std::move(fn));
    }
    p.wake.notify_one();
}

bool on_processor_thread() {
    return std::this_thread::get_id() == processor().thread;
}

// The semaphore lives inside the reply, so a blocking call needs no kernel heap for it.
NwpReply::NwpReply() : done_(xSemaphoreCreateBinaryStatic(&storage_)) {}

NwpReply::~NwpReply() {
    vSemaphoreDelete(done_);
}

void NwpReply::complete(int32_t status) {
    // Stored before the reply is linked, since the waiter may wake as soon as the handler sees it;
    // the release pairs with the acquire in wait().
    status_.store(status, std::memory_order_release);
    Kit& k = kit();
    {
        HostHeap host;
        std::lock_guard<std::mutex> guard(k.mutex);
        // Pushes at the head, so replies completed A then B before one interrupt are given B
        // first.
        next_ = k.replies;
        k.replies = this;
    }
    vesk_cpu_irq_set_pending(VESK_NWP_IRQN);
}

int32_t NwpReply::wait() {
    kit_start();  // the interrupt handler delivers the answer
    // An answer that arrives before this line is not lost: the binary semaphore stays given and
    // the take returns at once.
    xSemaphoreTake(done_, portMAX_DELAY);
    return status_.load(std::memory_order_acquire);
}

}  // namespace vesk_nwp

// Polls about every millisecond until no callback, reply or due processor item is left, or the
// time runs out.
bool vesk_nwp_kit_wait_idle(uint32_t timeout_ms) {
    using namespace vesk_nwp;
    const uint64_t deadline = vesk_cpu_monotonic_ns() + uint64_t{timeout_ms} * 1000000u;
    for (;;) {
        const uint64_t now = vesk_cpu_monotonic_ns();
        bool idle;
        {
            std::lock_guard<std::mutex> guard(kit().mutex);
            idle = kit().unfinished == 0 && kit().replies == nullptr;
        }
        if (idle) {
            Processor& p = processor();
            std::lock_guard<std::mutex> guard(p.mutex);
            // Items due later than now, such as running timers, do not count as activity.
            idle = !p.running && (p.due.empty() || p.due.begin()->first > now);
        }
        if (idle) {
            return true;
        }
        // Tested after the idle check, so a timeout of 0 still checks once.
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
