#pragma once

// Routes the log to the log port. Interim form: a plain handler writing the log bytes to the
// process's standard output, until the serial control service with its UART takes over.

#ifdef __cplusplus
extern "C" {
#endif

// Installs the log handler; on "Init" during bring-up.
void vesk_hal_serial_control_init(void);

#ifdef __cplusplus
}
#endif
