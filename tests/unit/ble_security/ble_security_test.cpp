// The bond record on the NVM service over the simulated flash store (started as at boot, behind a
// stand-in for record "wifi"), and the address resolution it sets up on a fake processor.
#include "applications/services/ble/worker/device/ble_security.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/nvm/nvm.h"
#include "ble_fake_nwp.h"
#include "core/record.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_chip_control.h"
#include "vesk_hal/random.h"

namespace {

using Bytes = std::vector<uint8_t>;
using firmware_env::run_in_task;

constexpr size_t RECORD_SIZE = 118;

std::string state_dir;
int wifi_stand_in;
Nvm* nvm = nullptr;

int32_t nvm_hook_body(void*) {
    nvm_on_system_start();
    return 0;
}

void start_nvm_once() {
    static const bool done = [] {
        firmware_env::start();
        vesk_record_init();
        vesk_hal_random_init();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ble-security-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        state_dir = pattern;
        atexit([] {
            std::error_code error;
            std::filesystem::remove_all(state_dir, error);
        });
        vesk_chip_state_set_dir(state_dir.c_str());
        run_in_task([] {
            VeskThread* hook = vesk_thread_alloc_ex("Hook thread", 2560, nvm_hook_body, nullptr);
            vesk_thread_start(hook);
            vesk_record_create("wifi", &wifi_stand_in);
            vesk_thread_join(hook);
            vesk_thread_free(hook);
            nvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
        });
        return true;
    }();
    (void)done;
}

Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        b[i] = static_cast<uint8_t>(seed + i);
    }
    return b;
}

// The keys and encryption events of a pairing, every byte distinct.
rsi_bt_event_le_security_keys_t sample_keys() {
    rsi_bt_event_le_security_keys_t keys;
    const Bytes b = pattern(sizeof keys, 0x10);
    memcpy(&keys, b.data(), sizeof keys);
    return keys;
}

rsi_bt_event_encryption_enabled_t sample_encryption() {
    rsi_bt_event_encryption_enabled_t record;
    const Bytes b = pattern(sizeof record, 0x80);
    memcpy(&record, b.data(), sizeof record);
    return record;
}

class BleSecurity : public testing::Test {
  protected:
    void SetUp() override {
        start_nvm_once();
        ASSERT_NE(nvm, nullptr);
        ble_fake_nwp::reset();
        run_in_task([] { nvm_delete(nvm, NvmKeyBlePairingData); });
    }

    Bytes stored() {
        Bytes out;
        run_in_task([&] {
            size_t size = 0;
            if (nvm_exists(nvm, NvmKeyBlePairingData, &size)) {
                out.resize(size);
                EXPECT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, out.data(), size));
            }
        });
        return out;
    }

    void store(const Bytes& bytes) {
        run_in_task(
            [&] { ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bytes.data(), bytes.size())); });
    }

    // A bond as a pairing leaves it, saved.
    Bytes save_sample() {
        run_in_task([] {
            BleSecurityData* security = ble_security_alloc();
            const rsi_bt_event_le_security_keys_t keys = sample_keys();
            const rsi_bt_event_encryption_enabled_t record = sample_encryption();
            ble_security_set_rpa_data(security, &keys);
            ble_security_set_pairing_data(security, &record);
            EXPECT_TRUE(ble_security_save_data(security));
            ble_security_free(security);
        });
        return stored();
    }
};

struct Field {
    const char* name;
    size_t offset;
    size_t size;
    size_t source_offset;  // where it sits in its event record
    bool from_keys;        // the keys event, else the encryption event
};

// The stored layout, field by field.
const Field RECORD_FIELDS[] = {
    {"dev_addr", 2, 6, 0, true},
    {"local_irk", 8, 16, 6, true},
    {"remote_irk", 24, 16, 22, true},
    {"remote_ediv", 40, 2, 38, true},
    {"remote_rand", 42, 16, 40, true},
    {"remote_ltk", 58, 16, 56, true},
    {"Identity_addr_type", 74, 1, 72, true},
    {"Identity_addr", 75, 6, 73, true},
    {"keys_dev_addr_type", 81, 1, 79, true},
    {"enc_dev_addr", 82, 6, 0, false},
    {"enabled", 88, 1, 6, false},
    {"sc_enable", 89, 1, 7, false},
    {"localediv", 90, 2, 8, false},
    {"localrand", 92, 8, 10, false},
    {"localltk", 100, 16, 18, false},
    {"enc_dev_addr_type", 116, 1, 34, false},
    {"padding", 117, 1, 35, false},
};

TEST_F(BleSecurity, SavedRecordIsTheWhole118BytesInTheStoredLayout) {
    const Bytes record = save_sample();
    ASSERT_EQ(record.size(), RECORD_SIZE);
    EXPECT_EQ(record[0], 1) << "version";
    EXPECT_EQ(record[1], 0) << "padding";
    const Bytes keys = pattern(80, 0x10);
    const Bytes encryption = pattern(36, 0x80);
    for (const Field& f : RECORD_FIELDS) {
        const Bytes& source = f.from_keys ? keys : encryption;
        EXPECT_EQ(
            Bytes(record.begin() + f.offset, record.begin() + f.offset + f.size),
            Bytes(source.begin() + f.source_offset, source.begin() + f.source_offset + f.size))
            << f.name;
    }
}

TEST_F(BleSecurity, StoredBondLoadsWithItsKeysAndCountsAsPaired) {
    save_sample();
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        EXPECT_FALSE(ble_security_pairing_present(security));
        EXPECT_TRUE(ble_security_init(security));
        EXPECT_TRUE(ble_security_pairing_present(security));
        const rsi_bt_event_encryption_enabled_t expected = sample_encryption();
        EXPECT_EQ(memcmp(ble_security_get_pairing_data(security), &expected, sizeof expected), 0);
        ble_security_free(security);
    });
    // The stored local IRK goes to the processor, the bonded central onto the resolving list.
    const rsi_bt_event_le_security_keys_t keys = sample_keys();
    const auto irk = ble_fake_nwp::calls("set_local_irk");
    ASSERT_EQ(irk.size(), 1u);
    EXPECT_EQ(irk[0].data, Bytes(keys.local_irk, keys.local_irk + 16));
    const auto added = ble_fake_nwp::calls("resolvlist");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].a, RSI_BLE_RESOLVLIST_ADD);
    EXPECT_EQ(added[0].b, keys.Identity_addr_type);
    EXPECT_EQ(added[0].address, Bytes(keys.Identity_addr, keys.Identity_addr + 6));
    Bytes both(keys.remote_irk, keys.remote_irk + 16);
    both.insert(both.end(), keys.local_irk, keys.local_irk + 16);
    EXPECT_EQ(added[0].data, both);
    const auto privacy = ble_fake_nwp::calls("set_privacy_mode");
    ASSERT_EQ(privacy.size(), 1u);
    EXPECT_EQ(privacy[0].c, 0u) << "network privacy mode";
}

struct BadObject {
    const char* name;
    size_t size;  // 0: none stored
    const char* warning;
};

class BleSecurityBadObject : public BleSecurity, public testing::WithParamInterface<BadObject> {};

TEST_P(BleSecurityBadObject, IsReportedAndTreatedAsNoBond) {
    if (GetParam().size != 0) {
        store(pattern(GetParam().size, 0x40));  // a non-zero key where localltk would be
    }
    firmware_env::LogCapture log;
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        EXPECT_FALSE(ble_security_init(security));
        EXPECT_FALSE(ble_security_pairing_present(security));
        EXPECT_EQ(security->version, 1);
        ble_security_free(security);
    });
    EXPECT_NE(log.text().find(GetParam().warning), std::string::npos) << log.text();
    // No bond: a fresh IRK, nobody to resolve.
    EXPECT_EQ(ble_fake_nwp::calls("set_local_irk").size(), 1u);
    EXPECT_TRUE(ble_fake_nwp::calls("resolvlist").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Objects, BleSecurityBadObject,
    testing::Values(BadObject{"Missing", 0, "Security data missing"},
                    BadObject{"OneByteShort", 117, "Wrong entity size 117 != 118"},
                    BadObject{"OneByteLong", 119, "Wrong entity size 119 != 118"}),
    firmware_env::CaseName());

TEST_F(BleSecurity, DeleteRemovesTheObjectAndZeroesTheRecord) {
    save_sample();
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        ASSERT_TRUE(ble_security_load_data(security));
        EXPECT_TRUE(ble_security_delete_data(security));
        EXPECT_FALSE(ble_security_pairing_present(security));
        BleSecurityData zero{};
        zero.version = 1;
        EXPECT_EQ(memcmp(security, &zero, sizeof zero), 0);
        // Nothing left to delete.
        EXPECT_FALSE(ble_security_delete_data(security));
        ble_security_free(security);
    });
    EXPECT_TRUE(stored().empty());
}

struct FailingStep {
    const char* name;
    const char* call;
    const char* warning;
};

class BleSecurityRpaFailure : public BleSecurity,
                              public testing::WithParamInterface<FailingStep> {};

TEST_P(BleSecurityRpaFailure, StopsAtTheStepWithItsStatusAndReportsFalse) {
    ble_fake_nwp::script_next(GetParam().call, {-2});
    firmware_env::LogCapture log;
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        const rsi_bt_event_le_security_keys_t keys = sample_keys();
        ble_security_set_rpa_data(security, &keys);
        EXPECT_FALSE(ble_security_rpa_enable(security));
        ble_security_free(security);
    });
    EXPECT_NE(log.text().find(GetParam().warning), std::string::npos) << log.text();
    EXPECT_EQ(ble_fake_nwp::names().back(), GetParam().call);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BleSecurityRpaFailure,
    testing::Values(
        FailingStep{"ListSize", "get_resolving_list_size",
                    "Failed to get resolving list size: 0xfffffffe"},
        FailingStep{"ResolvingList", "resolvlist", "rsi_ble_resolvlist status: 0xfffffffe"},
        FailingStep{"Resolution", "set_addr_resolution_enable", "line 271 -> status: 0xfffffffe"},
        FailingStep{"PrivacyMode", "set_privacy_mode", "line 279 -> status: 0xfffffffe"}),
    firmware_env::CaseName());

TEST_F(BleSecurity, DisableTurnsResolutionOffClearsTheListAndGivesAFreshIrk) {
    firmware_env::LogCapture log;
    run_in_task([] {
        BleSecurityData* security = ble_security_alloc();
        EXPECT_TRUE(ble_security_rpa_disable(security));
        ble_security_generate_and_set_irk();
        ble_security_free(security);
    });
    EXPECT_EQ(ble_fake_nwp::names(),
              (std::vector<std::string>{"set_addr_resolution_enable", "resolvlist", "set_local_irk",
                                        "set_local_irk"}));
    const auto calls = ble_fake_nwp::calls();
    EXPECT_EQ(calls[0].a, 0u);
    EXPECT_EQ(calls[1].a, RSI_BLE_RESOLVLIST_CLEAR);
    EXPECT_EQ(calls[1].data, Bytes(32, 0));
    // Each key is new.
    EXPECT_NE(calls[2].data, calls[3].data);
    EXPECT_NE(calls[2].data, Bytes(16, 0));
    EXPECT_NE(log.text().find("RPA disabled"), std::string::npos);
}

}  // namespace
