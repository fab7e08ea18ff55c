// Outside-world control of the simulated network processor, for pelorix-sim, the control socket
// and tests. Firmware never includes this header. Every function may be called from any host
// thread. The processor's blocks add their controls here (radio environment, air, crypto engine
// and flash, BLE radio), each in its own section.
#ifndef VESK_NWP_CONTROL_H
#define VESK_NWP_CONTROL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// --- Kit thread ----------------------------------------------------------------------------------

/// Waits up to timeout_ms until the kit thread has run everything posted to it so far and the
/// processor's own thread everything due by now; true when both were idle in time. For tests that
/// must see an event delivered before they look.
bool vesk_nwp_kit_wait_idle(uint32_t timeout_ms);

// --- BLE radio -----------------------------------------------------------------------------------

/// Connects the processor's BLE host to a controller over HCI (H4) at transport, tcp:HOST:PORT
/// or unix:PATH, and initialises it; before the firmware starts. Without it the radio is silent.
/// False with the reason in error when the controller cannot be reached or does not initialise.
bool vesk_nwp_ble_start(const char* transport, char* error, size_t error_size);
/// Disconnects from the controller and ends the BLE host's reader thread; the radio is silent
/// again. For tests.
void vesk_nwp_ble_stop(void);

#endif
