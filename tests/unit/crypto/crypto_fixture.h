// Runs the crypto layer on the simulated network processor: the kernel, the application core's
// random generator switched on, a freshly erased common flash before every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_env.h"
#include "vesk_hal/bus.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"
#include "vesk_hal/random.h"
#include "vesk_nwp_control.h"

namespace crypto_test {

using firmware_env::run_in_task;

inline void start_once() {
    static const bool done = [] {
        firmware_env::start();
        vesk_hal_clock_init_early();
        run_in_task([] { vesk_hal_random_init(); });
        return true;
    }();
    (void)done;
}

class CryptoTest : public testing::Test {
  protected:
    void SetUp() override {
        start_once();
        vesk_nwp_flash_erase_all();
        vesk_nwp_flash_power_restore();
        vesk_nwp_crypto_set_wrap_supported(true);
        run_in_task([] {
            vesk_hal_crypto_storage_set_access_mode(VeskHalCryptoStorageAccessModeReadWrite);
        });
    }
};

// A key made in a task (keys live in the firmware heap); the test owns it.
inline VeskHalCryptoKey* make_key(VeskHalCryptoKeyType type, const std::vector<uint8_t>& data) {
    VeskHalCryptoKey* key = nullptr;
    run_in_task([&] {
        EXPECT_EQ(vesk_hal_crypto_key_init_raw(&key, type, data.data(), data.size()),
                  VeskHalCryptoStatusOk);
    });
    return key;
}

inline void free_key(VeskHalCryptoKey* key) {
    run_in_task([&] { vesk_hal_crypto_key_free(key); });
}

inline std::vector<uint8_t> bytes_of(const VeskHalCryptoKey* key) {
    return std::vector<uint8_t>(key->data, key->data + key->length);
}

inline std::vector<uint8_t> flash_bytes(uint32_t address, size_t length) {
    std::vector<uint8_t> out(length);
    vesk_nwp_flash_read_raw(address, out.data(), length);
    return out;
}

inline bool logged(firmware_env::LogCapture& log, const std::string& text) {
    return log.text().find(text) != std::string::npos;
}

inline std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; i++) {
        out[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return out;
}

}  // namespace crypto_test
