/*
 * Exercises the event loop with message queues, stream buffers, timers, pending calls, custom
 * event bits and thread signals. Most tests let a harness drive the loop: they change
 * subscriptions through run_on_loop, call settle, and then compare the trace that the callbacks
 * wrote with the exact expected order. The context structs live on the test's stack and are handed
 * over by pointer, so a subscription has to end before its struct and its object go away. Tests
 * that need to see the loop's allocation, leftovers or thread signal build the loop by hand on a
 * thread. Misuse is checked in death tests that expect exit code 70 and a matching report.
 */
#include "core/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/message_queue.h"
#include "core/status.h"
#include "core/stream_buffer.h"
#include "core/thread.h"
#include "loop_harness.h"
#include "vesk_cpu.h"

using loop_test::LoopHarness;
using loop_test::run_in_task;
using loop_test::run_in_thread;
using loop_test::Trace;
using Strings = std::vector<std::string>;

namespace {

// The puts use a zero timeout, so giving more values than the capacity fails the test instead of
// blocking it. The caller owns the queue and frees it, except where a callback does so.
VeskMessageQueue* queue_with(std::initializer_list<int> values, uint32_t capacity = 8) {
    VeskMessageQueue* queue = vesk_message_queue_alloc(capacity, sizeof(int));
    for (int value : values) {
        EXPECT_EQ(vesk_message_queue_put(queue, &value, 0), VeskStatusOk);
    }
    return queue;
}

// With a zero timeout a full queue shows up as a failed expectation, not as a hang.
void put(VeskMessageQueue* queue, int value) {
    EXPECT_EQ(vesk_message_queue_put(queue, &value, 0), VeskStatusOk);
}

// A subscriber that names itself in the trace with the message it took (or '-' for none).
struct Watch {
    LoopHarness* harness;
    Trace* trace;
    std::string name;
    // When false the message stays in the queue and the entry ends in '-', which lets a test see
    // calls that do not consume anything.
    bool take = true;
    bool unsubscribe_self = false;
    // Set together with unsubscribe_self unless the loop has already dropped the subscription, as
    // it does for a Once subscriber.
    bool free_object = false;
    VeskMessageQueue* unsubscribe_other = nullptr;
    // Works for one call: the callback clears it before it stops the loop.
    bool stop_loop = false;
};

// Takes at most one message per call, so the number of trace entries equals the number of visits
// the loop made. The entry is written before the optional actions, which keeps it in the trace
// even when the callback then removes its own object.
void watch_callback(void* object, void* context) {
    auto* watch = static_cast<Watch*>(context);
    auto* queue = static_cast<VeskMessageQueue*>(object);
    watch->harness->note();
    std::string entry = watch->name;
    int value = 0;
    if (watch->take && vesk_message_queue_get(queue, &value, 0) == VeskStatusOk) {
        entry += std::to_string(value);
    } else {
        entry += "-";
    }
    watch->trace->add(entry);
    VeskEventLoop* loop = watch->harness->loop();
    // Unsubscribing has to come before the free below, because the loop would otherwise keep a
    // subscription to an object that no longer exists.
    if (watch->unsubscribe_self) {
        vesk_event_loop_unsubscribe(loop, queue);
    }
    if (watch->free_object) {
        vesk_message_queue_free(queue);
    }
    if (watch->unsubscribe_other != nullptr) {
        vesk_event_loop_unsubscribe(loop, watch->unsubscribe_other);
    }
    if (watch->stop_loop) {
        // Cleared first so that the visits after a rerun do not stop the loop again.
        watch->stop_loop = false;
        vesk_event_loop_stop(loop);
    }
}

// The watch is passed on as a bare pointer, so it must outlive the subscription; the tests keep it
// on the stack next to the harness.
void subscribe(LoopHarness& h, VeskMessageQueue* queue, VeskEventLoopEvent event, Watch* watch) {
    h.run_on_loop([&] {
        vesk_event_loop_subscribe_message_queue(h.loop(), queue, event, watch_callback, watch);
    });
}

// Takes any object pointer, so it serves both message queues and stream buffers.
void unsubscribe(LoopHarness& h, void* object) {
    h.run_on_loop([&] { vesk_event_loop_unsubscribe(h.loop(), object); });
}

}  // namespace

// Subscribing must itself notice the three messages, as no put follows to announce them. The
// callback takes one message per call, so a level subscriber needs three visits: a1, a2, a3.
TEST(EventLoopObjects, LevelSubscriberDrainsBacklogPresentBeforeSubscribing) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        VeskMessageQueue* queue = queue_with({1, 2, 3});
        Watch watch{&h, &trace, "a"};
        subscribe(h, queue, VeskEventLoopEventIn, &watch);
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"a1", "a2", "a3"}));
        // The queue is empty by now, so this shows that a drained level subscriber is woken again
        // by a new message.
        put(queue, 4);
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"a4"}));
        unsubscribe(h, queue);
        vesk_message_queue_free(queue);
    });
}

// An item that still has data after its visit goes to the back of the waiting list. That gives a1,
// b7, a2, b8; draining one object at a time would give a1, a2, b7, b8.
TEST(EventLoopObjects, LevelSubscribersTakeTurnsInWaitingListOrder) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        VeskMessageQueue* a = queue_with({1, 2});
        VeskMessageQueue* b = queue_with({7, 8});
        Watch wa{&h, &trace, "a"};
        Watch wb{&h, &trace, "b"};
        // Both subscriptions are made in one callback so that both items are waiting before the
        // first visit. In two separate callbacks, a could be drained before b is even subscribed.
        h.run_on_loop([&] {
            vesk_event_loop_subscribe_message_queue(h.loop(), a, VeskEventLoopEventIn,
                                                    watch_callback, &wa);
            vesk_event_loop_subscribe_message_queue(h.loop(), b, VeskEventLoopEventIn,
                                                    watch_callback, &wb);
        });
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"a1", "b7", "a2", "b8"}));
        unsubscribe(h, a);
        unsubscribe(h, b);
        vesk_message_queue_free(a);
        vesk_message_queue_free(b);
    });
}

TEST(EventLoopObjects, OutSubscriberIsCalledWhileThereIsRoom) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        // One of the two slots is taken, which leaves room for exactly one call.
        VeskMessageQueue* queue = queue_with({1}, 2);
        Watch watch{&h, &trace, "o", false};
        // Fills the queue on each call; the call after the last slot is gone does not happen.
        struct Filler {
            Watch* watch;
            int next = 10;
        } filler{&watch};
        // The first call puts 10 and fills the queue, so the level condition for Out ends and no
        // second call follows. Taking one message out later frees a slot, and the next call puts
        // 11.
        h.run_on_loop([&] {
            vesk_event_loop_subscribe_message_queue(
                h.loop(), queue, VeskEventLoopEventOut,
                [](void* object, void* context) {
                    auto* f = static_cast<Filler*>(context);
                    f->watch->harness->note();
                    f->watch->trace->add("o" + std::to_string(f->next));
                    vesk_message_queue_put(static_cast<VeskMessageQueue*>(object), &f->next, 0);
                    f->next++;
                },
                &filler);
        });
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"o10"}));
        int value = 0;
        // Removes the original 1, leaving 10 in the queue and one free slot, which is what wakes
        // the Out subscriber.
        EXPECT_EQ(vesk_message_queue_get(queue, &value, 0), VeskStatusOk);
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"o11"}));
        unsubscribe(h, queue);
        vesk_message_queue_free(queue);
    });
}

TEST(EventLoopObjects, EdgeSubscriberThatDoesNotReadWaitsForTheNextTriggeringSend) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        // The buffer holds 16 bytes and has a trigger level of 4, so fewer than four bytes do not
        // notify a reader.
        VeskStreamBuffer* buffer = vesk_stream_buffer_alloc(16, 4);
        struct Edge {
            LoopHarness* h;
            Trace* trace;
        } edge{&h, &trace};
        h.run_on_loop([&] {
            vesk_event_loop_subscribe_stream_buffer(
                h.loop(), buffer, VeskEventLoopEventIn | VeskEventLoopEventFlagEdge,
                [](void* object, void* context) {
                    auto* e = static_cast<Edge*>(context);
                    e->h->note();
                    // Records how much is available without reading it. Since the bytes stay in
                    // the buffer, a level subscriber would be called over and over here.
                    e->trace->add(std::to_string(vesk_stream_buffer_bytes_available(
                        static_cast<VeskStreamBuffer*>(object))));
                },
                &edge);
        });
        const uint8_t bytes[4] = {1, 2, 3, 4};
        // Returns only the entries made since the last take, so each expectation covers a single
        // send.
        auto send_and_settle = [&](size_t length) {
            EXPECT_EQ(vesk_stream_buffer_send(buffer, bytes, length, 0), length);
            h.settle();
            return trace.take();
        };
        EXPECT_EQ(send_and_settle(2), Strings{});  // below the trigger level
        EXPECT_EQ(send_and_settle(2), (Strings{"4"}));
        h.settle();
        EXPECT_EQ(trace.take(), Strings{});  // data still there, but no new notification
        // Five bytes are now at or above the trigger level, so even a single byte counts as a new
        // triggering send.
        EXPECT_EQ(send_and_settle(1), (Strings{"5"}));
        unsubscribe(h, buffer);
        vesk_stream_buffer_free(buffer);
    });
}

TEST(EventLoopObjects, OnceSubscriberIsCalledOnceAndUnsubscribed) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        VeskMessageQueue* queue = queue_with({});
        // Not taking the message matters: an item that stayed subscribed would be called again for
        // the data left behind, so the single entry proves the removal.
        Watch watch{&h, &trace, "x", false};
        subscribe(h, queue, VeskEventLoopEventIn | VeskEventLoopEventFlagOnce, &watch);
        put(queue, 1);
        h.settle();
        put(queue, 2);
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"x-"}));
        bool subscribed = true;
        h.run_on_loop([&] { subscribed = vesk_event_loop_is_subscribed(h.loop(), queue); });
        EXPECT_FALSE(subscribed);
        // Both messages are still there: the first was not taken, and the second found no
        // subscriber.
        EXPECT_EQ(vesk_message_queue_get_count(queue), 2u);
        // No unsubscribe comes first, because the loop already removed the item and unsubscribing
        // an unknown object crashes.
        vesk_message_queue_free(queue);
    });
}

// The object goes away inside its own callback: the loop must neither touch the object again
// nor free the item before the callback returned (AddressSanitizer sees either).
struct SelfRemovalCase {
    const char* name;
    VeskEventLoopEvent event;
    // False for Once, where the loop itself ends the subscription; a second unsubscribe in the
    // callback would hit the check for unknown objects.
    bool callback_unsubscribes;
};

// Shows the case by its name, not as raw bytes.
void PrintTo(const SelfRemovalCase& c, std::ostream* os) {
    *os << c.name;
}

class EventLoopSelfRemoval : public testing::TestWithParam<SelfRemovalCase> {};

// Subscribes to an empty queue, so that the one put leads to exactly one visit. In that visit the
// callback takes the 5 and then destroys the queue, and the loop has to finish the turn without
// it.
TEST_P(EventLoopSelfRemoval, ObjectUnsubscribedAndFreedInsideItsCallback) {
    const SelfRemovalCase c = GetParam();
    run_in_task([&] {
        LoopHarness h;
        Trace trace;
        VeskMessageQueue* queue = queue_with({});
        Watch watch{&h, &trace, "s"};
        watch.unsubscribe_self = c.callback_unsubscribes;
        watch.free_object = true;
        subscribe(h, queue, c.event, &watch);
        put(queue, 5);
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"s5"}));
        bool subscribed = true;
        // The callback has freed the queue by now, so only its old address is passed here. There
        // is also no free at the end of this test.
        h.run_on_loop([&] { subscribed = vesk_event_loop_is_subscribed(h.loop(), queue); });
        EXPECT_FALSE(subscribed);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, EventLoopSelfRemoval,
    testing::Values(
        SelfRemovalCase{"Level", VeskEventLoopEventIn, true},
        SelfRemovalCase{"Edge", VeskEventLoopEventIn | VeskEventLoopEventFlagEdge, true},
        SelfRemovalCase{"Once", VeskEventLoopEventIn | VeskEventLoopEventFlagOnce, false}),
    firmware_env::CaseName());

// The first callback removes an item that is already in line for a visit. The loop must take it
// out of the waiting list too, or it would call back for a subscription that is gone.
TEST(EventLoopObjects, UnsubscribingAWaitingItemFromAnotherCallbackDropsItsVisit) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        VeskMessageQueue* a = queue_with({1});
        VeskMessageQueue* b = queue_with({2});
        Watch wa{&h, &trace, "a"};
        Watch wb{&h, &trace, "b"};
        wa.unsubscribe_other = b;
        // One callback for both subscriptions, so b is certainly waiting when a's callback runs.
        h.run_on_loop([&] {
            vesk_event_loop_subscribe_message_queue(h.loop(), a, VeskEventLoopEventIn,
                                                    watch_callback, &wa);
            vesk_event_loop_subscribe_message_queue(h.loop(), b, VeskEventLoopEventIn,
                                                    watch_callback, &wb);
        });
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"a1"}));
        // The message was never taken, which confirms that b's callback did not run at all.
        EXPECT_EQ(vesk_message_queue_get_count(b), 1u);
        // Only a is unsubscribed here, since its callback has already removed b.
        unsubscribe(h, a);
        vesk_message_queue_free(a);
        vesk_message_queue_free(b);
    });
}

TEST(EventLoopRun, StopLeavesWaitingItemsForALaterNotificationAfterRerun) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        VeskMessageQueue* queue = queue_with({1, 2});
        Watch watch{&h, &trace, "a"};
        watch.stop_loop = true;
        // First visit takes 1 and stops: the stop and the item's next visit arrive together.
        subscribe(h, queue, VeskEventLoopEventIn, &watch);
        // Waiting for the stop makes sure that the trace holds all of the first run before it is
        // taken.
        h.wait_stopped();
        EXPECT_EQ(trace.take(), (Strings{"a1"}));
        h.resume();
        h.settle();
        // Message 2 is still in the queue, yet running the loop again does not by itself lead to a
        // visit.
        EXPECT_EQ(trace.take(), Strings{});
        // The put notifies the loop again. The level subscriber then drains the older message as
        // well, so a2 comes before a3.
        put(queue, 3);
        h.settle();
        EXPECT_EQ(trace.take(), (Strings{"a2", "a3"}));
        unsubscribe(h, queue);
        vesk_message_queue_free(queue);
    });
}

TEST(EventLoopCustom, BitsRaisedTwiceBeforeRunArriveInOneCall) {
    run_in_task([] {
        LoopHarness h;
        std::vector<uint32_t> seen;
        h.on_custom = [&](uint32_t events) { seen.push_back(events); };
        // With the loop stopped, no turn can pick up the bits between the three calls below, so
        // they must be merged.
        h.stop_and_wait();
        vesk_event_loop_set_custom_event(h.loop(), 1);
        vesk_event_loop_set_custom_event(h.loop(), 4);
        vesk_event_loop_set_custom_event(h.loop(), 4);
        h.resume();
        h.settle();
        // The bits are combined with OR: 1 | 4 | 4 is 5, so raising the same bit twice leaves no
        // trace of the second time.
        EXPECT_EQ(seen, (std::vector<uint32_t>{5}));
    });
}

// Raised bits must survive a turn that has no callback to give them to. The value 6 has two bits
// set, and both have to come in one call.
TEST(EventLoopCustom, EventsRaisedBeforeTheCallbackIsInstalledAreDeliveredAfterwards) {
    struct Probe {
        VeskEventLoop* loop;
        std::vector<uint32_t> seen;
    } probe{};
    run_in_thread([&] {
        probe.loop = vesk_event_loop_alloc();
        // Raised before the loop runs, so the first turn already finds the bits.
        vesk_event_loop_set_custom_event(probe.loop, 6);
        // Installed by a timer, that is after a turn that found the bits without a callback.
        VeskEventLoopTimer* install = vesk_event_loop_timer_alloc(
            probe.loop,
            [](void* context) {
                auto* p = static_cast<Probe*>(context);
                vesk_event_loop_set_custom_event_callback(
                    p->loop,
                    [](uint32_t events, void* ctx) {
                        auto* q = static_cast<Probe*>(ctx);
                        q->seen.push_back(events);
                        // Without this stop the run call below would not return.
                        vesk_event_loop_stop(q->loop);
                    },
                    p);
            },
            VeskEventLoopTimerTypeOnce, &probe);
        vesk_event_loop_timer_start(install, 0);
        vesk_event_loop_run(probe.loop);
        // The timer belongs to the loop, so it is freed before the loop is.
        vesk_event_loop_timer_free(install);
        vesk_event_loop_free(probe.loop);
    });
    EXPECT_EQ(probe.seen, (std::vector<uint32_t>{6}));
}

// Bits may be merged into any number of calls, so the test does not count calls. It checks that
// the union is complete and that no bit came twice.
TEST(EventLoopCustom, EveryBitRaisedFromAnotherThreadArrivesExactlyOnce) {
    run_in_task([] {
        LoopHarness h;
        uint32_t seen = 0;
        int duplicates = 0;
        h.on_custom = [&](uint32_t events) {
            // Counts the bits that an earlier call already delivered: with seen 0x3 and events 0x6
            // the overlap is 0x2, which adds one.
            duplicates += __builtin_popcount(seen & events);
            seen |= events;
        };
        VeskEventLoop* loop = h.loop();
        loop_test::run_on_new_thread([loop] {
            for (int bit = 0; bit < 16; bit++) {
                vesk_event_loop_set_custom_event(loop, 1u << bit);
                // Bits 0, 4, 8 and 12 are followed by a zero delay, which breaks up the series so
                // that the loop may run between the calls.
                if (bit % 4 == 0) {
                    vesk_delay_tick(0);
                }
            }
        });
        h.settle();
        EXPECT_EQ(seen, 0xFFFFu);
        EXPECT_EQ(duplicates, 0);
    });
}

namespace {

constexpr uint32_t kTestIrq = 21;
// The interrupt handler takes no arguments, so the test hands it the loop and the queue through
// these globals. They must be set before the interrupt is enabled.
VeskEventLoop* g_irq_loop = nullptr;
VeskMessageQueue* g_irq_queue = nullptr;
// Atomic because the handler writes it on the dispatch thread while the test reads it from its own
// task.
std::atomic<uint32_t> g_irq_ipsr{0};

// Uses a zero timeout, as an interrupt handler must not wait. The 42 shows up in the trace as q42
// and 0x100 as custom256.
void test_irq_handler() {
    g_irq_ipsr = vesk_cpu_get_ipsr();
    int value = 42;
    vesk_message_queue_put(g_irq_queue, &value, 0);
    vesk_event_loop_set_custom_event(g_irq_loop, 0x100);
}

}  // namespace

TEST(EventLoopCustom, InterruptHandlerWakesTheLoopWithCustomEventsAndQueuePuts) {
    run_in_task([] {
        LoopHarness h;
        Trace trace;
        h.on_custom = [&](uint32_t events) { trace.add("custom" + std::to_string(events)); };
        VeskMessageQueue* queue = queue_with({});
        Watch watch{&h, &trace, "q"};
        // Edge is enough here, because the callback takes the only message on its first visit.
        subscribe(h, queue, VeskEventLoopEventIn | VeskEventLoopEventFlagEdge, &watch);
        g_irq_loop = h.loop();
        g_irq_queue = queue;
        vesk_cpu_irq_set_handler(kTestIrq, test_irq_handler);
        vesk_cpu_irq_enable(kTestIrq);
        vesk_cpu_irq_set_pending(kTestIrq);
        // The handler runs on the dispatch thread, at a moment of its own.
        while (trace.size() < 2) {
            h.settle();
        }
        // On a Cortex-M the IPSR holds the exception number, and external interrupts start at 16,
        // so interrupt 21 reads as 37. This proves that the calls were made in interrupt context.
        EXPECT_EQ(g_irq_ipsr.load(), 16 + kTestIrq);
        Strings seen = trace.take();
        // The put and the custom event may be handled in one turn or in two, so the order of the
        // entries is not part of the check.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (Strings{"custom256", "q42"}));
        // Disabled before the queue is freed, because the handler would put into it.
        vesk_cpu_irq_disable(kTestIrq);
        unsubscribe(h, queue);
        vesk_message_queue_free(queue);
    });
}

// The first call queues a third while the second is already waiting, so the third goes to the end:
// p1, p2, p3. The pass continues until the list is empty, and only then does the custom callback
// run.
TEST(EventLoopPending, CallsRunInOrderAndThoseTheyQueueRunInTheSamePass) {
    run_in_task([] {
        LoopHarness h;
        struct Ctx {
            LoopHarness* h;
            Trace trace;
        } ctx{&h, {}};
        h.on_custom = [&](uint32_t) { ctx.trace.add("custom"); };
        // Both calls are queued inside one loop callback, so neither can run before the other is
        // in the list.
        h.run_on_loop([&] {
            vesk_event_loop_pend_callback(
                h.loop(),
                [](void* context) {
                    auto* c = static_cast<Ctx*>(context);
                    c->trace.add("p1");
                    // Queued now: runs before this turn's custom callback.
                    vesk_event_loop_pend_callback(
                        c->h->loop(),
                        [](void* context2) { static_cast<Ctx*>(context2)->trace.add("p3"); }, c);
                    vesk_event_loop_set_custom_event(c->h->loop(), 1);
                },
                &ctx);
            vesk_event_loop_pend_callback(
                h.loop(), [](void* context) { static_cast<Ctx*>(context)->trace.add("p2"); }, &ctx);
        });
        h.settle();
        EXPECT_EQ(ctx.trace.take(), (Strings{"p1", "p2", "p3", "custom"}));
    });
}

// One turn that finds an object event, a timer request, a pending call and custom events handles
// them in that order: the object's callback still sees the timer unapplied, the pending call sees
// it applied, and the custom callback comes last.
TEST(EventLoopRun, OneTurnHandlesObjectsThenTimerRequestsThenPendingCallsThenCustomEvents) {
    run_in_task([] {
        LoopHarness h;
        struct Ctx {
            LoopHarness* h;
            Trace trace;
            VeskEventLoopTimer* timer;
            VeskMessageQueue* queue;
        } ctx{&h, {}, nullptr, queue_with({})};
        // Whether the timer counts as running tells if its start request has been applied yet, and
        // each stage adds this to its trace entry.
        auto running = [](Ctx* c) {
            return vesk_event_loop_timer_is_running(c->timer) ? "+timer" : "-timer";
        };
        h.on_custom = [&](uint32_t) { ctx.trace.add(std::string("custom") + running(&ctx)); };
        h.run_on_loop([&] {
            ctx.timer = vesk_event_loop_timer_alloc(
                h.loop(), [](void*) {}, VeskEventLoopTimerTypeOnce, nullptr);
            vesk_event_loop_subscribe_message_queue(
                h.loop(), ctx.queue, VeskEventLoopEventIn,
                [](void* object, void* context) {
                    auto* c = static_cast<Ctx*>(context);
                    int value = 0;
                    // The message has to be taken, or the level subscription would bring further
                    // "object" entries.
                    EXPECT_EQ(
                        vesk_message_queue_get(static_cast<VeskMessageQueue*>(object), &value, 0),
                        VeskStatusOk);
                    c->trace.add(std::string("object") + (vesk_event_loop_timer_is_running(c->timer)
                                                              ? "+timer"
                                                              : "-timer"));
                },
                &ctx);
        });
        // Lets the loop finish the setup, so that the turn under test contains nothing but the
        // four things raised next.
        h.settle();
        h.run_on_loop([&] {
            // All four raised inside one callback: the next turn finds them together.
            put(ctx.queue, 1);
            // The period is long so that the timer does not fire during the test; only its running
            // state matters.
            vesk_event_loop_timer_start(ctx.timer, 60000);
            vesk_event_loop_pend_callback(
                h.loop(),
                [](void* context) {
                    auto* c = static_cast<Ctx*>(context);
                    c->trace.add(
                        std::string("pending") +
                        (vesk_event_loop_timer_is_running(c->timer) ? "+timer" : "-timer"));
                },
                &ctx);
            vesk_event_loop_set_custom_event(h.loop(), 1);
        });
        h.settle();
        EXPECT_EQ(ctx.trace.take(), (Strings{"object-timer", "pending+timer", "custom+timer"}));
        // Stop and free go into separate callbacks with a settle between them, which gives the
        // loop a turn to act on the stop before the timer is freed.
        h.run_on_loop([&] {
            vesk_event_loop_timer_stop(ctx.timer);
            vesk_event_loop_unsubscribe(h.loop(), ctx.queue);
        });
        h.settle();
        h.run_on_loop([&] { vesk_event_loop_timer_free(ctx.timer); });
        vesk_message_queue_free(ctx.queue);
    });
}

struct LeftoverCase {
    const char* name;
    // Called on the loop's own thread between alloc and free. The loop is not run, so whatever
    // this raises is still there at the free.
    void (*leave)(VeskEventLoop* loop);
    const char* expected;  // message logged by the free, or nullptr for none
};

// Shows the case by its name, not as raw bytes.
void PrintTo(const LeftoverCase& c, std::ostream* os) {
    *os << c.name;
}

class EventLoopFreeLeftovers : public testing::TestWithParam<LeftoverCase> {};

// The log capture stays in the kernel task while the loop lives and dies on a new thread.
// Comparing the whole list means that an extra message fails the case as well, and the Nothing
// case must log none.
TEST_P(EventLoopFreeLeftovers, FreeReportsUnprocessedFlags) {
    const LeftoverCase c = GetParam();
    Strings messages;
    run_in_task([&] {
        loop_test::LogMessages log;  // the log is for kernel tasks
        loop_test::run_on_new_thread([&] {
            VeskEventLoop* loop = vesk_event_loop_alloc();
            c.leave(loop);
            vesk_event_loop_free(loop);
        });
        messages = log.take();
    });
    if (c.expected != nullptr) {
        EXPECT_EQ(messages, (Strings{c.expected}));
    } else {
        EXPECT_EQ(messages, Strings{});
    }
}

// The logged number is a mask of the flags left over. One pending call leaves a single bit, 0x8,
// while stop and custom event together leave two, 0x10 | 0x02 = 0x12.
INSTANTIATE_TEST_SUITE_P(Flags, EventLoopFreeLeftovers,
                         testing::Values(LeftoverCase{"Nothing", [](VeskEventLoop*) {}, nullptr},
                                         LeftoverCase{"Pending",
                                                      [](VeskEventLoop* loop) {
                                                          vesk_event_loop_pend_callback(
                                                              loop,
                                                              [](void*) {
                                                                  ADD_FAILURE()
                                                                      << "discarded call ran";
                                                              },
                                                              nullptr);
                                                      },
                                                      "Some events were not processed: 0x8"},
                                         LeftoverCase{"StopAndCustom",
                                                      [](VeskEventLoop* loop) {
                                                          vesk_event_loop_stop(loop);
                                                          vesk_event_loop_set_custom_event(loop, 1);
                                                      },
                                                      "Some events were not processed: 0x12"}),
                         firmware_env::CaseName());

// Allocating the loop installs its signal callback on the current thread, and freeing the loop
// takes it away. The results are kept in the probe and checked once the thread's work is done.
TEST(EventLoopRun, SignalCallbackIsInstalledOnTheThreadAndExitStopsTheLoop) {
    struct Probe {
        VeskEventLoop* loop;
        bool installed;
        bool other_signal;
        bool removed;
    } probe{};
    run_in_thread([&] {
        VeskThread* self = vesk_thread_get_current();
        probe.loop = vesk_event_loop_alloc();
        probe.installed = vesk_thread_get_signal_callback(self) == vesk_event_loop_signal_callback;
        // Pended before the run, so the signals are handled from inside the running loop.
        vesk_event_loop_pend_callback(
            probe.loop,
            [](void* context) {
                auto* p = static_cast<Probe*>(context);
                // A signal that the loop does not handle is reported back as false, and the loop
                // goes on running.
                p->other_signal =
                    vesk_event_loop_signal_callback(VeskSignalCustom, nullptr, p->loop);
                EXPECT_TRUE(vesk_event_loop_signal_callback(VeskSignalExit, nullptr, p->loop));
            },
            &probe);
        vesk_event_loop_run(probe.loop);  // returns only through the exit signal
        vesk_event_loop_free(probe.loop);
        probe.removed = vesk_thread_get_signal_callback(self) == nullptr;
    });
    EXPECT_TRUE(probe.installed);
    EXPECT_FALSE(probe.other_signal);
    EXPECT_TRUE(probe.removed);
}

// Misuse stops the system: each case runs on a fresh loop thread and must crash with the text.
struct MisuseCase {
    const char* name;
    // Gets a loop just allocated on the current thread, and has to crash before it returns.
    void (*misuse)(VeskEventLoop* loop);
    // A regular expression matched against the error output of the child process, which is why
    // literal brackets are escaped in the cases below.
    const char* report;
};

// Shows the case by its name, not as raw bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class EventLoopMisuse : public testing::TestWithParam<MisuseCase> {};

// EXPECT_EXIT runs the statement in a child process, so the crash does not end the test program
// and no case has to tidy up its loop or queues.
TEST_P(EventLoopMisuse, Crashes) {
    const MisuseCase c = GetParam();
    EXPECT_EXIT(run_in_thread([&] { c.misuse(vesk_event_loop_alloc()); }),
                testing::ExitedWithCode(70), c.report);
}

// Only fills the callback argument: the cases that subscribe with it do not run their loops, so it
// is not called.
void noop_callback(void*, void*) {}

INSTANTIATE_TEST_SUITE_P(
    Checks, EventLoopMisuse,
    testing::Values(MisuseCase{"SubscribeTwice",
                               [](VeskEventLoop* loop) {
                                   VeskMessageQueue* q = vesk_message_queue_alloc(1, 4);
                                   vesk_event_loop_subscribe_message_queue(
                                       loop, q, VeskEventLoopEventIn, noop_callback, nullptr);
                                   // Asks for the other direction on purpose: a loop accepts an
                                   // object once, whatever the event.
                                   vesk_event_loop_subscribe_message_queue(
                                       loop, q, VeskEventLoopEventOut, noop_callback, nullptr);
                               },
                               "vesk_check failed"},
                    MisuseCase{"SecondInListenerFromAnotherLoop",
                               [](VeskEventLoop* loop) {
                                   // Static so that the second lambda, which captures nothing, can
                                   // reach the same queue from the other thread.
                                   static VeskMessageQueue* q = vesk_message_queue_alloc(1, 4);
                                   vesk_event_loop_subscribe_message_queue(
                                       loop, q, VeskEventLoopEventIn, noop_callback, nullptr);
                                   // The second loop has no subscription of its own yet, so the
                                   // refusal comes from the queue already having an In listener.
                                   // The report names the second thread, which proves that the
                                   // first subscription went through.
                                   loop_test::run_on_new_thread([] {
                                       vesk_event_loop_subscribe_message_queue(
                                           vesk_event_loop_alloc(), q, VeskEventLoopEventIn,
                                           noop_callback, nullptr);
                                   });
                               },
                               "\\[Other\\] vesk_check failed"},
                    MisuseCase{"SubscribeWithoutDirection",
                               [](VeskEventLoop* loop) {
                                   // Edge only modifies a direction; without In or Out there is
                                   // nothing to wait for.
                                   VeskMessageQueue* q = vesk_message_queue_alloc(1, 4);
                                   vesk_event_loop_subscribe_message_queue(
                                       loop, q, VeskEventLoopEventFlagEdge, noop_callback, nullptr);
                               },
                               "Fatal Error"},
                    MisuseCase{"UnsubscribeUnknownObject",
                               [](VeskEventLoop* loop) {
                                   // An address that was never subscribed; its type does not
                                   // matter to the case.
                                   int object = 0;
                                   vesk_event_loop_unsubscribe(loop, &object);
                               },
                               "vesk_check failed"},
                    MisuseCase{"PendFromAnotherThread",
                               [](VeskEventLoop* loop) {
                                   // Pending calls are accepted only on the loop's own thread,
                                   // unlike custom events, which other tests raise from another
                                   // thread and from an interrupt.
                                   loop_test::run_on_new_thread([loop] {
                                       vesk_event_loop_pend_callback(
                                           loop, [](void*) {}, nullptr);
                                   });
                               },
                               "\\[Other\\] vesk_check failed"},
                    MisuseCase{"FreeWhileRunning",
                               [](VeskEventLoop* loop) {
                                   // The free is pended so that it happens while the run call is
                                   // still active on the same loop.
                                   vesk_event_loop_pend_callback(
                                       loop,
                                       [](void* l) {
                                           vesk_event_loop_free(static_cast<VeskEventLoop*>(l));
                                       },
                                       loop);
                                   vesk_event_loop_run(loop);
                               },
                               "vesk_check failed"},
                    MisuseCase{"FreeWithWaitingItem",
                               [](VeskEventLoop* loop) {
                                   VeskMessageQueue* q = vesk_message_queue_alloc(1, 4);
                                   int value = 1;
                                   // Put before subscribing, so the item goes straight into the
                                   // waiting list and is still there at the free.
                                   vesk_message_queue_put(q, &value, 0);
                                   vesk_event_loop_subscribe_message_queue(
                                       loop, q, VeskEventLoopEventIn, noop_callback, nullptr);
                                   vesk_event_loop_free(loop);
                               },
                               "vesk_check failed"},
                    MisuseCase{"FreeWithSubscriptionLeft",
                               [](VeskEventLoop* loop) {
                                   // The queue stays empty, so nothing is waiting and the
                                   // remaining subscription alone must stop the free.
                                   VeskMessageQueue* q = vesk_message_queue_alloc(1, 4);
                                   vesk_event_loop_subscribe_message_queue(
                                       loop, q, VeskEventLoopEventIn, noop_callback, nullptr);
                                   vesk_event_loop_free(loop);
                               },
                               "vesk_check failed"},
                    MisuseCase{"NotifyWithoutDirection",
                               [](VeskEventLoop*) {
                                   // The link is zeroed and has no listener, yet the missing
                                   // direction is still refused.
                                   VeskEventLoopLink link{};
                                   vesk_event_loop_link_notify(&link, VeskEventLoopEventFlagEdge);
                               },
                               "Fatal Error"},
                    MisuseCase{"NotifyWithoutLink",
                               [](VeskEventLoop*) {
                                   // The direction is valid here, which leaves the null link as
                                   // the only mistake; it is caught by an assert, not by a check.
                                   vesk_event_loop_link_notify(nullptr, VeskEventLoopEventIn);
                               },
                               "vesk_assert failed"},
                    MisuseCase{"AbsentCustomCallback",
                               [](VeskEventLoop* loop) {
                                   // Passing null is not a way to remove the callback.
                                   vesk_event_loop_set_custom_event_callback(loop, nullptr,
                                                                             nullptr);
                               },
                               "vesk_check failed"}),
    firmware_env::CaseName());

// The plain task made by run_in_task is not a VeskThread, and the loop needs one to belong to. The
// tests that allocate a loop by hand therefore use run_in_thread or run_on_new_thread.
TEST(EventLoopMisuse, AllocOnATaskThatIsNotAVeskThreadCrashes) {
    EXPECT_EXIT(run_in_task([] { vesk_event_loop_alloc(); }), testing::ExitedWithCode(70),
                "vesk_check failed");
}
