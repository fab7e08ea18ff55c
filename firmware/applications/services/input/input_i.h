#pragma once

// Inside the input module (and its tests): the service's start-up in its three steps, so that it
// can run without a link.

#include <stdint.h>

#include "applications/services/input/input.h"

typedef struct Intercom Intercom;
typedef struct VeskState VeskState;

// Service thread only. Object, hub, queue, loop, timer, key records, absolute state; records
// "input" and "input_events", published once the keys have been read (Press for each one held)
// and their interrupts attached.
Input* input_alloc(void);

// Service thread only; does not wait for the link. Follows link_state (one IntercomStatus byte):
// once it is Ok the event loop opens the "Input" channel, forwards the events published until then
// and announces every held key again; events are forwarded only while it is Ok.
void input_attach_intercom(Input* input, Intercom* intercom, VeskState* link_state);

// Service thread only; never returns. Encoder callback installed, then the event loop.
[[noreturn]] void input_run(Input* input);

// Events dropped because the queue was full, since start. Any context.
uint32_t input_get_dropped_count(Input* input);
