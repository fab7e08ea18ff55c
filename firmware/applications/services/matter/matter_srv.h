#pragma once

// The Matter service ("MatterSrv"): starts the Matter stack on this thread, serves the Matter
// channel (8) and then runs the stack's event loop for the life of the firmware. The other side
// sends Initialization within 5 s of the channel opening; the stack answers with the switch
// state, the fabric count and BackendReady.

#include <stdint.h>

// Service entry. Never returns while the stack runs. Thread only.
int32_t matter_srv(void* context);

// Has the stack advertise its DNS-SD services again (an address or a fabric changed). Any thread;
// never blocks on the stack and never stops the firmware when its queue is full (the request is
// then dropped with a log line).
void matter_restart_dnssd(void);
