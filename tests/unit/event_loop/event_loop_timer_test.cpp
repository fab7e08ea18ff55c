/*
 * Checks event loop timers and the loop's tick callback with the kernel tick moved by hand, so
 * each firing can be compared with an exact tick. The behaviour tests make their timer calls on
 * the loop's thread through run_on_loop, advance time, and read what the callbacks recorded. Start
 * and stop requests take effect on a later turn of the loop, so the tests settle the loop before
 * they move time or look at results. The misuse cases use a bare loop that never runs and expect
 * the process to exit with a failed check.
 */
#include "core/event_loop_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/event_loop_tick.h"
#include "core/kernel.h"
#include "loop_harness.h"
#include "vesk_host_kernel.h"

using loop_test::LoopHarness;
using loop_test::run_in_task;
using loop_test::run_in_thread;
using loop_test::Trace;
using Strings = std::vector<std::string>;

namespace {

// Time stands still unless a test advances it; every step is followed by a settled loop, so a
// firing is seen at the exact tick it happened.
class ManualTime {
  public:
    ManualTime() { vesk_host_tick_set_manual(true); }
    ~ManualTime() { vesk_host_tick_set_manual(false); }
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;
};

// Names itself with the tick of each firing, counted from `origin`.
struct Probe {
    LoopHarness* harness;
    Trace* trace;
    std::string name;
    uint32_t origin;
    // Stays null for a probe used as the loop's tick callback, which has no timer of its own.
    VeskEventLoopTimer* timer = nullptr;
};

// The note() call makes settle() look again after this firing, so a second timer due at the same
// tick still gets its turn before settle() returns.
void probe_fired(void* context) {
    auto* probe = static_cast<Probe*>(context);
    probe->harness->note();
    // Unsigned subtraction gives the right offset even if the tick counter wraps: origin
    // 0xFFFFFFFB and tick 5 give 10.
    probe->trace->add(probe->name + "@" + std::to_string(vesk_get_tick() - probe->origin));
}

void advance(LoopHarness& h, uint32_t ticks) {
    // Requests queued by run_on_loop are applied on a later turn: at the current tick.
    h.settle();
    // Single steps keep every firing on time. One big jump would make timers late, which the late
    // periodic test does on purpose.
    for (uint32_t i = 0; i < ticks; i++) {
        vesk_host_tick_advance(1);
        h.settle();
    }
}

// Runs body with a loop under manual time; probes start counting at the same tick.
template <typename Body>
void with_manual_loop(Body body) {
    run_in_task([&] {
        LoopHarness h;  // joined after the tick is given back: the join waits in ticks
        ManualTime time;
        Trace trace;
        // The tick is read after manual time begins, so none can pass between taking origin and
        // starting the body.
        body(h, trace, vesk_get_tick());
    });
}

// The timer keeps the address of probe as its callback context, so probe must stay in place until
// the timer is freed. Capturing the local by reference works because run_on_loop returns only
// after the lambda has run.
VeskEventLoopTimer* alloc_probe(LoopHarness& h, Probe& probe, VeskEventLoopTimerType type) {
    VeskEventLoopTimer* timer = nullptr;
    h.run_on_loop(
        [&] { timer = vesk_event_loop_timer_alloc(h.loop(), probe_fired, type, &probe); });
    probe.timer = timer;
    return timer;
}

// Tests free their timers before the harness goes out of scope, because its destructor frees the
// loop, and freeing a loop with an active timer is a failed check. No stop is needed first:
// periodic timers are freed here while still running.
void free_timer(LoopHarness& h, VeskEventLoopTimer* timer) {
    h.run_on_loop([&] { vesk_event_loop_timer_free(timer); });
}

}  // namespace

TEST(EventLoopTimer, StartThenStopOnTheSameTurnNeverFires) {
    with_manual_loop([](LoopHarness& h, Trace& trace, uint32_t origin) {
        Probe probe{&h, &trace, "t", origin};
        VeskEventLoopTimer* timer = alloc_probe(h, probe, VeskEventLoopTimerTypeOnce);
        // Both requests come from one callback, so the loop has no turn in between to apply the
        // start before the stop arrives.
        h.run_on_loop([&] {
            vesk_event_loop_timer_start(timer, 10);
            vesk_event_loop_timer_stop(timer);
        });
        // Runs well past the due tick 10, so a timer that survived the stop would show up in the
        // trace.
        advance(h, 30);
        EXPECT_EQ(trace.take(), Strings{});
        free_timer(h, timer);
    });
}

TEST(EventLoopTimer, RestartWithANewIntervalCountsFromTheRestart) {
    with_manual_loop([](LoopHarness& h, Trace& trace, uint32_t origin) {
        Probe probe{&h, &trace, "t", origin};
        VeskEventLoopTimer* timer = alloc_probe(h, probe, VeskEventLoopTimerTypeOnce);
        h.run_on_loop([&] { vesk_event_loop_timer_start(timer, 100); });
        advance(h, 30);
        h.run_on_loop([&] { vesk_event_loop_timer_start(timer, 50); });
        // The restart happens at 30, so the new deadline is 30 + 50 = 80. Time runs on to 200,
        // past the first deadline of 100, so a leftover firing from the first start would be
        // recorded too.
        advance(h, 170);
        EXPECT_EQ(trace.take(), (Strings{"t@80"}));
        free_timer(h, timer);
    });
}

TEST(EventLoopTimer, LatePeriodicTimerSkipsMissedPeriodsAndStaysOnItsGrid) {
    with_manual_loop([](LoopHarness& h, Trace& trace, uint32_t origin) {
        Probe probe{&h, &trace, "p", origin};
        VeskEventLoopTimer* timer = alloc_probe(h, probe, VeskEventLoopTimerTypePeriodic);
        h.run_on_loop([&] { vesk_event_loop_timer_start(timer, 100); });
        // Applies the start at origin before the jump. Otherwise the request could be applied at
        // 350 and the grid would begin there.
        h.settle();
        vesk_host_tick_advance(350);  // the loop could not run for 350 ms
        h.settle();
        // The periods at 100, 200 and 300 were all missed, yet they produce one late firing and
        // not three.
        EXPECT_EQ(trace.take(), (Strings{"p@350"}));
        // Time goes from 350 to 510. The next firings are at 400 and 500, multiples of 100 from
        // the start; counting from the late firing would give 450 instead.
        advance(h, 160);
        EXPECT_EQ(trace.take(), (Strings{"p@400", "p@500"}));
        free_timer(h, timer);
    });
}

TEST(EventLoopTimer, DueTimersFireOnConsecutiveTurnsFirstStartedFirst) {
    with_manual_loop([](LoopHarness& h, Trace& trace, uint32_t origin) {
        Probe a{&h, &trace, "a", origin};
        Probe b{&h, &trace, "b", origin};
        // b is allocated before a but started after it, so the expected order shows that the order
        // of starting decides, not the order of allocation.
        alloc_probe(h, b, VeskEventLoopTimerTypeOnce);
        // a's callback queues a pending call: it runs on the next turn, before b fires, only if
        // a single timer fires per turn.
        h.run_on_loop([&] {
            a.timer = vesk_event_loop_timer_alloc(
                h.loop(),
                [](void* context) {
                    auto* p = static_cast<Probe*>(context);
                    probe_fired(p);
                    vesk_event_loop_pend_callback(
                        p->harness->loop(),
                        [](void* c) { static_cast<Probe*>(c)->trace->add("pending"); }, p);
                },
                VeskEventLoopTimerTypeOnce, &a);
            vesk_event_loop_timer_start(a.timer, 10);
            vesk_event_loop_timer_start(b.timer, 10);
        });
        advance(h, 10);
        EXPECT_EQ(trace.take(), (Strings{"a@10", "pending", "b@10"}));
        free_timer(h, a.timer);
        free_timer(h, b.timer);
    });
}

TEST(EventLoopTimer, IsRunningShowsWhatTheLoopHasApplied) {
    with_manual_loop([](LoopHarness& h, Trace& trace, uint32_t origin) {
        Probe probe{&h, &trace, "t", origin};
        VeskEventLoopTimer* timer = alloc_probe(h, probe, VeskEventLoopTimerTypeOnce);
        // Each query is a separate run_on_loop call, so it sees the timer after the loop has had a
        // turn to apply the requests made by the call before it.
        auto running = [&] {
            bool result = false;
            h.run_on_loop([&] { result = vesk_event_loop_timer_is_running(timer); });
            return result;
        };
        // Starts as the opposite of the expected value, so the check below passes only if the
        // query really ran and returned false. right_after_stop does the same with false.
        bool right_after_start = true;
        h.run_on_loop([&] {
            vesk_event_loop_timer_start(timer, 5);
            // The start is still only queued at this point, so the timer does not count as running
            // yet.
            right_after_start = vesk_event_loop_timer_is_running(timer);
        });
        EXPECT_FALSE(right_after_start);
        EXPECT_TRUE(running());
        advance(h, 5);
        EXPECT_EQ(trace.take(), (Strings{"t@5"}));
        EXPECT_FALSE(running());  // a once timer is inactive after its firing
        h.run_on_loop([&] { vesk_event_loop_timer_start(timer, 5); });
        EXPECT_TRUE(running());
        bool right_after_stop = false;
        h.run_on_loop([&] {
            vesk_event_loop_timer_stop(timer);
            right_after_stop = vesk_event_loop_timer_is_running(timer);
        });
        // The mirror case: the stop is queued but not applied, so the timer still reports itself
        // as running.
        EXPECT_TRUE(right_after_stop);
        EXPECT_FALSE(running());
        free_timer(h, timer);
    });
}

TEST(EventLoopTimer, HundredPeriodicTimersStayOnTheirGrids) {
    constexpr int kTimers = 100;
    constexpr uint32_t kSpan = 600;
    with_manual_loop([](LoopHarness& h, Trace&, uint32_t origin) {
        // Each timer records into its own list, so a wrong firing can be traced to its interval
        // whatever order the timers share a tick in.
        struct Grid {
            LoopHarness* h;
            uint32_t origin;
            std::vector<uint32_t> fired;
            VeskEventLoopTimer* timer;
        };
        // Sized once and never grown, because each timer holds the address of its element and a
        // reallocation would leave those pointers dangling.
        std::vector<Grid> grids(kTimers);
        h.run_on_loop([&] {
            for (int i = 0; i < kTimers; i++) {
                grids[i].h = &h;
                grids[i].origin = origin;
                grids[i].timer = vesk_event_loop_timer_alloc(
                    h.loop(),
                    [](void* context) {
                        auto* g = static_cast<Grid*>(context);
                        g->h->note();
                        g->fired.push_back(vesk_get_tick() - g->origin);
                    },
                    VeskEventLoopTimerTypePeriodic, &grids[i]);
                // Intervals 5..104: many coincide on shared multiples, one firing per turn.
                vesk_event_loop_timer_start(grids[i].timer, 5 + i);
            }
        });
        // Many timers can be due at one tick: at 60 the intervals 5, 6, 10, 12, 15, 20, 30 and 60
        // all are. With one firing per turn that takes eight turns, and advance() must let them
        // all pass before the next step.
        advance(h, kSpan);
        for (int i = 0; i < kTimers; i++) {
            const uint32_t interval = 5 + i;
            std::vector<uint32_t> expected;
            // Interval 5 expects 120 firings, from 5 to 600; interval 104 expects five, the last
            // at 520, since 624 is past the span.
            for (uint32_t t = interval; t <= kSpan; t += interval) {
                expected.push_back(t);
            }
            EXPECT_EQ(grids[i].fired, expected) << "interval " << interval;
        }
        h.run_on_loop([&] {
            for (Grid& g : grids) {
                vesk_event_loop_timer_free(g.timer);
            }
        });
    });
}

TEST(EventLoopTimer, IntervalZeroIsDueOnEveryTurn) {
    with_manual_loop([](LoopHarness& h, Trace&, uint32_t) {
        struct Count {
            LoopHarness* h;
            int calls = 0;
            VeskEventLoopTimer* timer = nullptr;
        } count{&h};
        h.run_on_loop([&] {
            count.timer = vesk_event_loop_timer_alloc(
                h.loop(),
                [](void* context) {
                    auto* c = static_cast<Count*>(context);
                    // Stops itself after three turns without time moving.
                    if (++c->calls == 3) {
                        // A stop requested inside the timer's own callback must take effect before
                        // the next firing, or the count would go past 3.
                        vesk_event_loop_timer_stop(c->timer);
                    }
                    c->h->note();
                },
                VeskEventLoopTimerTypePeriodic, &count);
            vesk_event_loop_timer_start(count.timer, 0);
        });
        // No tick is advanced here. settle() can return only because the timer stops itself: a
        // zero-interval timer notes activity on every turn, so the loop would never look quiet.
        h.settle();
        EXPECT_EQ(count.calls, 3);
        free_timer(h, count.timer);
    });
}

TEST(EventLoopTick, TickRunsOnTurnsWithoutAFiringAndKeepsItsPeriod) {
    with_manual_loop([](LoopHarness& h, Trace& trace, uint32_t origin) {
        Probe tick{&h, &trace, "tick", origin};
        Probe timer{&h, &trace, "timer", origin};
        alloc_probe(h, timer, VeskEventLoopTimerTypeOnce);
        h.run_on_loop([&] {
            vesk_event_loop_tick_set(h.loop(), 10, probe_fired, &tick);
            vesk_event_loop_timer_start(timer.timer, 20);
        });
        // The span ends at 35, between the tick callbacks due at 30 and 40.
        advance(h, 35);
        // At 20 the timer takes the turn; the tick follows on the next turn at the same tick.
        EXPECT_EQ(trace.take(), (Strings{"tick@10", "timer@20", "tick@20", "tick@30"}));
        // Period 0 with no callback turns the tick off. The next 20 ticks pass 40 and 50, where it
        // would have run again.
        h.run_on_loop([&] { vesk_event_loop_tick_set(h.loop(), 0, nullptr, nullptr); });
        advance(h, 20);
        EXPECT_EQ(trace.take(), Strings{});
        free_timer(h, timer.timer);
    });
}

struct TimerMisuseCase {
    const char* name;
    void (*misuse)(VeskEventLoop* loop, VeskEventLoopTimer* timer);
    // Pattern matched against the stderr of the exiting process. A case overrides it when the
    // reporting thread matters as well.
    const char* report = "vesk_check failed";
};

// Shows the case by its name, not as raw bytes.
void PrintTo(const TimerMisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class EventLoopTimerMisuse : public testing::TestWithParam<TimerMisuseCase> {};

TEST_P(EventLoopTimerMisuse, IsAFailedCheck) {
    const TimerMisuseCase c = GetParam();
    // The statement runs in a child process, so the loop and timer live only there and need no
    // cleanup. If the misuse returned normally, the test would fail, because the child must exit
    // with code 70.
    EXPECT_EXIT(run_in_thread([&] {
                    VeskEventLoop* loop = vesk_event_loop_alloc();
                    // The loop is never run, so the failed check has to come from the misused call
                    // itself, not from a later turn that applies queued requests.
                    VeskEventLoopTimer* timer = vesk_event_loop_timer_alloc(
                        loop, [](void*) {}, VeskEventLoopTimerTypeOnce, nullptr);
                    c.misuse(loop, timer);
                }),
                testing::ExitedWithCode(70), c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, EventLoopTimerMisuse,
    testing::Values(TimerMisuseCase{"FreeTwice",
                                    [](VeskEventLoop*, VeskEventLoopTimer* timer) {
                                        vesk_event_loop_timer_free(timer);
                                        vesk_event_loop_timer_free(timer);
                                    }},
                    TimerMisuseCase{"StartAfterFree",
                                    [](VeskEventLoop*, VeskEventLoopTimer* timer) {
                                        vesk_event_loop_timer_free(timer);
                                        vesk_event_loop_timer_start(timer, 1);
                                    }},
                    TimerMisuseCase{"StartFromAnotherThread",
                                    [](VeskEventLoop*, VeskEventLoopTimer* timer) {
                                        // run_on_new_thread names its thread "Other", and the
                                        // pattern below requires that name, which shows the check
                                        // failed in the calling thread.
                                        loop_test::run_on_new_thread(
                                            [timer] { vesk_event_loop_timer_start(timer, 1); });
                                    },
                                    "\\[Other\\] vesk_check failed"},
                    TimerMisuseCase{"AllocWithTypeOutOfRange",
                                    [](VeskEventLoop* loop, VeskEventLoopTimer*) {
                                        vesk_event_loop_timer_alloc(
                                            loop, [](void*) {},
                                            static_cast<VeskEventLoopTimerType>(2), nullptr);
                                    }},
                    TimerMisuseCase{"LoopFreedWithAnActiveTimer",
                                    [](VeskEventLoop* loop, VeskEventLoopTimer* timer) {
                                        // No turn has applied this start when the loop is freed,
                                        // and the free is still expected to fail the check.
                                        vesk_event_loop_timer_start(timer, 1000);
                                        vesk_event_loop_free(loop);
                                    }}),
    firmware_env::CaseName());
