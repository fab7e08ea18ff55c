#pragma once

// Process-wide registry from a name to a service's public object. Threads only (it takes a
// mutex); never from interrupts.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VeskRecordFlagReady = 1,  // set on the record's event flag once created, never cleared
};

// Once, before any other record call (vesk_init).
void vesk_record_init(void);

// Publishes data under name (the name is copied). Creating a name twice is a failed check.
void vesk_record_create(const char* name, void* data);

// Blocks until the record exists; counts the caller as a holder.
void* vesk_record_open(const char* name);

// As vesk_record_open but gives up after timeout ticks (0: do not wait) and returns NULL.
void* vesk_record_open_ex(const char* name, uint32_t timeout);

// Ends one open; closing more often than opening crashes.
void vesk_record_close(const char* name);

// Diagnostics: opens minus closes, and threads inside an open call (0 for an unknown name).
uint16_t vesk_record_get_holders_count(const char* name);
uint16_t vesk_record_get_waiting_count(const char* name);

#ifdef __cplusplus
}
#endif
