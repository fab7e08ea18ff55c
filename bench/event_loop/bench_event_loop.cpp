// Event-loop figures on the host kernel: wake latency of a queue put on another thread, of a
// custom event raised in an interrupt handler, level-triggered queue throughput, and lateness of
// 100 concurrent periodic event-loop timers. Prints RESULT lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "boot/boot.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/status.h"
#include "core/thread.h"
#include "vesk_cpu.h"
#include "vesk_host_kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock, so differences between threads are not disturbed by changes of the wall clock.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Samples live in static storage: the firmware heap is the target's size and is not for figures.
template <size_t Capacity>
struct Samples {
    // Capacity is a hard limit: add drops further values without a sign. Benchmarks that stop on
    // size() need a capacity of at least their target count, or their loop would not end.
    double values[Capacity];
    size_t count = 0;
    // Set by the first percentile and not cleared by add, so all samples have to be in before the
    // first figure is read.
    bool sorted = false;

    void add(double value) {
        if (count < Capacity) {
            values[count++] = value;
        }
    }
    size_t size() const { return count; }
    // Nearest rank on the sorted values: with 20000 samples, 0.5 gives index 10000, 0.99 gives
    // 19799 and 1.0 the last one, 19999. At least one sample is required, because count - 1 wraps
    // at zero.
    double percentile(double p) {
        if (!sorted) {
            std::sort(values, values + count);
            sorted = true;
        }
        return values[static_cast<size_t>(p * static_cast<double>(count - 1) + 0.5)];
    }
};

// Log output goes to stderr so that stdout carries the RESULT lines alone.
void log_to_stderr(const uint8_t* data, size_t size, void*) {
    fwrite(data, 1, size, stderr);
}

void result(const char* name, double value, const char* unit) {
    printf("RESULT %s %.3f %s\n", name, value, unit);
    fflush(stdout);
}

// Runs body on a fresh VeskThread and waits for it (the loop needs a VeskThread).
struct ThreadRun {
    void (*body)(void*);
    void* context;
};

// The lambdas capture nothing, since they must convert to plain function pointers; body and
// context travel through args instead. args lives in this stack frame, so the call relies on the
// host task being finished when vesk_host_run_as_task returns.
void run_in_thread(void (*body)(void*), void* context) {
    struct Args {
        ThreadRun run;
    } args{{body, context}};
    vesk_host_run_as_task(
        [](void* a) {
            auto* run = &static_cast<Args*>(a)->run;
            VeskThread* thread = vesk_thread_alloc_ex(
                "Bench", 64 * 1024,
                [](void* r) -> int32_t {
                    auto* tr = static_cast<ThreadRun*>(r);
                    tr->body(tr->context);
                    return 0;
                },
                run);
            vesk_thread_start(thread);
            vesk_thread_join(thread);
            vesk_thread_free(thread);
        },
        &args, 64 * 1024);
}

// ---- wake latency: put on another thread -> callback
struct WakeBench {
    static constexpr int kSamples = 20000;
    VeskEventLoop* loop;
    VeskMessageQueue* queue;
    Samples<20000> latencies_us;
    // A token passed between the two threads. It starts true so that the producer's first exchange
    // succeeds without a callback having run.
    std::atomic<bool> taken{true};
};

void wake_bench(void* context) {
    auto* b = static_cast<WakeBench*>(context);
    b->loop = vesk_event_loop_alloc();
    // The message is the send time itself, so each sample carries its own starting point and no
    // shared timestamp is needed.
    b->queue = vesk_message_queue_alloc(4, sizeof(int64_t));
    vesk_event_loop_subscribe_message_queue(
        b->loop, b->queue, VeskEventLoopEventIn,
        [](void* object, void* ctx) {
            auto* bb = static_cast<WakeBench*>(ctx);
            int64_t sent = 0;
            // The loop calls back when a message is waiting, so a zero timeout is enough and the
            // loop thread does not block here.
            vesk_message_queue_get(static_cast<VeskMessageQueue*>(object), &sent, 0);
            bb->latencies_us.add(static_cast<double>(now_ns() - sent) / 1000.0);
            // Handed back after the sample is stored, so the next put cannot overlap this
            // measurement. The producer sends exactly kSamples messages, which is also the count
            // that stops the loop.
            bb->taken = true;
            if (bb->latencies_us.size() == WakeBench::kSamples) {
                vesk_event_loop_stop(bb->loop);
            }
        },
        b);
    VeskThread* producer = vesk_thread_alloc_ex(
        "Producer", 16 * 1024,
        [](void* ctx) -> int32_t {
            auto* bb = static_cast<WakeBench*>(ctx);
            for (int i = 0; i < WakeBench::kSamples; i++) {
                // One message in flight: the loop sleeps before each put.
                while (!bb->taken.exchange(false)) {
                    vesk_delay_tick(0);
                }
                // Read after the token has been obtained, which keeps the wait for the previous
                // callback out of the latency.
                const int64_t sent = now_ns();
                vesk_message_queue_put(bb->queue, &sent, VeskWaitForever);
            }
            return 0;
        },
        b);
    vesk_thread_start(producer);
    vesk_event_loop_run(b->loop);
    // Teardown runs from user to resource: the producer is joined before its queue goes away, and
    // the queue is unsubscribed before it and the loop are freed.
    vesk_thread_join(producer);
    vesk_thread_free(producer);
    vesk_event_loop_unsubscribe(b->loop, b->queue);
    vesk_message_queue_free(b->queue);
    vesk_event_loop_free(b->loop);
}

// ---- custom event from interrupt context -> callback
constexpr uint32_t kBenchIrq = 22;

struct IrqBench {
    static constexpr int kSamples = 20000;
    VeskEventLoop* loop;
    Samples<20000> latencies_us;
    // Written in interrupt context and read in the loop's callback. One value suffices because
    // delivered allows a single event in flight.
    std::atomic<int64_t> raised_ns{0};
    std::atomic<bool> delivered{true};
};
// An interrupt handler receives no context argument, so the benchmark is reached through this
// pointer. It is set before the interrupt is enabled.
IrqBench* g_irq_bench = nullptr;

void irq_bench_handler() {
    // The stamp comes before the event; the other way round, the loop could wake and subtract a
    // stale time. The path from pending to handler entry is not part of the figure.
    g_irq_bench->raised_ns = now_ns();
    vesk_event_loop_set_custom_event(g_irq_bench->loop, 1);
}

void irq_bench(void* context) {
    auto* b = static_cast<IrqBench*>(context);
    b->loop = vesk_event_loop_alloc();
    g_irq_bench = b;
    vesk_cpu_irq_set_handler(kBenchIrq, irq_bench_handler);
    vesk_cpu_irq_enable(kBenchIrq);
    vesk_event_loop_set_custom_event_callback(
        b->loop,
        [](uint32_t, void* ctx) {
            auto* bb = static_cast<IrqBench*>(ctx);
            bb->latencies_us.add(static_cast<double>(now_ns() - bb->raised_ns) / 1000.0);
            bb->delivered = true;
            if (bb->latencies_us.size() == IrqBench::kSamples) {
                vesk_event_loop_stop(bb->loop);
            }
        },
        b);
    VeskThread* trigger = vesk_thread_alloc_ex(
        "Trigger", 16 * 1024,
        [](void* ctx) -> int32_t {
            auto* bb = static_cast<IrqBench*>(ctx);
            for (int i = 0; i < IrqBench::kSamples; i++) {
                // Waits for the previous callback. A second interrupt before it would overwrite
                // raised_ns while the first event was still being measured.
                while (!bb->delivered.exchange(false)) {
                    vesk_delay_tick(0);
                }
                vesk_cpu_irq_set_pending(kBenchIrq);
            }
            return 0;
        },
        b);
    vesk_thread_start(trigger);
    vesk_event_loop_run(b->loop);
    vesk_thread_join(trigger);
    vesk_thread_free(trigger);
    // Disabled before the loop is freed, because the handler uses the loop through g_irq_bench.
    vesk_cpu_irq_disable(kBenchIrq);
    vesk_event_loop_free(b->loop);
}

// ---- level-triggered subscriber throughput, one message per call
struct ThroughputBench {
    static constexpr int kMessages = 200000;
    VeskEventLoop* loop;
    VeskMessageQueue* queue;
    // Needs no atomic: the callback on the loop's thread is the one place that changes it.
    int received = 0;
    double seconds = 0;
};

void throughput_bench(void* context) {
    auto* b = static_cast<ThroughputBench*>(context);
    b->loop = vesk_event_loop_alloc();
    // Room for 64 messages lets the producer run ahead, so the loop often finds the next message
    // already waiting.
    b->queue = vesk_message_queue_alloc(64, sizeof(int));
    vesk_event_loop_subscribe_message_queue(
        b->loop, b->queue, VeskEventLoopEventIn,
        [](void* object, void* ctx) {
            auto* bb = static_cast<ThroughputBench*>(ctx);
            int value = 0;
            // The count advances only after a successful get, so a call that finds the queue empty
            // is not taken for an event.
            if (vesk_message_queue_get(static_cast<VeskMessageQueue*>(object), &value, 0) ==
                    VeskStatusOk &&
                ++bb->received == ThroughputBench::kMessages) {
                vesk_event_loop_stop(bb->loop);
            }
        },
        b);
    VeskThread* producer = vesk_thread_alloc_ex(
        "Producer", 16 * 1024,
        [](void* ctx) -> int32_t {
            auto* bb = static_cast<ThroughputBench*>(ctx);
            for (int i = 0; i < ThroughputBench::kMessages; i++) {
                // Blocks on a full queue instead of dropping, so all kMessages arrive and the stop
                // condition is met.
                vesk_message_queue_put(bb->queue, &i, VeskWaitForever);
            }
            return 0;
        },
        b);
    const int64_t start = now_ns();
    vesk_thread_start(producer);
    vesk_event_loop_run(b->loop);
    // Covers the producer's start and the whole loop run, but not the teardown. With 200000
    // messages, 0.5 s would be reported as 400000 events/s.
    b->seconds = static_cast<double>(now_ns() - start) / 1e9;
    vesk_thread_join(producer);
    vesk_thread_free(producer);
    vesk_event_loop_unsubscribe(b->loop, b->queue);
    vesk_message_queue_free(b->queue);
    vesk_event_loop_free(b->loop);
}

// ---- lateness of 100 periodic timers against their grids
struct TimerBench {
    static constexpr int kTimers = 100;
    static constexpr int64_t kSpanMs = 3000;
    struct Grid {
        TimerBench* bench;
        VeskEventLoopTimer* timer;
        uint32_t interval;
        uint32_t origin_tick;
        // Has no initialiser; it starts at zero because main keeps the benchmark in static
        // storage.
        uint32_t fired;
    };
    VeskEventLoop* loop;
    Grid grids[kTimers];
    // Ample room: the intervals below add up to roughly 13,200 firings in 3 s.
    Samples<200000> lateness_ms;
    VeskEventLoopTimer* end;
};

void timer_bench(void* context) {
    auto* b = static_cast<TimerBench*>(context);
    b->loop = vesk_event_loop_alloc();
    for (int i = 0; i < TimerBench::kTimers; i++) {
        TimerBench::Grid& g = b->grids[i];
        g.bench = b;
        // With 100 timers on 41 intervals, timers 0, 41 and 82 all get 10 ms and fall due
        // together.
        g.interval = 10 + static_cast<uint32_t>(i % 41);  // 10..50 ms, many coinciding
        g.timer = vesk_event_loop_timer_alloc(
            b->loop,
            [](void* ctx) {
                auto* gg = static_cast<TimerBench::Grid*>(ctx);
                // Ticks are milliseconds: lateness against the grid of the timer's start.
                gg->fired++;
                // Measured against a fixed grid rather than the previous firing, so drift would
                // show as growing lateness. For a 10 ms timer, the third firing is due at 30; at
                // tick 32 it is 2 ms late.
                const uint32_t due = gg->fired * gg->interval;
                // Unsigned subtraction stays right when the tick counter wraps. The next line
                // relies on a timer not firing ahead of its grid point.
                const uint32_t at = vesk_get_tick() - gg->origin_tick;
                gg->bench->lateness_ms.add(static_cast<double>(at - due));
            },
            VeskEventLoopTimerTypePeriodic, &g);
    }
    b->end = vesk_event_loop_timer_alloc(
        b->loop, [](void* ctx) { vesk_event_loop_stop(static_cast<TimerBench*>(ctx)->loop); },
        VeskEventLoopTimerTypeOnce, b);
    // Started from the first turn so that every grid begins when the loop applies the start.
    vesk_event_loop_pend_callback(
        b->loop,
        [](void* ctx) {
            auto* bb = static_cast<TimerBench*>(ctx);
            // One origin for all grids, read before the first start, so the time spent starting
            // 100 timers counts as lateness.
            const uint32_t origin = vesk_get_tick();
            for (TimerBench::Grid& g : bb->grids) {
                g.origin_tick = origin;
                vesk_event_loop_timer_start(g.timer, g.interval);
            }
            vesk_event_loop_timer_start(bb->end, TimerBench::kSpanMs);
        },
        b);
    vesk_event_loop_run(b->loop);
    for (TimerBench::Grid& g : b->grids) {
        vesk_event_loop_timer_free(g.timer);
    }
    vesk_event_loop_timer_free(b->end);
    vesk_event_loop_free(b->loop);
}

int32_t reaper_body(void*) {
    vesk_thread_scrub();
}

}  // namespace

int main() {
    vesk_host_enter_firmware_context();
    // Everything below depends on this order: firmware context, initialisation, background kernel,
    // and then tasks that use the kernel.
    vesk_init();
    vesk_host_kernel_start_background();
    vesk_host_run_as_task(
        [](void*) {
            vesk_log_add_handler(VeskLogHandler{log_to_stderr, nullptr});
        },
        nullptr, 16 * 1024);
    vesk_host_run_as_task(
        [](void*) {
            VeskThread* reaper = vesk_thread_alloc_ex("Reaper", 4096, reaper_body, nullptr);
            vesk_thread_start(reaper);
        },
        nullptr, 16 * 1024);

    // The benchmarks are static because of their sample arrays; the timer one alone holds 1.6 MB,
    // too much for the task stacks used here.
    static WakeBench wake;
    run_in_thread(wake_bench, &wake);
    result("event_loop_wake_latency_us_median", wake.latencies_us.percentile(0.5), "us");
    result("event_loop_wake_latency_us_p99", wake.latencies_us.percentile(0.99), "us");

    static IrqBench irq;
    run_in_thread(irq_bench, &irq);
    result("event_loop_irq_custom_latency_us_median", irq.latencies_us.percentile(0.5), "us");
    result("event_loop_irq_custom_latency_us_p99", irq.latencies_us.percentile(0.99), "us");

    static ThroughputBench throughput;
    run_in_thread(throughput_bench, &throughput);
    result("event_loop_level_queue_throughput_events_per_s",
           ThroughputBench::kMessages / throughput.seconds, "events/s");

    static TimerBench timers;
    run_in_thread(timer_bench, &timers);
    result("event_loop_timer_lateness_ms_median", timers.lateness_ms.percentile(0.5), "ms");
    result("event_loop_timer_lateness_ms_p99", timers.lateness_ms.percentile(0.99), "ms");
    result("event_loop_timer_lateness_ms_max", timers.lateness_ms.percentile(1.0), "ms");
    // Shows whether firings went missing: lateness covers just those that happened, and about
    // 13,200 are expected.
    result("event_loop_timer_firings_count", static_cast<double>(timers.lateness_ms.size()),
           "firings");
    return 0;
}
