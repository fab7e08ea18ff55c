/*
 * Sends an indication and blocks the caller until its outcome is known.
 * ble_transmitter_indicate_chunk registers the handle, gives the value to the processor and waits
 * on indication_sem; ble_transmitter_indicate_done stores the outcome, clears the handle and
 * releases the semaphore, and a reset does the same with a failure. The handle, kept under the
 * mutex, tells whether anyone is waiting, so a report that finds it at 0 is dropped.
 */
#include "applications/services/ble/worker/transport/ble_transmitter_indicate.h"

#include "applications/services/ble/worker/transport/ble_debug_canary.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "rsi_ble_gatt_apis.h"

#define TAG "BleTransmitterIndicate"

namespace {

constexpr int SEND_ATTEMPTS = 4;
constexpr uint32_t BUSY_RETRY_MS = 100;
constexpr uint32_t CONFIRM_TIMEOUT_MS = 1000;

struct BleTransmitterIndicateContext {
    VeskMutex* lock;                // guards tx_pending_handle and confirmed (kit vs worker thread)
    uint16_t tx_pending_handle;     // the indication awaiting its confirmation, 0 when none
    bool confirmed;                 // the outcome done reported for it
    VeskSemaphore* indication_sem;  // max 1, initially 0: released by done
    BleDebugCanary* indicate_error_canary;  // HitOnce: the first busy retry after a reset
};

BleTransmitterIndicateContext* from(void* context) {
    vesk_check(context != nullptr);
    return static_cast<BleTransmitterIndicateContext*>(context);
}

// Holds the mutex for a scope, so early returns such as the one in ble_transmitter_indicate_done
// release it too. Copying is barred because a copy would release it a second time.
class IndicateLock {
  public:
    explicit IndicateLock(BleTransmitterIndicateContext* c) : mLock(c->lock) {
        vesk_check(vesk_mutex_acquire(mLock, VeskWaitForever) == VeskStatusOk);
    }
    ~IndicateLock() { vesk_mutex_release(mLock); }
    IndicateLock(const IndicateLock&) = delete;
    IndicateLock& operator=(const IndicateLock&) = delete;

  private:
    VeskMutex* mLock;
};

// From here on, a confirmation counts for handle; a release left by an earlier one is gone.
void expect_confirmation(BleTransmitterIndicateContext* c, uint16_t handle) {
    IndicateLock lock(c);
    // A release can be left over when done runs after the wait has timed out but before
    // stop_expecting takes the lock. Undrained, it would end the next wait at once.
    while (vesk_semaphore_acquire(c->indication_sem, 0) == VeskStatusOk) {
    }
    c->tx_pending_handle = handle;
    c->confirmed = false;
}

// Whether done reported success; nothing is expected any more.
bool stop_expecting(BleTransmitterIndicateContext* c) {
    // The handle is cleared and the outcome read under one lock, so a report arriving afterwards
    // can no longer change the result.
    IndicateLock lock(c);
    c->tx_pending_handle = 0;
    return c->confirmed;
}

unsigned long status_hex(int32_t status) {
    return static_cast<unsigned long>(static_cast<uint32_t>(status));
}

}  // namespace

void* ble_transmitter_indicate_alloc(void) {
    BleTransmitterIndicateContext* c = new BleTransmitterIndicateContext{};
    c->lock = vesk_mutex_alloc(VeskMutexTypeNormal);
    c->indication_sem = vesk_semaphore_alloc(1, 0);
    c->indicate_error_canary = ble_debug_canary_alloc(BleCanaryTypeHitOnce, nullptr, nullptr);
    return c;
}

void ble_transmitter_indicate_free(void* context) {
    BleTransmitterIndicateContext* c = from(context);
    ble_debug_canary_free(c->indicate_error_canary);
    vesk_semaphore_free(c->indication_sem);
    vesk_mutex_free(c->lock);
    delete c;
}

bool ble_transmitter_indicate_chunk(void* context, const uint8_t* address, uint16_t handle,
                                    size_t size, const uint8_t* data) {
    BleTransmitterIndicateContext* c = from(context);
    // Handle 0 is refused because it marks that nothing is waiting: its confirmation would be
    // dropped. The size limit keeps the cast to uint16_t from cutting the length.
    vesk_check(address != nullptr && handle != 0 && data != nullptr && size <= UINT16_MAX);
    int32_t status = RSI_SUCCESS;
    for (int attempt = 1; attempt <= SEND_ATTEMPTS; attempt++) {
        // Registered before sending, since the confirmation comes on another thread and may arrive
        // before the send call returns.
        expect_confirmation(c, handle);
        status = rsi_ble_indicate_value(address, handle, static_cast<uint16_t>(size), data);
        // Only the busy status is retried. After attempts 1 to 3 there is a 100 ms pause; attempt
        // 4 leaves the loop with whatever status it got, so the pauses add up to 300 ms at most.
        if (status != RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS || attempt == SEND_ATTEMPTS) {
            break;
        }
        // Not sent: a confirmation now is the previous indication's.
        stop_expecting(c);
        vesk_delay_ms(BUSY_RETRY_MS);
        ble_debug_canary_test_log(c->indicate_error_canary, TAG, "Indicate retry: %04X", handle);
    }
    if (status != RSI_SUCCESS) {
        stop_expecting(c);
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Indication failed: %08lX",
                              status_hex(status));
        return false;
    }
    // A release only says that an outcome exists: a failure report or a reset wakes the wait too,
    // which is why confirmed is looked at separately.
    const bool released =
        vesk_semaphore_acquire(c->indication_sem, vesk_ms_to_ticks(CONFIRM_TIMEOUT_MS)) ==
        VeskStatusOk;
    const bool confirmed = stop_expecting(c);
    if (!released) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Indicate timeout expired");
        return false;
    }
    if (!confirmed) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "[%04X] - indication not confirmed", handle);
    }
    return confirmed;
}

// The report names no handle, so it is credited to whichever indication is waiting.
void ble_transmitter_indicate_done(void* context, bool success) {
    BleTransmitterIndicateContext* c = from(context);
    IndicateLock lock(c);
    if (c->tx_pending_handle == 0) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Confirmation dropped, none waiting");
        return;
    }
    c->confirmed = success;
    // With the handle cleared, a second report for the same indication is dropped and does not
    // release the semaphore again.
    c->tx_pending_handle = 0;
    vesk_semaphore_release(c->indication_sem);
}

void ble_transmitter_indicate_reset(void* context) {
    BleTransmitterIndicateContext* c = from(context);
    {
        IndicateLock lock(c);
        // Wakes a blocked sender with a failure instead of leaving it to its timeout. With nobody
        // waiting there is no release, as it would only be left over.
        if (c->tx_pending_handle != 0) {
            c->confirmed = false;
            c->tx_pending_handle = 0;
            vesk_semaphore_release(c->indication_sem);
        }
    }
    // Lets the first busy retry after this be logged again.
    ble_debug_canary_reset(c->indicate_error_canary);
}
