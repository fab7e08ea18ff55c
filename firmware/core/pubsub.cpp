/*
 * A hub that keeps its subscriptions in a singly linked list and calls them one after another on
 * the publishing thread. One mutex guards the list and stays held for a whole publish, so
 * subscribing and unsubscribing wait until the running callbacks are done.
 */
#include "core/pubsub.h"

#include "core/check.h"
#include "core/mutex.h"
#include "core/status.h"

struct VeskPubSubSubscription {
    VeskPubSubCallback callback;
    void* callback_context;
    VeskPubSubSubscription* next;
};

struct VeskPubSub {
    VeskPubSubSubscription* items;  // newest first
    VeskMutex* mutex;
};

namespace {

// Holds the hub's mutex for the length of a scope. The mutex is not recursive, so a callback that
// calls back into the same hub would wait forever for its own thread.
class HubLock {
  public:
    explicit HubLock(VeskPubSub* pubsub) : mutex_(pubsub->mutex) {
        vesk_check(vesk_mutex_acquire(mutex_, VeskWaitForever) == VeskStatusOk);
    }
    ~HubLock() { vesk_check(vesk_mutex_release(mutex_) == VeskStatusOk); }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

  private:
    VeskMutex* mutex_;
};

}  // namespace

extern "C" {

VeskPubSub* vesk_pubsub_alloc(void) {
    auto* pubsub = new VeskPubSub{};
    pubsub->mutex = vesk_mutex_alloc(VeskMutexTypeNormal);
    return pubsub;
}

void vesk_pubsub_free(VeskPubSub* pubsub) {
    vesk_check(pubsub);
    // The list is read without the lock, so no other thread may still be using the hub at this
    // point.
    vesk_check(pubsub->items == nullptr);
    vesk_mutex_free(pubsub->mutex);
    delete pubsub;
}

VeskPubSubSubscription* vesk_pubsub_subscribe(VeskPubSub* pubsub, VeskPubSubCallback callback,
                                              void* callback_context) {
    vesk_check(pubsub);
    vesk_check(callback);
    // Allocated before the lock is taken, which keeps the locked part down to two pointer writes.
    auto* subscription = new VeskPubSubSubscription{callback, callback_context, nullptr};
    HubLock lock(pubsub);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    return subscription;
}

void vesk_pubsub_unsubscribe(VeskPubSub* pubsub, VeskPubSubSubscription* subscription) {
    vesk_assert(pubsub);
    vesk_assert(subscription);
    {
        HubLock lock(pubsub);
        // Walking the address of the link instead of the node makes the head no special case: with
        // C, B, A in the list, removing B writes A into C's next, and removing C writes B into
        // items.
        VeskPubSubSubscription** at = &pubsub->items;
        while (*at != nullptr && *at != subscription) {
            at = &(*at)->next;
        }
        vesk_check(*at != nullptr);
        *at = subscription->next;
    }
    // No publish can still be inside this callback, since publishing holds the lock just released.
    // After return the caller may dispose of the callback's context.
    delete subscription;
}

void vesk_pubsub_publish(VeskPubSub* pubsub, const void* message) {
    vesk_check(pubsub);
    HubLock lock(pubsub);
    for (VeskPubSubSubscription* item = pubsub->items; item != nullptr; item = item->next) {
        item->callback(message, item->callback_context);
    }
}

}  // extern "C"
