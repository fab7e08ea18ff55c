#pragma once

// Publish/subscribe hub: a publisher calls every subscriber synchronously, on its own thread,
// newest subscriber first. Threads only.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VeskPubSub VeskPubSub;
typedef struct VeskPubSubSubscription VeskPubSubSubscription;

// Runs on the publisher's thread under the hub's lock: keep it short, and never subscribe to,
// unsubscribe from or publish on the same hub from it.
typedef void (*VeskPubSubCallback)(const void* message, void* context);

VeskPubSub* vesk_pubsub_alloc(void);

// Failed check while subscriptions remain.
void vesk_pubsub_free(VeskPubSub* pubsub);

// May block while a publish runs. The returned handle is owned by the hub.
VeskPubSubSubscription* vesk_pubsub_subscribe(VeskPubSub* pubsub, VeskPubSubCallback callback,
                                              void* callback_context);

// May block while a publish runs. Failed check if subscription is not on this hub.
void vesk_pubsub_unsubscribe(VeskPubSub* pubsub, VeskPubSubSubscription* subscription);

// Calls every subscriber with message before returning.
void vesk_pubsub_publish(VeskPubSub* pubsub, const void* message);

#ifdef __cplusplus
}
#endif
