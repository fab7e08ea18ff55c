#pragma once

// The Matter side of the device: an On/Off Light on endpoint 1 whose state belongs to the other
// side, which is told every change on the Matter channel (8).

#include <stdbool.h>

#include "applications/services/intercom/intercom.h"
#include "applications/services/matter/matter_frame.h"

// The channel the Matter frames go out on; none (null) until the service has opened it.
void matter_set_channel(IntercomChannel* channel);

// Sends one frame on the channel, waiting without limit; a short send is a failed check. Nothing
// is sent without a channel. Thread only.
void matter_send_frame(const MatterIntercomFrame* frame);

// A SwitchState frame: On for true, Off for false. Thread only.
void matter_send_state_update(bool state);

// A FabricCountUpdate frame with the server's number of fabrics. Matter thread.
void matter_send_fabric_count_update(void);

// The OnOff attribute of endpoint 1 as a SwitchState frame, if it can be read. Matter thread.
void matter_send_current_state(void);

// A frame of type without a payload (BackendReady). Thread only.
void matter_send_empty_frame(MatterIntercomFrameType type);

// A CommissionStatus frame. Thread only.
void matter_send_commission_status(MatterCommissioningStatus status);
