/*
 * Counts how often a condition is hit and decides which hits are worth reporting. A hit updates
 * the count and the state under a mutex, then runs the callback if the hit is to be reported; the
 * logging variant builds on this and prints its message for the same hits. A reset clears both
 * fields, so a canary that reports once can report again.
 */
#include "applications/services/ble/worker/transport/ble_debug_canary.h"

#include <stdarg.h>
#include <stdio.h>

#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"

struct BleDebugCanary {
    bool state;  // hit since the last reset
    BleCanaryType type;
    uint32_t hit_count;  // hits since the last reset
    VeskMutex* lock;     // guards state and hit_count
    BleDebugCanaryCallback callback;
    void* callback_context;
};

namespace {

constexpr size_t MESSAGE_SIZE = 128;

// Keeps the mutex for one scope; a failed acquire is fatal.
class CanaryLock {
  public:
    explicit CanaryLock(BleDebugCanary* canary) : mCanary(canary) {
        vesk_check(vesk_mutex_acquire(mCanary->lock, VeskWaitForever) == VeskStatusOk);
    }
    ~CanaryLock() { vesk_mutex_release(mCanary->lock); }
    CanaryLock(const CanaryLock&) = delete;
    CanaryLock& operator=(const CanaryLock&) = delete;

  private:
    BleDebugCanary* mCanary;
};

}  // namespace

BleDebugCanary* ble_debug_canary_alloc(BleCanaryType type, BleDebugCanaryCallback callback,
                                       void* context) {
    vesk_check(type == BleCanaryTypeHitOnce || type == BleCanaryTypeHitAlways);
    BleDebugCanary* canary = new BleDebugCanary{};
    canary->type = type;
    canary->lock = vesk_mutex_alloc(VeskMutexTypeNormal);
    canary->callback = callback;
    canary->callback_context = context;
    return canary;
}

void ble_debug_canary_free(BleDebugCanary* canary) {
    vesk_check(canary != nullptr);
    // The mutex goes with the canary, so no other thread may still be using either.
    vesk_mutex_free(canary->lock);
    delete canary;
}

bool ble_debug_canary_hit(BleDebugCanary* canary) {
    vesk_check(canary != nullptr);
    bool report;
    uint32_t count;
    {
        CanaryLock lock(canary);
        canary->hit_count++;
        // Read before state is set, so the first hit still counts as new. Three hits on a HitOnce
        // canary return true, false, false and leave the count at 3; HitAlways returns true each
        // time.
        report = canary->type == BleCanaryTypeHitAlways || !canary->state;
        canary->state = true;
        count = canary->hit_count;
    }
    // Called after the lock is released, with the count copied under it, so the callback may
    // itself read or reset this canary without deadlock.
    if (report && canary->callback != nullptr) {
        canary->callback(count, canary->callback_context);
    }
    return report;
}

void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...) {
    vesk_check(tag != nullptr && format != nullptr);
    // The canary's callback, if set, has already run by the time the message is logged. A
    // suppressed hit is still counted but skips the formatting.
    if (!ble_debug_canary_hit(canary)) {
        return;
    }
    char message[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 127 characters and the terminating NUL.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    vesk_log_print_format(VeskLogLevelWarn, tag, "%s", message);
}

void ble_debug_canary_reset(BleDebugCanary* canary) {
    vesk_check(canary != nullptr);
    CanaryLock lock(canary);
    canary->state = false;
    canary->hit_count = 0;
}

uint32_t ble_debug_canary_get_hit_count(BleDebugCanary* canary) {
    vesk_check(canary != nullptr);
    CanaryLock lock(canary);
    return canary->hit_count;
}
