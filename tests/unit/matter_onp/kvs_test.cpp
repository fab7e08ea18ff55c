// The key-value store and the configuration values on the NVM service: the record layout, keys
// that share a hash or a prefix, a full store, what a power cut between a change and its map
// save leaves, the coalesced save of frees, a damaged map, typed values and the migrations.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/nvm/nvm.h"
#include "chip/platform/platform_manager.h"
#include "firmware_env.h"
#include "matter_glue/platform/onp/configuration_manager_impl.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "matter_glue/platform/onp/migration_manager.h"
#include "matter_glue/platform/onp/silabs_config.h"
#include "onp_fixture.h"
#include "vesk_host_kernel.h"

using namespace chip;
using namespace chip::DeviceLayer;
using chip::DeviceLayer::Internal::SilabsConfig;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreManagerImpl;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the key-value store through its public calls and checks the result twice: through Get,
// and in the raw objects the NVM holds. A stored pair is one record object in a numbered slot, and
// a separate map object holds one 16-bit key hash for each slot. Put, Get and Delete take the
// stack lock, while raw NVM reads run in a firmware task. The store is shared by all the tests, so
// most of them delete their keys again. Restart calls Init on the same object to play a reboot.
class KvsTest : public testing::Test {
  protected:
    void SetUp() override { onp_test::start(); }

    // The lambda has run by the time with_stack_lock returns, so err is set and value may be a
    // temporary.
    static CHIP_ERROR Put(const std::string& key, const Bytes& value) {
        CHIP_ERROR err;
        onp_test::with_stack_lock(
            [&] { err = KeyValueStoreMgrImpl().Put(key.c_str(), value.data(), value.size()); });
        return err;
    }
    // The value (cut to size) and the result.
    static std::pair<CHIP_ERROR, Bytes> Get(const std::string& key, size_t size = 64,
                                            size_t offset = 0) {
        Bytes buf(size);
        // Zero, so that a failed Get that reports no length gives back an empty value.
        size_t n = 0;
        CHIP_ERROR err;
        onp_test::with_stack_lock(
            [&] { err = KeyValueStoreMgrImpl().Get(key.c_str(), buf.data(), size, &n, offset); });
        buf.resize(n);
        return {err, buf};
    }
    static CHIP_ERROR Delete(const std::string& key) {
        CHIP_ERROR err;
        onp_test::with_stack_lock([&] { err = KeyValueStoreMgrImpl().Delete(key.c_str()); });
        return err;
    }
    // The store's start after a power cut: what is in RAM goes, what the NVM holds is loaded.
    // With the tick taken over, the tick moves 1 ms at a time while the cleanup is waited for.
    static void Restart(bool manual_tick = false) {
        // Any cleanup still running from the last start is waited for first, so that it does not
        // work on the store while Init reloads it.
        WaitForCleanup(manual_tick);
        onp_test::with_stack_lock([] { ASSERT_EQ(KeyValueStoreMgrImpl().Init(), CHIP_NO_ERROR); });
        // Init leaves a cleanup to run on its own; a test that reads the map after it must see it
        // finished.
        WaitForCleanup(manual_tick);
    }
    // Waits on a second thread, because the wait blocks while this thread may be the one that has
    // to move the tick.
    static void WaitForCleanup(bool manual_tick) {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            firmware_env::run_in_task([] { KeyValueStoreMgrImpl().WaitForCleanup(); });
            done.store(true);
        });
        while (!done.load()) {
            // With a taken-over tick no time passes by itself, so a delay inside the cleanup would
            // never end without this.
            if (manual_tick)
                vesk_host_tick_advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiter.join();
    }
    // Reads an object's raw bytes past the store. A missing object and an empty one both come back
    // as an empty vector.
    static Bytes NvmObject(uint32_t key) {
        Bytes bytes;
        firmware_env::run_in_task([&] {
            size_t length = 0;
            if (!nvm_exists(onp_test::nvm(), key, &length))
                return;
            bytes.resize(length);
            EXPECT_TRUE(nvm_read(onp_test::nvm(), key, bytes.data(), length));
        });
        return bytes;
    }
    static bool StoredMapHas(uint16_t hash) {
        const Bytes map = NvmObject(SilabsConfig::kConfigKey_KvsKeyMap);
        // Each entry is two bytes, low byte first: 0x34 0x12 is 0x1234. The bound i + 1 also copes
        // with an empty map and leaves out an odd last byte.
        for (size_t i = 0; i + 1 < map.size(); i += 2) {
            if (static_cast<uint16_t>(map[i] | (map[i + 1] << 8)) == hash)
                return true;
        }
        return false;
    }
    // The map entry the NVM holds for the slot of the record whose bytes are record.
    static uint16_t StoredMapEntryOf(const Bytes& record) {
        const Bytes map = NvmObject(SilabsConfig::kConfigKey_KvsKeyMap);
        // 255 slots of two bytes each.
        EXPECT_EQ(map.size(), 510u);
        for (uint32_t i = 0; i < 255; ++i) {
            // Slot i's record lies at the first key plus i and its hash at bytes 2i and 2i + 1 of
            // the map; for slot 3 these are bytes 6 and 7.
            if (NvmObject(SilabsConfig::kConfigKey_KvsFirstKey + i) == record)
                return static_cast<uint16_t>(map[2 * i] | (map[2 * i + 1] << 8));
        }
        // Says that no slot holds this record, which the tests use to show that an old record is
        // gone.
        return 0;
    }
};

TEST_F(KvsTest, RecordHoldsKeyLengthKeyAndValue) {
    ASSERT_EQ(Put("a", {1, 2}), CHIP_NO_ERROR);
    EXPECT_EQ(StoredMapEntryOf({1, 'a', 1, 2}), KeyValueStoreManagerImpl::hashKvsKeyString("a"));
    // The offset counts from the start of the value, not of the record: 1 skips the first value
    // byte, not the key length.
    EXPECT_EQ(Get("a", 64, 1), std::make_pair(CHIP_NO_ERROR, Bytes{2}));
    // A short buffer is filled as far as it goes and the error tells that more is left.
    EXPECT_EQ(Get("a", 1), std::make_pair(CHIP_ERROR_BUFFER_TOO_SMALL, Bytes{1}));
    // The value has two bytes, so an offset of 3 lies beyond its end.
    EXPECT_EQ(Get("a", 64, 3).first, CHIP_ERROR_INVALID_ARGUMENT);
    // A put of the same key replaces its record in place.
    ASSERT_EQ(Put("a", {7}), CHIP_NO_ERROR);
    EXPECT_EQ(StoredMapEntryOf({1, 'a', 7}), KeyValueStoreManagerImpl::hashKvsKeyString("a"));
    // The old bytes are in no slot, so the update left no second record for the key.
    EXPECT_EQ(StoredMapEntryOf({1, 'a', 1, 2}), 0u);
    ASSERT_EQ(Delete("a"), CHIP_NO_ERROR);
    EXPECT_EQ(Get("a").first, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    EXPECT_EQ(Delete("a"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
}

TEST_F(KvsTest, KeysSharingAHashOrAPrefixStayApart) {
    // Two user-label keys whose 16-bit hashes collide.
    std::map<uint16_t, std::string> seen;
    std::string first, second;
    // Ends by itself: a 16-bit hash has 65536 values, so 65537 different keys must give a repeat
    // at the latest.
    for (int i = 0; second.empty(); ++i) {
        const std::string key = "g/fl/" + std::to_string(i);
        const uint16_t hash = KeyValueStoreManagerImpl::hashKvsKeyString(key.c_str());
        if (auto it = seen.find(hash); it != seen.end()) {
            first = it->second;
            second = key;
        }
        // Does nothing when the hash is already there, so the earlier key keeps its place.
        seen.emplace(hash, key);
    }
    ASSERT_EQ(Put(first, {0x11}), CHIP_NO_ERROR);
    ASSERT_EQ(Put(second, {0x22}), CHIP_NO_ERROR);
    // One key is the beginning of the other; the key length in the record is what tells them
    // apart.
    ASSERT_EQ(Put("pre", {0x33}), CHIP_NO_ERROR);
    ASSERT_EQ(Put("prefix", {0x44}), CHIP_NO_ERROR);
    EXPECT_EQ(Get(first).second, Bytes{0x11});
    EXPECT_EQ(Get(second).second, Bytes{0x22});
    EXPECT_EQ(Get("pre").second, Bytes{0x33});
    EXPECT_EQ(Get("prefix").second, Bytes{0x44});
    ASSERT_EQ(Delete(first), CHIP_NO_ERROR);
    // The freed slot of the first key must not hide the second, nor may the delete take the wrong
    // record.
    EXPECT_EQ(Get(second).second, Bytes{0x22});
    EXPECT_EQ(Get(first).first, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    for (const std::string& key : {second, std::string("pre"), std::string("prefix")})
        EXPECT_EQ(Delete(key), CHIP_NO_ERROR);
}

TEST_F(KvsTest, KeysTheStoreCannotHoldAreRefused) {
    const std::string long_key(kMaxPersistentStorageKeyLength + 1, 'k');
    EXPECT_EQ(Put(long_key, {1}), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Put("", {1}), CHIP_ERROR_INVALID_ARGUMENT);
    // The length byte and the three key bytes make this a record of 1 + 3 + 4092 = 4096 bytes.
    EXPECT_EQ(Put("big", Bytes(4092)), CHIP_ERROR_INVALID_ARGUMENT);
    CHIP_ERROR err;
    onp_test::with_stack_lock([&] { err = KeyValueStoreMgrImpl().Put(nullptr, "x", 1); });
    EXPECT_EQ(err, CHIP_ERROR_INVALID_ARGUMENT);
}

TEST_F(KvsTest, FullStoreRefusesANewKeyButNotAnUpdate) {
    std::vector<std::string> keys;
    CHIP_ERROR err = CHIP_NO_ERROR;
    // The bound stops a store that never fills up. How many keys fit is not fixed here, as slots
    // may already be in use.
    while (keys.size() <= KeyValueStoreManagerImpl::kMaxEntries) {
        const std::string key = "fill/" + std::to_string(keys.size());
        err = Put(key, {static_cast<uint8_t>(keys.size())});
        if (err != CHIP_NO_ERROR)
            break;
        keys.push_back(key);
    }
    // Also fails if the loop ended at its bound, for err would then still be CHIP_NO_ERROR.
    EXPECT_EQ(err, CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    ASSERT_FALSE(keys.empty());
    // An update reuses the key's own slot, so it needs no free one.
    EXPECT_EQ(Put(keys.front(), {0xAB}), CHIP_NO_ERROR);
    EXPECT_EQ(Get(keys.front()).second, Bytes{0xAB});
    for (const std::string& key : keys)
        ASSERT_EQ(Delete(key), CHIP_NO_ERROR);
}

TEST_F(KvsTest, PowerCutAfterAPutKeepsItAndAfterADeleteLosesIt) {
    onp_test::ManualTick tick;  // the delayed save of the delete never comes
    ASSERT_EQ(Put("f/1/n", {1, 2, 3}), CHIP_NO_ERROR);
    // No tick was moved between the put and this restart, so the map entry cannot have waited for
    // a delayed save.
    Restart(true);
    EXPECT_EQ(Get("f/1/n").second, (Bytes{1, 2, 3}));

    ASSERT_EQ(Delete("f/1/n"), CHIP_NO_ERROR);
    const uint16_t hash = KeyValueStoreManagerImpl::hashKvsKeyString("f/1/n");
    // The record is gone from the NVM but its hash is still in the saved map, the state a power
    // cut at this point would leave.
    EXPECT_TRUE(StoredMapHas(hash));  // the freed slot, not yet saved
    Restart(true);
    EXPECT_EQ(Get("f/1/n").first, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    // The cleanup has freed the entry that named nothing, and saved the map.
    EXPECT_FALSE(StoredMapHas(hash));
}

TEST_F(KvsTest, FreesAreSavedTogetherTwoSecondsAfterTheLast) {
    onp_test::ManualTick tick;
    for (const char* key : {"s/1", "s/2", "s/3"})
        ASSERT_EQ(Put(key, {9}), CHIP_NO_ERROR);
    // Taken after the puts, so it holds the three entries that the deletes will free.
    const Bytes before = NvmObject(SilabsConfig::kConfigKey_KvsKeyMap);
    for (const char* key : {"s/1", "s/2", "s/3"}) {
        ASSERT_EQ(Delete(key), CHIP_NO_ERROR);
        tick.advance(300);
    }
    // The deletes happen at 0, 300 and 600 ms, and the clock now stands at 900. This takes it to
    // 2599, which is 1999 ms after the last delete.
    tick.advance(2000 - 300 - 1);
    EXPECT_EQ(NvmObject(SilabsConfig::kConfigKey_KvsKeyMap), before);
    // At 2600 ms the wait counted from the last delete is over. A wait counted from the first
    // would have saved at 2000 and failed the check above.
    tick.advance(1);
    for (const char* key : {"s/1", "s/2", "s/3"})
        EXPECT_FALSE(StoredMapHas(KeyValueStoreManagerImpl::hashKvsKeyString(key))) << key;
}

TEST_F(KvsTest, DamagedMapIsRebuiltFromTheRecords) {
    ASSERT_EQ(Put("acl/0", {4, 5}), CHIP_NO_ERROR);
    // Five bytes are neither a whole number of entries nor the full 510, so the size alone shows
    // the damage.
    const Bytes garbage{1, 2, 3, 4, 5};
    firmware_env::run_in_task([&] {
        ASSERT_TRUE(nvm_write(onp_test::nvm(), SilabsConfig::kConfigKey_KvsKeyMap, garbage.data(),
                              garbage.size()));
    });
    Restart();
    EXPECT_EQ(Get("acl/0").second, (Bytes{4, 5}));
    // The map is also written back at its full size, so the next start need not rebuild it.
    EXPECT_EQ(NvmObject(SilabsConfig::kConfigKey_KvsKeyMap).size(), 510u);
    EXPECT_EQ(Delete("acl/0"), CHIP_NO_ERROR);
}

TEST_F(KvsTest, TypedValuesReadBackOnlyAtTheirSize) {
    const uint32_t key = 0x87220;
    onp_test::with_stack_lock([&] {
        ASSERT_EQ(SilabsConfig::WriteConfigValue(key, uint32_t{0x01020304}), CHIP_NO_ERROR);
        // Two bytes for a stored four: the read must fail, not hand over half of the number.
        uint16_t small = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(key, small), CHIP_ERROR_INVALID_ARGUMENT);
        uint32_t value = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(key, value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 0x01020304u);
        // A key outside the accepted ones reads as not found, but writing to it is an error of the
        // argument.
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87000, value),
                  CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x87000, value), CHIP_ERROR_INVALID_ARGUMENT);

        char text[8];
        // Starts at a wrong length, so the 0 below must come from the call; an empty text is a
        // stored value and not a missing one.
        size_t len = 99;
        ASSERT_EQ(SilabsConfig::WriteConfigValueStr(key, ""), CHIP_NO_ERROR);
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(key, text, sizeof(text), len), CHIP_NO_ERROR);
        EXPECT_EQ(len, 0u);
        EXPECT_STREQ(text, "");
        // A stored text needs room for its terminator.
        ASSERT_EQ(SilabsConfig::WriteConfigValueStr(key, "1234567"), CHIP_NO_ERROR);
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(key, text, sizeof(text), len), CHIP_NO_ERROR);
        EXPECT_STREQ(text, "1234567");
        // Seven characters and the terminator just fill text; the eighth would need a ninth byte.
        ASSERT_EQ(SilabsConfig::WriteConfigValueStr(key, "12345678"), CHIP_NO_ERROR);
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(key, text, sizeof(text), len),
                  CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(SilabsConfig::ClearConfigValue(key), CHIP_NO_ERROR);
        // Clearing a value that is already gone counts as success.
        EXPECT_EQ(SilabsConfig::ClearConfigValue(key), CHIP_NO_ERROR);
    });
}

TEST_F(KvsTest, BootCountGrowsEachStartAndFactoryResetStartsItOver) {
    uint32_t first = 0, second = 0, after_reset = 0;
    onp_test::with_stack_lock([&] {
        ASSERT_EQ(ConfigurationMgrImpl().GetRebootCount(first), CHIP_NO_ERROR);
        // Each Init counts one boot, so running it again stands in for a restart.
        ASSERT_EQ(ConfigurationMgrImpl().Init(), CHIP_NO_ERROR);
        ASSERT_EQ(ConfigurationMgrImpl().GetRebootCount(second), CHIP_NO_ERROR);
        ASSERT_EQ(KeyValueStoreMgrImpl().Put("fr/key", "v", 1), CHIP_NO_ERROR);
    });
    // The exact count depends on what ran before, so only the step between the two is fixed.
    EXPECT_GE(first, 1u);
    EXPECT_EQ(second, first + 1);
    // Called directly on the Matter thread, so the reset has finished when this line returns.
    onp_test::on_matter_thread([] { ConfigurationManagerImpl::DoFactoryReset(0); });
    EXPECT_EQ(Get("fr/key").first, CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    onp_test::with_stack_lock([&] {
        ASSERT_EQ(ConfigurationMgrImpl().Init(), CHIP_NO_ERROR);
        ASSERT_EQ(ConfigurationMgrImpl().GetRebootCount(after_reset), CHIP_NO_ERROR);
    });
    // The reset removed the old count, and the Init above counted the first boot anew.
    EXPECT_EQ(after_reset, 1u);
    // The migration version is there again, so the next start does not take the store for an old
    // one.
    EXPECT_FALSE(NvmObject(SilabsConfig::kConfigKey_MigrationVersion).empty());
}

// For tests that already hold the stack lock. A failed read is reported with the key in
// hexadecimal and gives 0.
uint32_t StoredU32(uint32_t key) {
    uint32_t v = 0;
    EXPECT_EQ(SilabsConfig::ReadConfigValue(key, v), CHIP_NO_ERROR) << std::hex << key;
    return v;
}

TEST_F(KvsTest, MigrationsAfterTheStoredVersionRunOnce) {
    Nvm* nvm = onp_test::nvm();
    onp_test::with_stack_lock([&] {
        ASSERT_EQ(
            SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationVersion, uint32_t{2}),
            CHIP_NO_ERROR);
        // Two different values, 7 and 9, so that counters moved to each other's place would show.
        ASSERT_TRUE(nvm_write_counter(nvm, SilabsConfig::CounterKey(0), 7));
        ASSERT_TRUE(nvm_write_counter(nvm, SilabsConfig::CounterKey(1), 9));
        ASSERT_EQ(SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_HardwareVersion_Legacy,
                                                 uint16_t{0x0102}),
                  CHIP_NO_ERROR);
        // Migration 2 is behind the stored version: this stays where it is.
        ASSERT_EQ(SilabsConfig::WriteConfigValue(0x87325, uint32_t{0xAA55}), CHIP_NO_ERROR);
        ASSERT_EQ(Silabs::MigrationManager::applyMigrations(), CHIP_NO_ERROR);

        EXPECT_EQ(StoredU32(SilabsConfig::kCounterKey_RebootCount), 7u);
        EXPECT_EQ(StoredU32(SilabsConfig::kCounterKey_TotalOperationalHours), 9u);
        uint16_t hw = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_HardwareVersion, hw),
                  CHIP_NO_ERROR);
        EXPECT_EQ(hw, 0x0102);
        EXPECT_FALSE(
            SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_HardwareVersion_Legacy));
        // The old keys must be gone, not just copied, or two places would hold the same fact.
        EXPECT_FALSE(SilabsConfig::ConfigValueExists(SilabsConfig::CounterKey(0)));
        EXPECT_EQ(StoredU32(0x87325), 0xAA55u);
        EXPECT_FALSE(SilabsConfig::ConfigValueExists(0x87224));
        // Started at 2 and ended at 4, so only the later steps ran.
        EXPECT_EQ(StoredU32(SilabsConfig::kConfigKey_MigrationVersion), 4u);
        // Nothing left to run: a second pass changes nothing.
        ASSERT_EQ(Silabs::MigrationManager::applyMigrations(), CHIP_NO_ERROR);
        EXPECT_EQ(StoredU32(SilabsConfig::kCounterKey_RebootCount), 7u);
        (void)SilabsConfig::ClearConfigValue(0x87325);
    });
}

TEST_F(KvsTest, LegacyKeyValueLayoutIsConvertedEvenAfterAnInterruptedRun) {
    Nvm* nvm = onp_test::nvm();
    onp_test::with_stack_lock([&] {
        // Clears the present layout first, so that the old one planted below is all that the
        // conversion finds.
        ASSERT_EQ(KeyValueStoreMgrImpl().ErasePartition(), CHIP_NO_ERROR);
        // The old map is a table of 120 names of 33 bytes, 3960 in all. Name 3 starts at byte 99,
        // and a name of zeros marks an unused slot.
        std::vector<char> names(120 * 33, '\0');
        strcpy(&names[0 * 33], "alpha");
        strcpy(&names[3 * 33], "beta");
        ASSERT_TRUE(nvm_write(nvm, SilabsConfig::kConfigKey_KvsKeyMap, names.data(), names.size()));
        // Record 0 was already converted by a run that stopped before the map was saved.
        const Bytes converted{5, 'a', 'l', 'p', 'h', 'a', 'A', '1'};
        ASSERT_TRUE(nvm_write(nvm, SilabsConfig::kConfigKey_KvsFirstKey, converted.data(),
                              converted.size()));
        // In the old layout the record is the bare value, as the name stands only in the map.
        // Conversion has to make it {4, 'b', 'e', 't', 'a', 'B', '2'}.
        ASSERT_TRUE(nvm_write(nvm, SilabsConfig::kConfigKey_KvsFirstKey + 3, "B2", 2));
        ASSERT_EQ(
            SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationVersion, uint32_t{0}),
            CHIP_NO_ERROR);
    });
    // Init finds version 0 and runs the migrations as part of the start.
    Restart();
    // Converting record 0 a second time would put another length and name in front, and the value
    // would come back as 5, "alpha" and "A1".
    EXPECT_EQ(Get("alpha").second, (Bytes{'A', '1'}));
    EXPECT_EQ(Get("beta").second, (Bytes{'B', '2'}));
    onp_test::with_stack_lock(
        [&] { EXPECT_EQ(StoredU32(SilabsConfig::kConfigKey_MigrationVersion), 4u); });
    EXPECT_EQ(Delete("alpha"), CHIP_NO_ERROR);
    EXPECT_EQ(Delete("beta"), CHIP_NO_ERROR);
}

}  // namespace
