#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Minimal subset until the event loop itself lands: what the primitives need to notify it.

typedef struct VeskEventLoopItem VeskEventLoopItem;

// Embedded in every subscribable object: the one In and the one Out listener, or none.
typedef struct {
    VeskEventLoopItem* item_in;
    VeskEventLoopItem* item_out;
} VeskEventLoopLink;

typedef enum : uint32_t {
    VeskEventLoopEventIn = 1,   // the object has something to take
    VeskEventLoopEventOut = 2,  // the object has room to give
} VeskEventLoopEvent;

// Tells the listener of that direction, if any. Any context, interrupts included; never blocks.
void vesk_event_loop_link_notify(VeskEventLoopLink* link, uint32_t event);

#ifdef __cplusplus
}
#endif
