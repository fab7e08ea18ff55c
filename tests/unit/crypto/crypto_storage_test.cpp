// The key store on the simulated network processor's NOR flash: the record format byte for byte,
// append-only writes, lookups, listings, the access mode, damaged records and power cuts.
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "crypto_fixture.h"

namespace {

using crypto_test::bytes_of;
using crypto_test::CryptoTest;
using crypto_test::flash_bytes;
using crypto_test::free_key;
using crypto_test::logged;
using crypto_test::make_key;
using crypto_test::pattern;
using crypto_test::run_in_task;

// Checks the key store by writing records through its public calls and then looking at the flash
// behind them. The helpers write, read and list run the store's calls inside run_in_task and give
// back statuses, byte vectors and tuples, so the tests compare plain values and hold no key
// objects. flash_bytes shows the raw image and vesk_nwp_flash_write_raw alters it. The expected
// addresses rest on records lying back to back from a partition's start, each 28 header bytes plus
// its data. The two parameterised suites fill the store, arm a power cut, run one write or wipe,
// restore power and then examine what is left.
constexpr uint32_t MAIN_FIRST = 0x0000;
// Main takes the 0x4000 bytes below this address. Offsets in a key slot count from the partition's
// start, so a User record at slot offset 0 is found in flash at 0x4000.
constexpr uint32_t USER_FIRST = 0x4000;

// The record checksum computed here without the firmware's code: CRC-32 (IEEE, reflected).
uint32_t reference_crc(const std::vector<uint8_t>& bytes) {
    // Starting from all ones and inverting at the end is part of this CRC variant; leaving out
    // either step gives other values than the firmware stores.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++) {
            // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
            // polynomial is mixed in exactly when a 1 bit is shifted out, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    // The bytes are promoted to int before shifting. The top byte is cast to unsigned first,
    // because a value of 0x80 or more shifted left by 24 does not fit a signed int.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

VeskHalCryptoStatus write(VeskHalCryptoPartition partition, VeskHalCryptoKeyType type, uint32_t id,
                          const std::vector<uint8_t>& data, VeskHalCryptoKeySlot* slot = nullptr) {
    // The key object is made before the task runs and freed after it, whatever the store answers,
    // so callers have nothing to release. The status starts as a failure, so a store call that
    // never ran cannot pass for a success.
    VeskHalCryptoKey* key = make_key(type, data);
    VeskHalCryptoStatus status = VeskHalCryptoStatusFail;
    run_in_task([&] { status = vesk_hal_crypto_storage_write_ex(key, partition, id, slot); });
    free_key(key);
    return status;
}

// Status and data of a lookup.
std::pair<VeskHalCryptoStatus, std::vector<uint8_t>> read(VeskHalCryptoPartition partition,
                                                          VeskHalCryptoKeyType type, uint32_t id) {
    // The lookup hands over a key object on success, which is copied into data and freed inside
    // the task. On any other status data stays empty, so a test that compares the second member
    // with a non-empty pattern also fails when the lookup does.
    VeskHalCryptoKey* key = nullptr;
    VeskHalCryptoStatus status = VeskHalCryptoStatusFail;
    std::vector<uint8_t> data;
    run_in_task([&] {
        status = vesk_hal_crypto_storage_read(&key, partition, type, id);
        if (status == VeskHalCryptoStatusOk) {
            data = bytes_of(key);
            vesk_hal_crypto_key_free(key);
        }
    });
    return {status, data};
}

// What one pass over a partition yields: the records met, in flash order, and apart from them the
// status that stopped the pass. A damaged record counts as a record here, not as an end.
struct Listed {
    std::vector<std::tuple<VeskHalCryptoStatus, uint32_t, uint32_t>> records;  // status, type, id
    VeskHalCryptoStatus end;
};

// Iterates a partition to its end, going past damaged records.
Listed list(VeskHalCryptoPartition partition) {
    Listed out;
    run_in_task([&] {
        VeskHalCryptoKeyIter iter = vesk_hal_crypto_key_iter_init(partition);
        // The bound keeps an iterator that no longer advances from hanging the test; running into
        // it reports VeskHalCryptoStatusFail as the end, which no test here accepts.
        for (int guard = 0; guard < 1000; guard++) {
            VeskHalCryptoKey* key = nullptr;
            VeskHalCryptoKeySlot slot;
            const VeskHalCryptoStatus status =
                vesk_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
            // A good record and a checksum error both mean that the iterator stands on a record
            // and can go on. Every other status ends the pass and becomes its end status.
            if (status != VeskHalCryptoStatusOk && status != VeskHalCryptoStatusErrorCrc) {
                out.end = status;
                return;
            }
            // Type and id come from the slot's header rather than from the key, so they are noted
            // for damaged records as well.
            out.records.emplace_back(status, slot.header.type, slot.header.id);
            if (key != nullptr && status == VeskHalCryptoStatusOk) {
                vesk_hal_crypto_key_free(key);
            }
        }
        out.end = VeskHalCryptoStatusFail;
    });
    return out;
}

// Pins the on-flash layout: magic at 0, two 0xFF bytes at 4, the data size at 6, type at 8, a zero
// word at 12, id at 16, a word of ones at 20, the checksum at 24 and the data from 28. Numbers are
// little-endian. A change that moves any of these fields fails here, and would make records
// already in flash unreadable to the new code.
TEST_F(CryptoTest, ARecordLiesInFlashByteForByteWithItsChecksumOverPaddedData) {
    const std::vector<uint8_t> data = pattern(32, 3);
    VeskHalCryptoKeySlot slot;
    ASSERT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes256, 0x05, data, &slot),
              VeskHalCryptoStatusOk);
    EXPECT_EQ(slot.address.partition, VeskHalCryptoPartitionUser);
    EXPECT_EQ(slot.address.offset, 0u);

    // One byte more than the record is fetched, so that the check of record[60] can see whether
    // the write ran past its end.
    const std::vector<uint8_t> record = flash_bytes(USER_FIRST, 28 + 32 + 1);
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 8),
              (std::vector<uint8_t>{0x58, 0x52, 0x4C, 0x50, 0xFF, 0xFF, 32, 0}));
    EXPECT_EQ(le32(record, 8), VeskHalCryptoKeyTypeAes256);
    EXPECT_EQ(le32(record, 12), 0u);
    EXPECT_EQ(le32(record, 16), 0x05u);
    EXPECT_EQ(le32(record, 20), 0xFFFFFFFFu);
    // The checksum covers the 24 header bytes before it, then the data, then zeros up to the
    // largest data size of 996. That is always 1020 bytes, so for this 32-byte key 964 zeros are
    // counted that are never stored in flash.
    std::vector<uint8_t> covered(record.begin(), record.begin() + 24);
    covered.insert(covered.end(), data.begin(), data.end());
    covered.resize(24 + 996, 0);
    EXPECT_EQ(le32(record, 24), reference_crc(covered));
    // The slot handed back by the write has to carry the same checksum as the flash, not a field
    // left unset.
    EXPECT_EQ(slot.header.crc32, reference_crc(covered));
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 28, record.begin() + 60), data);
    EXPECT_EQ(record[60], 0xFF) << "nothing written past the record";

    EXPECT_EQ(read(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes256, 0x05),
              std::make_pair(VeskHalCryptoStatusOk, data));
    // Programming NOR flash can turn ones into zeros but not back; that takes an erase. An
    // append-only store therefore never needs to set a bit.
    EXPECT_EQ(vesk_nwp_flash_set_bit_attempts(), 0u);
}

// There is no padding or alignment between records. The 45-byte key takes 28 + 45 = 73 bytes, so
// the next record starts at the odd offset 73, and the empty key there is a bare header, which
// puts the third at 101.
TEST_F(CryptoTest, RecordsFollowEachOtherAndAnEmptyKeyIsAWholeRecord) {
    VeskHalCryptoKeySlot first;
    VeskHalCryptoKeySlot second;
    VeskHalCryptoKeySlot third;
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeHmacSha256, 1, pattern(45, 1),
                    &first),
              VeskHalCryptoStatusOk);
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 2, {}, &second),
              VeskHalCryptoStatusOk);
    // 996 bytes is the longest data a key may have, which makes the largest record exactly 1024
    // bytes.
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 3, pattern(996, 9),
                    &third),
              VeskHalCryptoStatusOk);
    EXPECT_EQ(first.address.offset, 0u);
    EXPECT_EQ(second.address.offset, 28u + 45u);
    EXPECT_EQ(third.address.offset, 28u + 45u + 28u);
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 2).first,
              VeskHalCryptoStatusOk);
    // The long record is found only if the lookup steps over the empty one before it by its header
    // alone.
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 3).second,
              pattern(996, 9));
    const Listed listed = list(VeskHalCryptoPartitionMain);
    ASSERT_EQ(listed.records.size(), 3u);
    EXPECT_EQ(std::get<2>(listed.records[2]), 3u);
    // The end of the written records shows as NotFound, the same status an empty partition gives.
    EXPECT_EQ(listed.end, VeskHalCryptoStatusNotFound);
}

// A key is identified by type and id within one partition. The second write carries other data on
// purpose: it is still a duplicate, and the first data must survive it, since the store has no
// overwrite.
TEST_F(CryptoTest, ADuplicateIsRefusedInItsPartitionOnly) {
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes256, 5, pattern(32, 1)),
              VeskHalCryptoStatusOk);
    firmware_env::LogCapture log;
    EXPECT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes256, 5, pattern(32, 2)),
              VeskHalCryptoStatusDuplicate);
    EXPECT_TRUE(logged(log, "Key with type 2 and id 0x00000005 already exists"));
    // The same type and id in the other partition, and then another id in the same partition, are
    // both new keys.
    EXPECT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes256, 5, pattern(32, 2)),
              VeskHalCryptoStatusOk);
    EXPECT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes256, 6, pattern(32, 2)),
              VeskHalCryptoStatusOk);
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes256, 5).second,
              pattern(32, 1));
}

TEST_F(CryptoTest, AnErasedPartitionHasNoRecords) {
    const Listed listed = list(VeskHalCryptoPartitionUser);
    EXPECT_TRUE(listed.records.empty());
    EXPECT_EQ(listed.end, VeskHalCryptoStatusNotFound);
    EXPECT_EQ(read(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes128, 0).first,
              VeskHalCryptoStatusNotFound);
}

TEST_F(CryptoTest, AFullPartitionRefusesMoreAndLeavesItsLastByteUnused) {
    // Three records of 1024 bytes and one of 995 put the next header at 0x4FE3, whose 28 bytes
    // end exactly before the partition's last byte 0x4FFF.
    for (uint32_t id = 0; id < 3; id++) {
        ASSERT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeMatterDeviceInfo, id,
                        pattern(996, static_cast<uint8_t>(id))),
                  VeskHalCryptoStatusOk);
    }
    // 967 bytes of data make a record of 995. Together with the three before it that is 3 * 1024 +
    // 995 = 4067 = 0xFE3, the offset expected for the last header below.
    ASSERT_EQ(
        write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeMatterDeviceInfo, 3, pattern(967, 3)),
        VeskHalCryptoStatusOk);
    firmware_env::LogCapture log;
    // One byte of data would need 29 bytes and so reach the partition's last byte, which the store
    // keeps free. The empty key written next needs 28 and still fits.
    EXPECT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeMatterSetup, 9, {1}),
              VeskHalCryptoStatusStorageFull);
    EXPECT_TRUE(logged(log, "No free space for key storage"));
    VeskHalCryptoKeySlot slot;
    ASSERT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeMatterSetup, 9, {}, &slot),
              VeskHalCryptoStatusOk);
    EXPECT_EQ(slot.address.offset, 0xFE3u);
    EXPECT_EQ(flash_bytes(0x4FFF, 1)[0], 0xFF);
    // A duplicate at the very end is a duplicate, not a full partition.
    EXPECT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeMatterSetup, 9, {}),
              VeskHalCryptoStatusDuplicate);
    // A new id at the same place gets the other answer: the search for a duplicate comes first,
    // and the lack of space is reported only when none is found.
    EXPECT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeMatterSetup, 10, {}),
              VeskHalCryptoStatusStorageFull);
    // Main still takes the key that User had no room for, as each partition fills up on its own.
    EXPECT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 10, {}),
              VeskHalCryptoStatusOk);
    EXPECT_EQ(list(VeskHalCryptoPartitionUser).records.size(), 5u);
}

// The access mode guards writes and wipes in every partition, while lookups go on working. The
// record is written first because nothing could be stored once the mode is read-only.
TEST_F(CryptoTest, ReadOnlyModeRefusesWritesAndWipesButNotReads) {
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1, pattern(16, 1)),
              VeskHalCryptoStatusOk);
    run_in_task([] {
        EXPECT_EQ(vesk_hal_crypto_storage_get_access_mode(),
                  VeskHalCryptoStorageAccessModeReadWrite);
        EXPECT_EQ(vesk_hal_crypto_storage_set_access_mode(VeskHalCryptoStorageAccessModeReadOnly),
                  VeskHalCryptoStatusOk);
        EXPECT_EQ(vesk_hal_crypto_storage_get_access_mode(),
                  VeskHalCryptoStorageAccessModeReadOnly);
        EXPECT_EQ(vesk_hal_crypto_storage_wipe(VeskHalCryptoPartitionMain),
                  VeskHalCryptoStatusErrorAccess);
    });
    EXPECT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 2, pattern(16, 1)),
              VeskHalCryptoStatusErrorAccess);
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1).first,
              VeskHalCryptoStatusOk);
    run_in_task([] {
        // Any stored value above 1 means read-write.
        vesk_hal_crypto_storage_set_access_mode(static_cast<VeskHalCryptoStorageAccessMode>(7));
        EXPECT_EQ(vesk_hal_crypto_storage_get_access_mode(),
                  VeskHalCryptoStorageAccessModeReadWrite);
        EXPECT_EQ(vesk_hal_crypto_storage_wipe(VeskHalCryptoPartitionMain), VeskHalCryptoStatusOk);
    });
    // The record took 44 bytes from the start of Main, so 64 erased bytes show that this last wipe
    // really reached the flash after the mode was changed back.
    EXPECT_EQ(flash_bytes(MAIN_FIRST, 64), std::vector<uint8_t>(64, 0xFF));
}

// Both partitions hold the same type and id, so a wipe or a lookup that went to the wrong
// partition would show in one of the two reads.
TEST_F(CryptoTest, AWipeErasesItsPartitionOnly) {
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1, pattern(16, 1)),
              VeskHalCryptoStatusOk);
    ASSERT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes128, 1, pattern(16, 1)),
              VeskHalCryptoStatusOk);
    run_in_task([] {
        EXPECT_EQ(vesk_hal_crypto_storage_wipe(VeskHalCryptoPartitionUser), VeskHalCryptoStatusOk);
    });
    EXPECT_EQ(read(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes128, 1).first,
              VeskHalCryptoStatusNotFound);
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1).first,
              VeskHalCryptoStatusOk);
}

TEST_F(CryptoTest, ADamagedRecordIsReportedAndHidesNothingAfterIt) {
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1, pattern(16, 1)),
              VeskHalCryptoStatusOk);
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 2, pattern(16, 2)),
              VeskHalCryptoStatusOk);
    const uint8_t flipped = 0x00;
    // Writing zeros is something NOR flash can do without an erase. The header stays whole, so its
    // size still leads to record 2 at offset 44; just the checksum no longer fits.
    vesk_nwp_flash_write_raw(MAIN_FIRST + 28 + 3, &flipped, 1);  // a data byte of record 1

    firmware_env::LogCapture log;
    // The damaged record is reported as such and not as NotFound, because its type and id can
    // still be read and match the request.
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1).first,
              VeskHalCryptoStatusErrorCrc);
    EXPECT_TRUE(logged(log, "Error: Key CRC32 mismatch for read key"));
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 2).second,
              pattern(16, 2));
    const Listed listed = list(VeskHalCryptoPartitionMain);
    ASSERT_EQ(listed.records.size(), 2u);
    EXPECT_EQ(std::get<0>(listed.records[0]), VeskHalCryptoStatusErrorCrc);
    EXPECT_EQ(std::get<0>(listed.records[1]), VeskHalCryptoStatusOk);

    // The damaged record holds no key: writing it again succeeds and is what a lookup finds.
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1, pattern(16, 5)),
              VeskHalCryptoStatusOk);
    // The lookup must not stop at the damaged copy: it goes on to the later record with the same
    // type and id and returns that one.
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1),
              std::make_pair(VeskHalCryptoStatusOk, pattern(16, 5)));
}

TEST_F(CryptoTest, AHeaderThatIsNeitherARecordNorErasedStopsWritesBeforeIt) {
    ASSERT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes128, 1, pattern(16, 1)),
              VeskHalCryptoStatusOk);
    const uint8_t junk[4] = {0x12, 0x34, 0x56, 0x78};
    // Record 1 takes 28 + 16 = 44 bytes, so the junk lands exactly where the next header would
    // begin.
    vesk_nwp_flash_write_raw(USER_FIRST + 44, junk, sizeof junk);
    EXPECT_EQ(write(VeskHalCryptoPartitionUser, VeskHalCryptoKeyTypeAes128, 2, pattern(16, 2)),
              VeskHalCryptoStatusFail);
    // Reading and writing treat the junk differently. A listing takes it for the end of the
    // records, while a write fails, since appending there would mean programming over bytes that
    // are no longer erased.
    const Listed listed = list(VeskHalCryptoPartitionUser);
    EXPECT_EQ(listed.records.size(), 1u);
    EXPECT_EQ(listed.end, VeskHalCryptoStatusNotFound);
    // The 64 bytes after the four junk bytes are still erased, so the refused write did not
    // program a part of its record there.
    EXPECT_EQ(flash_bytes(USER_FIRST + 48, 64), std::vector<uint8_t>(64, 0xFF));
}

// Power cut while a 40-byte key (a 68-byte record) is written after one committed record: the
// flash keeps exactly the bytes programmed before the cut. After power returns the committed
// record is intact, the listing ends cleanly, the torn record is a CRC error (or, torn inside its
// magic or size, the end of the records), and a second try either succeeds or, with a header
// that cannot be stepped over, is refused without writing past it.
struct PowerCutCase {
    const char* name;
    // Counted from the record's first byte. The whole record has 68 bytes, so 67 is the last cut
    // that still tears it.
    uint32_t programmed;  // bytes of the new record programmed before the cut
    bool torn_listed;     // the torn record shows in the listing (as a CRC error)
    bool retry_succeeds;  // writing the key again afterwards works
};

// Each case starts from the state the shared fixture sets up and differs just in where the cut
// falls.
class KeyWritePowerCutTest : public CryptoTest, public testing::WithParamInterface<PowerCutCase> {};

TEST_P(KeyWritePowerCutTest, LeavesOnlyWholeRecordsAndNothingCommittedIsLost) {
    const PowerCutCase& c = GetParam();
    ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x11,
                    pattern(300, 1)),
              VeskHalCryptoStatusOk);
    // The cut is armed after the first record is committed, so that the byte count applies to the
    // second record alone.
    vesk_nwp_flash_arm_power_cut(VeskNwpPowerCutPointProgram, c.programmed,
                                 VeskNwpPowerCutActionFreeze);
    // The status is left unchecked, as the power goes during this call. What matters is the state
    // of the flash after power returns.
    write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 0x01, pattern(40, 7));
    EXPECT_TRUE(vesk_nwp_flash_power_restore());

    // The committed record takes 28 + 300 = 328 bytes, so the torn one starts there. Four bytes
    // beyond its 68 are read as well, to catch anything programmed past its end.
    const std::vector<uint8_t> torn = flash_bytes(MAIN_FIRST + 328, 68 + 4);
    for (size_t i = c.programmed; i < torn.size(); i++) {
        EXPECT_EQ(torn[i], 0xFF) << "byte " << i << " programmed after the cut";
    }
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x11).second,
              pattern(300, 1));
    const Listed listed = list(VeskHalCryptoPartitionMain);
    EXPECT_EQ(listed.end, VeskHalCryptoStatusNotFound);
    ASSERT_EQ(listed.records.size(), c.torn_listed ? 2u : 1u);
    if (c.torn_listed) {
        EXPECT_EQ(std::get<0>(listed.records[1]), VeskHalCryptoStatusErrorCrc);
    }
    // Depending on the cut, the torn key is either not found or a checksum error. It must never
    // come back as a good key.
    EXPECT_NE(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 0x01).first,
              VeskHalCryptoStatusOk);

    // With a whole size field the store can step over the torn record: 328 + 68 = 396 is then the
    // next place. With a partial header it cannot tell where the next record would begin and has
    // to refuse.
    const VeskHalCryptoStatus retry =
        write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 0x01, pattern(40, 7));
    if (c.retry_succeeds) {
        EXPECT_EQ(retry, VeskHalCryptoStatusOk);
        EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterSetup, 0x01).second,
                  pattern(40, 7));
    } else {
        EXPECT_EQ(retry, VeskHalCryptoStatusFail);
    }
    // Checked a second time because the retry, successful or refused, must not touch the committed
    // record either.
    EXPECT_EQ(read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeCrtDerEcdsa256, 0x11).second,
              pattern(300, 1));
}

// The cases sit on both sides of each field's edge. The turning point is the size at bytes 6 and
// 7: after 7 bytes its low byte is 40 but its high byte still reads 0xFF, giving 0xFF28, far above
// 996. After 8 bytes it is 40 and the record can be stepped over.
INSTANTIATE_TEST_SUITE_P(CutPoints, KeyWritePowerCutTest,
                         testing::Values(PowerCutCase{"before_anything", 0, false, true},
                                         PowerCutCase{"inside_magic", 2, false, false},
                                         PowerCutCase{"after_magic", 4, false, false},
                                         PowerCutCase{"inside_size", 7, false, false},
                                         PowerCutCase{"after_size", 8, true, true},
                                         PowerCutCase{"before_checksum", 24, true, true},
                                         PowerCutCase{"after_header", 28, true, true},
                                         PowerCutCase{"inside_data", 50, true, true},
                                         PowerCutCase{"before_last_byte", 67, true, true}),
                         firmware_env::CaseName());

// Power cut during a wipe of Main after k of its four sectors: a sector is erased whole or not
// at all, so what survives is whole records or CRC errors, the listing ends, and a new wipe and
// write work.
class WipePowerCutTest : public CryptoTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(WipePowerCutTest, LeavesAListableStoreThatWipesAgain) {
    // Twelve records of 928 bytes fill 11136 bytes, which reaches into the third of Main's
    // 4096-byte sectors. Some records cross a sector edge, such as id 4 from 3712 to 4640, so
    // erasing one sector can leave half a record behind.
    for (uint32_t id = 0; id < 12; id++) {
        ASSERT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterDeviceInfo, id,
                        pattern(900, static_cast<uint8_t>(id))),
                  VeskHalCryptoStatusOk);
    }
    vesk_nwp_flash_arm_power_cut(VeskNwpPowerCutPointErase, GetParam(),
                                 VeskNwpPowerCutActionFreeze);
    run_in_task([] { vesk_hal_crypto_storage_wipe(VeskHalCryptoPartitionMain); });
    EXPECT_TRUE(vesk_nwp_flash_power_restore());
    const Listed listed = list(VeskHalCryptoPartitionMain);
    // Where the pass ends depends on which sectors were erased, so either status is accepted. An
    // unreadable header or an endless pass would give another one.
    EXPECT_TRUE(listed.end == VeskHalCryptoStatusNotFound ||
                listed.end == VeskHalCryptoStatusStorageFull);
    // Damaged survivors are allowed and skipped. A record that claims to be good must return the
    // very data written under its id, so a mix of two records cannot pass.
    for (const auto& [status, type, id] : listed.records) {
        if (status == VeskHalCryptoStatusOk) {
            EXPECT_EQ(
                read(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeMatterDeviceInfo, id).second,
                pattern(900, static_cast<uint8_t>(id)));
        }
    }
    // The second wipe has to finish the job without help, and the write after it shows that the
    // partition takes records again from its start.
    run_in_task([] {
        EXPECT_EQ(vesk_hal_crypto_storage_wipe(VeskHalCryptoPartitionMain), VeskHalCryptoStatusOk);
    });
    EXPECT_TRUE(list(VeskHalCryptoPartitionMain).records.empty());
    EXPECT_EQ(write(VeskHalCryptoPartitionMain, VeskHalCryptoKeyTypeAes128, 1, pattern(16, 1)),
              VeskHalCryptoStatusOk);
}

// The values are the sectors already erased when the power goes. With 4 the wipe of Main would be
// complete before the cut.
INSTANTIATE_TEST_SUITE_P(SectorsErased, WipePowerCutTest, testing::Values(0u, 1u, 2u, 3u));

}  // namespace
