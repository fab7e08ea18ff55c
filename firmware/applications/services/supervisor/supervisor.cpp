/*
 * Polls a table of health checks from a periodic timer and crashes the system when failures pile
 * up. A poll with failures adds them to error_count and restarts the cooldown timer, whose expiry
 * sets the count back to zero. Both timers belong to the event loop that supervisor_srv runs.
 */
#include "applications/services/supervisor/supervisor.h"

#include <stdlib.h>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/log.h"
#include "core/record.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"
#include "vesk_hal/random.h"

#define TAG "Supervisor"

struct Supervisor {
    VeskEventLoop* event_loop;
    VeskEventLoopTimer* poll_timer;      // periodic, POLL_PERIOD_MS
    VeskEventLoopTimer* cooldown_timer;  // one-shot, restarted by every failure
    uint32_t error_count;                // failures since the last cooldown expiry
};

namespace {

// The network processor is up once the Wi-Fi service has published its record.
constexpr char RECORD_NWP_READY[] = "wifi";
constexpr uint32_t POLL_PERIOD_MS = 1000;
constexpr uint32_t COOLDOWN_MS = 10000;
constexpr uint32_t ERROR_THRESHOLD = 10;
// Equals STORAGE_ID_OFFSET (16) plus TlsCryptoKeyIdDevice (1) in the TLS crypto service; the two
// must stay in step, or the probe tests a key that service does not use for the device.
constexpr uint32_t TLS_DEVICE_KEY_ID = 17;
constexpr size_t PROBE_SIZE = 256;
constexpr size_t SIGNATURE_SIZE = 72;

struct SupervisorPolledHealthCheck {
    const char* name;
    bool (*handler)(void);
};

constexpr SupervisorPolledHealthCheck supervisor_polled_health_checks[] = {
    {"TlsCrypto", supervisor_is_tls_crypto_healthy},
};

void supervisor_poll(void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    uint32_t failed = 0;
    for (const SupervisorPolledHealthCheck& check : supervisor_polled_health_checks) {
        if (!check.handler()) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Health check failed: %s", check.name);
            failed++;
        }
    }
    if (failed == 0) {
        return;
    }
    // A good poll does not lower the count. One failure every 5 s keeps restarting the 10 s
    // cooldown, so the eleventh failure crashes about 50 s after the first.
    supervisor->error_count += failed;
    vesk_event_loop_timer_start(supervisor->cooldown_timer, COOLDOWN_MS);
    if (supervisor->error_count > ERROR_THRESHOLD) {
        vesk_crash("Error threshold exceeded");
    }
}

void supervisor_cooldown(void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    supervisor->error_count = 0;
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Resetting error count");
}

Supervisor* supervisor_alloc() {
    auto* supervisor = static_cast<Supervisor*>(calloc(1, sizeof(Supervisor)));
    supervisor->event_loop = vesk_event_loop_alloc();
    supervisor->poll_timer = vesk_event_loop_timer_alloc(
        supervisor->event_loop, supervisor_poll, VeskEventLoopTimerTypePeriodic, supervisor);
    supervisor->cooldown_timer = vesk_event_loop_timer_alloc(
        supervisor->event_loop, supervisor_cooldown, VeskEventLoopTimerTypeOnce, supervisor);
    // Opened for the order alone, its value unused: the poll timer is armed after it, so no check
    // runs earlier.
    vesk_record_open(RECORD_NWP_READY);
    vesk_event_loop_timer_start(supervisor->poll_timer, POLL_PERIOD_MS);
    return supervisor;
}

}  // namespace

// Makes a real signature over random bytes and judges by the status alone; the signature is not
// verified. A missing key counts as healthy, while any other read error, a failed init or a failed
// signing does not.
bool supervisor_is_tls_crypto_healthy(void) {
    VeskHalCryptoKey* key = nullptr;
    const VeskHalCryptoStatus read = vesk_hal_crypto_storage_read(
        &key, VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeEcdsaPriv256, TLS_DEVICE_KEY_ID);
    if (read == VeskHalCryptoStatusNotFound) {
        return true;  // nothing to check
    }
    if (read != VeskHalCryptoStatusOk) {
        return false;
    }
    VeskHalCryptoEcdsaSign* sign = nullptr;
    bool healthy = false;
    if (vesk_hal_crypto_ecdsa_sign_init(&sign, VeskHalCryptoEcdsaModeSha256, key) ==
        VeskHalCryptoStatusOk) {
        // One buffer for both: the 256 probe bytes come first, and the signature goes into the 72
        // bytes behind them, the most a DER-encoded P-256 signature needs.
        auto* probe = static_cast<uint8_t*>(malloc(PROBE_SIZE + SIGNATURE_SIZE));
        vesk_hal_random_fill_buf(probe, PROBE_SIZE);
        size_t length = SIGNATURE_SIZE;
        healthy = vesk_hal_crypto_ecdsa_sign(sign, probe, PROBE_SIZE, probe + PROBE_SIZE,
                                             &length) == VeskHalCryptoStatusOk;
        free(probe);
        vesk_hal_crypto_ecdsa_sign_deinit(sign);
    }
    // Reached whether or not the signing worked; the key is released after the sign context that
    // was set up from it.
    vesk_hal_crypto_key_free(key);
    return healthy;
}

int32_t supervisor_srv(void* context) {
    (void)context;
    Supervisor* supervisor = supervisor_alloc();
    vesk_event_loop_run(supervisor->event_loop);
    return 0;
}
