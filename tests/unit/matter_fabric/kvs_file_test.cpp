/*
 * Exercises the file-backed key-value store at three levels: the store itself, the delegate that
 * puts 16-bit sizes on top of it, and the host configuration that keeps its values in it. Each
 * test works in its own TempDir, declared ahead of the stores so that it is destroyed after them.
 * A restart is imitated by opening another store object on the same path, so what that object
 * returns must have come from the file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "chip/crypto/crypto.h"
#include "chip/platform/posix/configuration_manager_impl.h"
#include "chip/platform/posix/kvs_file.h"
#include "chip/platform/posix/random_posix.h"
#include "temp_dir.h"

using namespace chip;
using namespace chip::DeviceLayer::PersistedStorage;

namespace {

TEST(KvsFile, GetHonoursOffsetsAndReportsShortBuffers) {
    TempDir dir;
    KeyValueStoreManagerImplFile kvs;
    ASSERT_EQ(kvs.Init(dir.File("kvs").c_str()), CHIP_NO_ERROR);
    const uint8_t value[] = {1, 2, 3, 4};
    ASSERT_EQ(kvs.Put("k", value, sizeof(value)), CHIP_NO_ERROR);
    uint8_t out[4] = {};
    size_t read = 0;
    // From offset 1 with room for 2 of the 4 bytes, the call delivers 2 and 3 and reports 2 bytes
    // read. The error comes on top of that partial copy and says that more of the value remains.
    EXPECT_EQ(kvs.Get("k", out, 2, &read, 1), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    // Offset 3 leaves a single byte, so read is the 1 byte delivered and not the length of the
    // whole value.
    EXPECT_EQ(kvs.Get("k", out, sizeof(out), &read, 3), CHIP_NO_ERROR);
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(kvs.Get("missing", out, sizeof(out), &read),
              CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    ASSERT_EQ(kvs.Delete("k"), CHIP_NO_ERROR);
    EXPECT_EQ(kvs.Get("k", out, sizeof(out), &read), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    // Deleting twice is an error, not a silent success.
    EXPECT_EQ(kvs.Delete("k"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
}

TEST(KvsFile, SurvivesRestartAndRefusesADamagedFile) {
    TempDir dir;
    const std::string path = dir.File("kvs");
    {
        KeyValueStoreManagerImplFile kvs;
        ASSERT_EQ(kvs.Init(path.c_str()), CHIP_NO_ERROR);
        ASSERT_EQ(kvs.Put("a", "xyz", 3), CHIP_NO_ERROR);
        // An empty value is still an entry. It makes up the two expected after the reload, as the
        // second Put of "a" replaces its entry and does not add a third.
        ASSERT_EQ(kvs.Put("b", "", 0), CHIP_NO_ERROR);
        ASSERT_EQ(kvs.Put("a", "pq", 2), CHIP_NO_ERROR);  // overwrite
    }
    KeyValueStoreManagerImplFile again;
    ASSERT_EQ(again.Init(path.c_str()), CHIP_NO_ERROR);
    EXPECT_EQ(again.EntryCount(), 2u);
    char out[8] = {};
    size_t read = 0;
    ASSERT_EQ(again.Get("a", out, sizeof(out), &read), CHIP_NO_ERROR);
    EXPECT_EQ(std::string(out, read), "pq");

    // A file cut in the middle of an entry is not silently half-loaded.
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    // One byte is the smallest possible cut, so Init has to check what it reads right up to the
    // end of the file.
    ASSERT_EQ(truncate(path.c_str(), size - 1), 0);
    KeyValueStoreManagerImplFile damaged;
    EXPECT_EQ(damaged.Init(path.c_str()), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
}

TEST(KvsPersistentStorageDelegate, MapsSizesAndMissingKeys) {
    TempDir dir;
    KeyValueStoreManagerImplFile kvs;
    ASSERT_EQ(kvs.Init(dir.File("kvs").c_str()), CHIP_NO_ERROR);
    KvsPersistentStorageDelegate storage;
    ASSERT_EQ(storage.Init(&kvs), CHIP_NO_ERROR);
    ASSERT_EQ(storage.SyncSetKeyValue("key", "hello", 5), CHIP_NO_ERROR);
    EXPECT_TRUE(storage.SyncDoesKeyExist("key"));
    EXPECT_FALSE(storage.SyncDoesKeyExist("nope"));
    char buf[8];
    // Goes in as the buffer's capacity and comes back as the value's length, here 8 and then 5, so
    // it must be set again before another read relies on it.
    uint16_t size = sizeof(buf);
    ASSERT_EQ(storage.SyncGetKeyValue("key", buf, size), CHIP_NO_ERROR);
    EXPECT_EQ(size, 5);
    size = 3;
    EXPECT_EQ(storage.SyncGetKeyValue("key", buf, size), CHIP_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(storage.SyncDeleteKeyValue("key"), CHIP_NO_ERROR);
    EXPECT_EQ(storage.SyncGetKeyValue("key", buf, size),
              CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
}

// The host's configuration over the file store: counts boots across restarts, keeps the unique
// id, and a factory reset leaves nothing behind (fabric data included).
TEST(PosixConfiguration, CountsBootsKeepsItsIdAndFactoryResetErasesTheStore) {
    Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
    TempDir dir;
    const std::string path = dir.File("kvs");
    // Lives outside the scope, so that the id of the first start can be compared with the one
    // after the restart.
    char uid[33] = {};
    {
        KeyValueStoreManagerImplFile kvs;
        ASSERT_EQ(kvs.Init(path.c_str()), CHIP_NO_ERROR);
        SetKeyValueStoreManager(&kvs);
        DeviceLayer::ConfigurationManagerImpl cfg(3, "3.0", &kvs);
        ASSERT_EQ(cfg.Init(), CHIP_NO_ERROR);
        ASSERT_EQ(cfg.GetUniqueId(uid, sizeof(uid)), CHIP_NO_ERROR);
        ASSERT_EQ(cfg.StoreRegulatoryLocation(1), CHIP_NO_ERROR);
        // Four different bytes, so a swapped or lost byte would change the number.
        ASSERT_EQ(cfg.StoreTotalOperationalHours(0x01020304), CHIP_NO_ERROR);
    }
    KeyValueStoreManagerImplFile kvs;
    ASSERT_EQ(kvs.Init(path.c_str()), CHIP_NO_ERROR);
    SetKeyValueStoreManager(&kvs);
    DeviceLayer::ConfigurationManagerImpl cfg(3, "3.0", &kvs);
    ASSERT_EQ(cfg.Init(), CHIP_NO_ERROR);
    uint32_t boots = 0, hours = 0;
    ASSERT_EQ(cfg.GetRebootCount(boots), CHIP_NO_ERROR);
    // Each Init counts one boot: the first object stored 1, and this one made it 2.
    EXPECT_EQ(boots, 2u);
    ASSERT_EQ(cfg.GetTotalOperationalHours(hours), CHIP_NO_ERROR);
    EXPECT_EQ(hours, 0x01020304u);
    uint8_t location = 0;
    ASSERT_EQ(cfg.GetRegulatoryLocation(location), CHIP_NO_ERROR);
    EXPECT_EQ(location, 1);
    char again[33] = {};
    ASSERT_EQ(cfg.GetUniqueId(again, sizeof(again)), CHIP_NO_ERROR);
    EXPECT_STREQ(again, uid);
    char version[4];
    // "3.0" needs three characters and a terminator, so 3 bytes are too few and 4 are just enough.
    EXPECT_EQ(cfg.GetSoftwareVersionString(version, 3), CHIP_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(cfg.GetSoftwareVersionString(version, sizeof(version)), CHIP_NO_ERROR);
    EXPECT_STREQ(version, "3.0");

    // A value of another width than the one asked for is not read as a number.
    ASSERT_EQ(kvs.Put("cfg/rc", "\x01\x02", 2), CHIP_NO_ERROR);
    EXPECT_NE(cfg.GetRebootCount(boots), CHIP_NO_ERROR);

    // A key outside the cfg/ prefix, to show that the reset empties the whole store and not just
    // the configuration's own entries.
    ASSERT_EQ(kvs.Put("f/1/n", "noc", 3), CHIP_NO_ERROR);
    cfg.InitiateFactoryReset();
    EXPECT_EQ(kvs.EntryCount(), 0u);
    // The count above tells only about the object in memory; loading the path again shows that the
    // file was emptied too.
    KeyValueStoreManagerImplFile reloaded;
    ASSERT_EQ(reloaded.Init(path.c_str()), CHIP_NO_ERROR);
    EXPECT_EQ(reloaded.EntryCount(), 0u);
    // The manager was given the address of a local, so it is cleared before that local goes away
    // and the pointer dangles.
    SetKeyValueStoreManager(nullptr);
}

}  // namespace
