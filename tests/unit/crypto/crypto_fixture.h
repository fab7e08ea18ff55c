// Runs the crypto layer on the simulated network processor: the kernel, the application core's
// random generator switched on, the NVM store (behind a Wi-Fi record of the test's own), a freshly
// erased common flash before every test.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "applications/services/nvm/nvm.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "firmware_env.h"
#include "vesk_chip_control.h"
#include "vesk_hal/bus.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"
#include "vesk_hal/random.h"
#include "vesk_nwp_control.h"

namespace crypto_test {

using firmware_env::run_in_task;

inline void remove_state_dir() {
    std::error_code error;
    std::filesystem::remove_all(vesk_chip_state_dir(), error);
}

inline void start_once() {
    static const bool done = [] {
        // The NVM store and the processor's flash keep their files in a state directory.
        std::string dir = (std::filesystem::temp_directory_path() / "crypto-test-XXXXXX").string();
        EXPECT_NE(mkdtemp(dir.data()), nullptr);
        vesk_chip_state_set_dir(dir.c_str());
        atexit(remove_state_dir);
        firmware_env::start();
        vesk_hal_clock_init_early();
        vesk_record_init();
        // The NVM store holds the access mode; it starts once the Wi-Fi record is there.
        run_in_task([] {
            vesk_hal_random_init();
            vesk_record_create("wifi", vesk_pubsub_alloc());
            nvm_on_system_start();
        });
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
