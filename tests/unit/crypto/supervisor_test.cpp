// The supervisor on a manual tick: its poll, the cooldown that forgets failures, and the stop
// after the eleventh failure in a row. The key store fails through a damaged TLS key record.
#include <string>

#include "applications/services/supervisor/supervisor.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/thread.h"
#include "crypto_fixture.h"
#include "log_capture.h"
#include "vesk_host_kernel.h"

namespace {

using crypto_test::CryptoTest;
using crypto_test::free_key;
using crypto_test::make_key;
using crypto_test::pattern;
using crypto_test::run_in_task;
using firmware_env::eventually;

constexpr int CRASH_EXIT = 70;
constexpr uint32_t TLS_KEY_ID = 17;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

void store_tls_key(bool damaged) {
    vesk_nwp_flash_erase_all();
    VeskHalCryptoKey* key = make_key(VeskHalCryptoKeyTypeEcdsaPriv256, pattern(32, 1));
    run_in_task([&] {
        ASSERT_EQ(
            vesk_hal_crypto_storage_write_ex(key, VeskHalCryptoPartitionMain, TLS_KEY_ID, nullptr),
            VeskHalCryptoStatusOk);
    });
    free_key(key);
    if (damaged) {
        const uint8_t zero = 0;
        vesk_nwp_flash_write_raw(28 + 5, &zero, 1);
    }
}

// The service on its own thread, with the tick taken over; once per process (a death test's
// child starts its own).
void start_supervisor() {
    static const bool started = [] {
        vesk_host_tick_set_manual(true);
        run_in_task([] {
            VeskThread* thread =
                vesk_thread_alloc_ex("Supervisor", 64 * 1024, supervisor_srv, nullptr);
            vesk_thread_start(thread);
        });
        return true;
    }();
    (void)started;
}

// Advances one poll period and waits until the poll has run (its failures are in the log).
void poll_once(firmware_env::LogCapture& log, size_t failures_before, bool fails) {
    vesk_host_tick_advance(1000);
    const size_t want = failures_before + (fails ? 1 : 0);
    EXPECT_TRUE(
        eventually([&] { return count(log.text(), "Health check failed: TlsCrypto") == want; }));
}

TEST_F(CryptoTest, TheTlsKeyCheckIsHealthyForAGoodOrMissingKeyOnly) {
    bool missing = false;
    bool good = false;
    bool damaged = true;
    run_in_task([&] { missing = supervisor_is_tls_crypto_healthy(); });
    store_tls_key(false);
    run_in_task([&] { good = supervisor_is_tls_crypto_healthy(); });
    store_tls_key(true);
    run_in_task([&] { damaged = supervisor_is_tls_crypto_healthy(); });
    EXPECT_TRUE(missing);
    EXPECT_TRUE(good);
    EXPECT_FALSE(damaged);
}

TEST_F(CryptoTest, FailuresAPauseOfTenSecondsApartNeverAddUp) {
    start_supervisor();
    firmware_env::LogCapture log;
    store_tls_key(true);
    size_t failures = 0;
    for (int i = 0; i < 10; i++) {
        poll_once(log, failures++, true);
    }
    vesk_nwp_flash_erase_all();  // no key: nothing to check
    for (int i = 0; i < 10; i++) {
        poll_once(log, failures, false);
    }
    EXPECT_TRUE(eventually([&] { return count(log.text(), "Resetting error count") == 1; }));
    store_tls_key(true);
    for (int i = 0; i < 10; i++) {
        poll_once(log, failures++, true);
    }
    vesk_nwp_flash_erase_all();
    EXPECT_EQ(count(log.text(), "Health check failed: TlsCrypto"), 20u) << "and still running";
}

TEST_F(CryptoTest, TheEleventhFailureInARowStopsTheSystem) {
    EXPECT_EXIT(
        {
            start_supervisor();
            firmware_env::LogCapture log;
            store_tls_key(true);
            for (size_t i = 0; i < 11; i++) {
                vesk_host_tick_advance(1000);
                eventually([&] { return count(log.text(), "Health check failed") > i; });
            }
            eventually([] { return false; }, std::chrono::seconds(10));
        },
        testing::ExitedWithCode(CRASH_EXIT),
        crash_head_pattern("Supervisor", "Error threshold exceeded"));
}

}  // namespace
