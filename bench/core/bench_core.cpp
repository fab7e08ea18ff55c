// Hand-over latency between two firmware tasks, host wall-clock microseconds:
// - queue: from the call of vesk_message_queue_put to the return of the receiver's blocked get;
// - thread flags: from the call of vesk_thread_flags_set to the return of the waiter's wait.
// The sender waits until the receiver is blocked again before each sample.

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/thread.h"
#include "vesk_host_kernel.h"

namespace {

constexpr int SAMPLES = 20000;
constexpr int WARMUP = 500;
// Lets the receiver get back into its wait before the next sample.
constexpr auto SETTLE = std::chrono::microseconds(30);

using Clock = std::chrono::steady_clock;

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

void settle() {
    const auto until = Clock::now() + SETTLE;
    while (Clock::now() < until) {
    }
}

struct Run {
    VeskMessageQueue* queue;
    VeskMessageQueue* done;  // receiver -> sender: the measured latency in ns
    double* samples_us;      // static storage: the firmware heap is far smaller than the samples
    int count;
};

double queue_samples[SAMPLES];
double flags_samples[SAMPLES];

int32_t queue_receiver(void* context) {
    auto* run = static_cast<Run*>(context);
    for (int i = 0; i < SAMPLES + WARMUP; i++) {
        uint64_t sent = 0;
        vesk_message_queue_get(run->queue, &sent, VeskWaitForever);
        const uint64_t latency = now_ns() - sent;
        vesk_message_queue_put(run->done, &latency, VeskWaitForever);
    }
    return 0;
}

int32_t flags_receiver(void* context) {
    auto* run = static_cast<Run*>(context);
    for (int i = 0; i < SAMPLES + WARMUP; i++) {
        uint64_t sent = 0;
        // The sender's timestamp travels through the queue after the wake-up has been measured.
        vesk_thread_flags_wait(0x1, VeskFlagWaitAny, VeskWaitForever);
        const uint64_t woke = now_ns();
        vesk_message_queue_get(run->queue, &sent, VeskWaitForever);
        const uint64_t latency = woke - sent;
        vesk_message_queue_put(run->done, &latency, VeskWaitForever);
    }
    return 0;
}

void collect(Run& run, int i) {
    uint64_t latency = 0;
    vesk_message_queue_get(run.done, &latency, VeskWaitForever);
    if (i >= WARMUP) {
        run.samples_us[run.count++] = static_cast<double>(latency) / 1000.0;
    }
}

void bench_queue(Run& run) {
    VeskThread* receiver = vesk_thread_alloc_ex("QueueRx", 16384, queue_receiver, &run);
    vesk_thread_start(receiver);
    for (int i = 0; i < SAMPLES + WARMUP; i++) {
        settle();
        const uint64_t sent = now_ns();
        vesk_message_queue_put(run.queue, &sent, VeskWaitForever);
        collect(run, i);
    }
    vesk_thread_join(receiver);
    vesk_thread_free(receiver);
}

void bench_flags(Run& run) {
    VeskThread* receiver = vesk_thread_alloc_ex("FlagsRx", 16384, flags_receiver, &run);
    vesk_thread_start(receiver);
    for (int i = 0; i < SAMPLES + WARMUP; i++) {
        settle();
        const uint64_t sent = now_ns();
        vesk_thread_flags_set(vesk_thread_get_id(receiver), 0x1);
        vesk_message_queue_put(run.queue, &sent, VeskWaitForever);
        collect(run, i);
    }
    vesk_thread_join(receiver);
    vesk_thread_free(receiver);
}

struct Figures {
    double median;
    double p99;
};

Figures queue_figures;
Figures flags_figures;

Figures figures_of(Run& run) {
    std::sort(run.samples_us, run.samples_us + run.count);
    return {run.samples_us[run.count / 2], run.samples_us[run.count * 99 / 100]};
}

// On the host thread: printf from a firmware task would go to that task's standard output.
void report(const char* name, const Figures& figures) {
    printf("RESULT %s_us_median %.3f us\n", name, figures.median);
    printf("RESULT %s_us_p99 %.3f us\n", name, figures.p99);
}

std::atomic<bool> finished{false};

int32_t bench_main(void*) {
    Run queue_run{vesk_message_queue_alloc(1, sizeof(uint64_t)),
                  vesk_message_queue_alloc(1, sizeof(uint64_t)), queue_samples, 0};
    bench_queue(queue_run);

    Run flags_run{vesk_message_queue_alloc(1, sizeof(uint64_t)),
                  vesk_message_queue_alloc(1, sizeof(uint64_t)), flags_samples, 0};
    bench_flags(flags_run);

    queue_figures = figures_of(queue_run);
    flags_figures = figures_of(flags_run);
    finished = true;
    return 0;
}

int32_t reaper(void*) {
    vesk_thread_scrub();
}

}  // namespace

int main() {
    vesk_log_init();
    vesk_thread_init();
    vesk_host_kernel_start_background();
    vesk_host_run_as_task(
        [](void*) {
            vesk_thread_start(vesk_thread_alloc_ex("Reaper", 8192, reaper, nullptr));
            VeskThread* thread = vesk_thread_alloc_ex("Bench", 65536, bench_main, nullptr);
            vesk_thread_start(thread);
            vesk_thread_join(thread);
            vesk_thread_free(thread);
        },
        nullptr, 65536);
    if (!finished) {
        return 1;
    }
    report("queue_handover_latency", queue_figures);
    report("thread_flag_wake_latency", flags_figures);
    return 0;
}
