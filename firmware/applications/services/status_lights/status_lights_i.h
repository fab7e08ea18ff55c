#pragma once

// Inside the status-lights module (and its tests): the service split at the link, so that the
// light can be driven with a link state of the caller's choosing.

#include <stddef.h>
#include <stdint.h>

#include "applications/services/status_lights/status_lights.h"

typedef struct Intercom Intercom;
typedef struct VeskState VeskState;

// Service thread only. Everything of the service and record "status_lights"; link_state is the
// link's status cell (one IntercomStatus byte); intercom is where the channel is opened on Ok
// (null: no channel, the light alone).
StatusLights* status_lights_alloc(Intercom* intercom, VeskState* link_state);

// Service thread only; never returns.
[[noreturn]] void status_lights_run(StatusLights* status_lights);

// The channel's receive callback (link receive thread): one command per 6-byte payload; blocks
// while the command queue is full. Payloads of another size are dropped.
void status_lights_intercom_rx(const uint8_t* data, size_t size, void* context);
