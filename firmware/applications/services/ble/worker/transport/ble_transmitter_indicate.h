#pragma once

// The Indication transmitter: one indication outstanding, sent with retries while the processor
// is busy, and waited for until the central confirms it (1,000 ms). A confirmation that finds
// nothing waiting is dropped, so a late one never satisfies a newer indication.

#include <stddef.h>
#include <stdint.h>

void* ble_transmitter_indicate_alloc(void);
void ble_transmitter_indicate_free(void* context);
// Worker thread; blocks until the chunk is confirmed or has failed.
bool ble_transmitter_indicate_chunk(void* context, const uint8_t* address, uint16_t handle,
                                    size_t size, const uint8_t* data);
// Kit thread (or the worker's reset).
void ble_transmitter_indicate_done(void* context, bool success);
void ble_transmitter_indicate_reset(void* context);
