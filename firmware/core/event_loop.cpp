#include "core/event_loop.h"

// Nothing can subscribe yet, so there is never a listener to wake.
void vesk_event_loop_link_notify(VeskEventLoopLink* link, uint32_t event) {
    (void)event;
    if (link->item_in == nullptr && link->item_out == nullptr) {
        return;
    }
}
