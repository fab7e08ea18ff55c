#pragma once

#include <cstdint>

#include "vesk_hal/serial.h"

/** Starts "SerialControlDriver", the owner of the three port handles, and routes the log to the
 *  ULP UART at 230,400 baud. Once (a second call is a failed check); thread context, may block. */
void vesk_hal_serial_control_init(void);

/** The port's handle, marked in use, or null if someone holds it. Moves the log output off the
 *  port first if it is the log port. Before init: a failed check. Thread context; blocks. */
VeskHalSerialHandle* vesk_hal_serial_control_acquire(VeskHalSerialId id);

/** Gives an acquired handle back: the port is de-initialised, and the log output returns if it is
 *  the log port. A handle not in use is a failed check. Thread context; blocks. */
void vesk_hal_serial_control_release(VeskHalSerialHandle* handle);

/** Whether someone holds the port. Thread context; blocks. */
bool vesk_hal_serial_control_is_busy(VeskHalSerialId id);

/** Where log output goes: a port 0..2 (while nobody holds it) or VeskHalSerialIdMax for none, at
 *  9,600..4,000,000 baud; anything else is a failed check. Does nothing before init. Thread
 *  context; blocks until the output has moved. */
void vesk_hal_serial_control_set_logging_config(VeskHalSerialId id, uint32_t baud_rate);
