#pragma once

// Rate limit for a warning that repeats: a canary reports a hit once until reset (HitOnce) or at
// every hit (HitAlways), and logs through ble_debug_canary_test_log only when it reports. Any
// thread (it takes its own mutex); not for interrupts.

#include <stdint.h>

typedef enum : uint8_t {
    BleCanaryTypeHitOnce = 0,
    BleCanaryTypeHitAlways = 1,
} BleCanaryType;

typedef struct BleDebugCanary BleDebugCanary;

// Called at each reported hit with the hit count so far; may be null.
typedef void (*BleDebugCanaryCallback)(uint32_t hit_count, void* context);

BleDebugCanary* ble_debug_canary_alloc(BleCanaryType type, BleDebugCanaryCallback callback,
                                       void* context);
void ble_debug_canary_free(BleDebugCanary* canary);

// Counts a hit; whether it is reported.
bool ble_debug_canary_hit(BleDebugCanary* canary);
// A hit that, when reported, logs the formatted text at Warn under tag.
void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// State and count cleared: the next hit is reported again.
void ble_debug_canary_reset(BleDebugCanary* canary);
uint32_t ble_debug_canary_get_hit_count(BleDebugCanary* canary);
