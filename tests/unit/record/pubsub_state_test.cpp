/*
 * Checks in which order and at what moment two notification mechanisms, publish/subscribe hubs and
 * state cells, call their subscribers. The listeners append "name:value" to one list per test, and
 * that list is compared straight after each call, so the callbacks must have run before the call
 * returned. A hub goes from the newest subscriber to the oldest. A cell goes from oldest to
 * newest, and also shows its current value to a subscriber as it joins. The misuse tests expect
 * the process to end with code 70.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pubsub.h"
#include "core/state.h"
#include "loop_harness.h"

using loop_test::run_in_thread;
using Strings = std::vector<std::string>;

namespace {

// Handed to a subscription as its raw context pointer, so it has to outlive the subscription. The
// name tells apart subscribers that share one callback.
struct Listener {
    Strings* calls;
    const char* name;
};

// Reads the message as a C string, so a hub with this listener may only publish text: "one"
// reaching A is recorded as "A:one".
void pubsub_listener(const void* message, void* context) {
    auto* listener = static_cast<Listener*>(context);
    listener->calls->push_back(std::string(listener->name) + ":" +
                               static_cast<const char*>(message));
}

// Reads the item as an int, so the cell must have been allocated with sizeof(int).
void state_listener(const void* item, void* context) {
    auto* listener = static_cast<Listener*>(context);
    listener->calls->push_back(std::string(listener->name) + ":" +
                               std::to_string(*static_cast<const int*>(item)));
}

}  // namespace

TEST(PubSub, PublishCallsTheNewestSubscriberFirst) {
    run_in_thread([] {
        Strings calls;
        Listener a{&calls, "A"};
        Listener b{&calls, "B"};
        Listener c{&calls, "C"};
        VeskPubSub* hub = vesk_pubsub_alloc();
        VeskPubSubSubscription* sa = vesk_pubsub_subscribe(hub, pubsub_listener, &a);
        VeskPubSubSubscription* sb = vesk_pubsub_subscribe(hub, pubsub_listener, &b);
        VeskPubSubSubscription* sc = vesk_pubsub_subscribe(hub, pubsub_listener, &c);
        vesk_pubsub_publish(hub, "one");
        EXPECT_EQ(calls, (Strings{"C:one", "B:one", "A:one"}));
        calls.clear();
        // With C, B, A as the calling order, removing B has to leave C still linked to A.
        vesk_pubsub_unsubscribe(hub, sb);  // from the middle of the list
        vesk_pubsub_publish(hub, "two");
        EXPECT_EQ(calls, (Strings{"C:two", "A:two"}));
        vesk_pubsub_unsubscribe(hub, sc);
        vesk_pubsub_unsubscribe(hub, sa);
        calls.clear();
        vesk_pubsub_publish(hub, "three");
        EXPECT_EQ(calls, Strings{});
        vesk_pubsub_free(hub);
    });
}

TEST(PubSubMisuse, UnsubscribingFromTheWrongHubIsAFailedCheck) {
    EXPECT_EXIT(run_in_thread([] {
                    Strings calls;
                    Listener a{&calls, "A"};
                    VeskPubSub* mine = vesk_pubsub_alloc();
                    VeskPubSub* other = vesk_pubsub_alloc();
                    // The inner subscribe runs first, so the subscription is a valid one that
                    // belongs to the other hub.
                    vesk_pubsub_unsubscribe(other,
                                            vesk_pubsub_subscribe(mine, pubsub_listener, &a));
                }),
                testing::ExitedWithCode(70), "vesk_check failed");
}

TEST(State, ReleaseTellsSubscribersOldestFirstAndSubscribeShowsTheCurrentValue) {
    run_in_thread([] {
        Strings calls;
        Listener a{&calls, "A"};
        Listener b{&calls, "B"};
        Listener c{&calls, "C"};
        VeskState* cell = vesk_state_alloc(sizeof(int));
        VeskStateSub* sa = vesk_state_subscribe(cell, state_listener, &a);
        VeskStateSub* sb = vesk_state_subscribe(cell, state_listener, &b);
        EXPECT_EQ(calls, (Strings{"A:0", "B:0"}));  // zero-filled at creation
        calls.clear();

        *static_cast<int*>(vesk_state_acquire(cell)) = 5;
        // Subscribers hear of the write here, not at the assignment, which only changes the cell's
        // storage between acquire and release.
        vesk_state_release(cell);
        EXPECT_EQ(calls, (Strings{"A:5", "B:5"}));
        calls.clear();

        // Only the newcomer is called: A and B have already seen 5 and must not see it twice.
        VeskStateSub* sc = vesk_state_subscribe(cell, state_listener, &c);
        EXPECT_EQ(calls, (Strings{"C:5"}));
        calls.clear();

        vesk_state_unsubscribe(sa);
        *static_cast<int*>(vesk_state_acquire(cell)) = 6;
        vesk_state_release(cell);
        EXPECT_EQ(calls, (Strings{"B:6", "C:6"}));

        int copy = 0;
        vesk_state_get(cell, &copy);
        EXPECT_EQ(copy, 6);
        vesk_state_unsubscribe(sb);
        vesk_state_unsubscribe(sc);
        vesk_state_free(cell);
    });
}

TEST(StateMisuse, ReleaseWithoutAcquireIsAFailedCheck) {
    // The allocation itself is valid; the missing acquire is what must trip the check.
    EXPECT_EXIT(run_in_thread([] { vesk_state_release(vesk_state_alloc(4)); }),
                testing::ExitedWithCode(70), "vesk_check failed");
}

TEST(StateMisuse, ZeroSizedCellIsAFailedCheck) {
    EXPECT_EXIT(run_in_thread([] { vesk_state_alloc(0); }), testing::ExitedWithCode(70),
                "vesk_check failed");
}
