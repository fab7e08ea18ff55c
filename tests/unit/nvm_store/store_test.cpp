// The flash object store on its own: reads of every shape into buffers of exactly the size given
// (so AddressSanitizer sees any copy past them), the two object types, sizes, restarts, a write
// the medium refuses, damaged files, and the lock hooks.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_env.h"
#include "nvm3.h"
#include "nvm3_default.h"
#include "object_file.h"
#include "store_fixture.h"
#include "vesk_nvm_control.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t KEY = 0x87501;
constexpr uint32_t OTHER_KEY = 0x87502;
constexpr uint32_t COUNTER_KEY = 0x10002;
// The value must not occur in the objects it is checked against, or a copied byte could pass as
// untouched. The hundred-byte patterns with seeds 1 and 3 do not contain it: seed 1 would first
// reach 0xEE at index 107, seed 3 at index 253.
constexpr uint8_t UNTOUCHED = 0xEE;

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and, at index 37, 260 - 256 = 4. As 7
// is odd, 256 bytes in a row are all different, so data read from a wrong offset does not match,
// and two seeds differ in every byte.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

Ecode_t write(uint32_t key, const std::vector<uint8_t>& data) {
    return nvm3_writeData(nvm3_defaultHandle, key, data.data(), data.size());
}

struct Read {
    Ecode_t code;
    std::vector<uint8_t> buffer;  // what the caller's buffer holds afterwards
};

// The caller's buffer is a heap block of exactly length bytes, filled with UNTOUCHED.
Read read_into(size_t length, const std::function<Ecode_t(void*)>& read) {
    // A length of 0 still gives a non-null pointer here, so an empty read is not mistaken for a
    // missing buffer.
    uint8_t* buffer = new uint8_t[length];
    memset(buffer, UNTOUCHED, length);
    const Ecode_t code = read(buffer);
    // The buffer is copied out whatever the code was, so that a test can also check that a refused
    // read wrote nothing.
    Read result{code, std::vector<uint8_t>(buffer, buffer + length)};
    delete[] buffer;
    return result;
}

Read read_whole(uint32_t key, size_t length) {
    return read_into(length, [&](void* buffer) {
        return nvm3_readData(nvm3_defaultHandle, key, buffer, length);
    });
}

Read read_part(uint32_t key, size_t offset, size_t length) {
    return read_into(length, [&](void* buffer) {
        return nvm3_readPartialData(nvm3_defaultHandle, key, buffer, offset, length);
    });
}

// The code is checked here, so a caller that expects an error can ignore the returned value. A
// mismatch is recorded without stopping the test.
uint32_t counter(uint32_t key, Ecode_t expect = ECODE_NVM3_OK) {
    uint32_t value = 0;
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, key, &value), expect);
    return value;
}

struct Info {
    Ecode_t code;
    uint32_t type;
    size_t length;
};

Info info(uint32_t key) {
    // No test expects a length of 99, so a call that reports success without setting the length is
    // noticed. Starting from 0 would hide that for the empty object.
    Info i{0, 99, 99};
    i.code = nvm3_getObjectInfo(nvm3_defaultHandle, key, &i.type, &i.length);
    return i;
}

// An empty buffer counts as untouched, so for reads of length 0 only the returned code tells the
// outcomes apart.
bool untouched(const std::vector<uint8_t>& buffer) {
    for (uint8_t b : buffer) {
        if (b != UNTOUCHED) {
            return false;
        }
    }
    return true;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on to open the store.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

class OpenStoreTest : public StoreTest {
  protected:
    // The base must run first: it creates the state directory and selects it, and the store opens
    // in whatever directory is selected at that moment.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    }
};

// --- Reads ------------------------------------------------------------------------------------

TEST_F(OpenStoreTest, WholeReadTakesAnyBufferThatHoldsTheObjectAndNeverCopiesPastIt) {
    const std::vector<uint8_t> stored = pattern(100, 1);
    ASSERT_EQ(write(KEY, stored), ECODE_NVM3_OK);

    EXPECT_EQ(read_whole(KEY, 100).buffer, stored);

    const Read larger = read_whole(KEY, 150);
    EXPECT_EQ(larger.code, ECODE_NVM3_OK);
    EXPECT_EQ(std::vector<uint8_t>(larger.buffer.begin(), larger.buffer.begin() + 100), stored);
    // The 50 bytes after the object must keep their fill: a larger buffer is accepted, but the
    // store may not clear or pad the rest of it.
    EXPECT_TRUE(untouched({larger.buffer.begin() + 100, larger.buffer.end()}));

    // One byte too few refuses the whole read. The buffer must stay as it was, rather than receive
    // the first 99 bytes.
    const Read smaller = read_whole(KEY, 99);
    EXPECT_EQ(smaller.code, ECODE_NVM3_ERR_READ_DATA_SIZE);
    EXPECT_TRUE(untouched(smaller.buffer));
}

struct PartialCase {
    const char* name;
    size_t offset;
    size_t length;
    Ecode_t code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PartialCase. Failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const PartialCase& c, std::ostream* os) {
    *os << c.name;
}

class PartialReadTest : public OpenStoreTest, public testing::WithParamInterface<PartialCase> {};

TEST_P(PartialReadTest, OfAHundredByteObject) {
    const PartialCase& c = GetParam();
    const std::vector<uint8_t> stored = pattern(100, 3);
    ASSERT_EQ(write(KEY, stored), ECODE_NVM3_OK);
    const Read r = read_part(KEY, c.offset, c.length);
    // A fatal check, because the branch below relies on it: once the codes agree, c.code also says
    // whether the buffer should hold the slice or its fill.
    ASSERT_EQ(r.code, c.code);
    if (c.code == ECODE_NVM3_OK) {
        EXPECT_EQ(r.buffer,
                  std::vector<uint8_t>(stored.begin() + static_cast<long>(c.offset),
                                       stored.begin() + static_cast<long>(c.offset + c.length)));
    } else {
        EXPECT_TRUE(untouched(r.buffer));
    }
}

// The rule under test is offset + length <= 100. 90 + 10 just fits, 91 + 10 = 101 does not. An
// empty read is allowed at offset 100 but refused at 101, although it would copy nothing in either
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialReadTest,
    testing::Values(PartialCase{"from_the_start", 0, 10, ECODE_NVM3_OK},
                    PartialCase{"the_whole_object", 0, 100, ECODE_NVM3_OK},
                    PartialCase{"up_to_the_end", 90, 10, ECODE_NVM3_OK},
                    PartialCase{"nothing_at_the_end", 100, 0, ECODE_NVM3_OK},
                    PartialCase{"one_byte_past_the_end", 91, 10, ECODE_NVM3_ERR_READ_DATA_SIZE},
                    PartialCase{"one_byte_at_the_end", 100, 1, ECODE_NVM3_ERR_READ_DATA_SIZE},
                    PartialCase{"offset_past_the_end", 101, 0, ECODE_NVM3_ERR_READ_DATA_SIZE}),
    firmware_env::CaseName());

// A length that wraps the offset round: a buffer of that size cannot exist, so one byte stands in.
TEST_F(OpenStoreTest, PartialReadWhoseEndOverflowsIsPastTheEnd) {
    ASSERT_EQ(write(KEY, pattern(10, 0)), ECODE_NVM3_OK);
    uint8_t one = UNTOUCHED;
    // 5 + SIZE_MAX wraps round to 4, which is inside the 10-byte object, so a bounds check that
    // simply adds the two would let this read through.
    EXPECT_EQ(nvm3_readPartialData(nvm3_defaultHandle, KEY, &one, 5, SIZE_MAX),
              ECODE_NVM3_ERR_READ_DATA_SIZE);
    EXPECT_EQ(one, UNTOUCHED);
}

// --- Objects ----------------------------------------------------------------------------------

TEST_F(OpenStoreTest, CountersAndDataAreDistinctTypesAndAWriteReplacesEither) {
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, COUNTER_KEY, 0xA1B2C3D4), ECODE_NVM3_OK);
    // Four bytes, the same length as a counter, so that length alone cannot tell the two objects
    // apart and the store has to go by the recorded type.
    ASSERT_EQ(write(KEY, pattern(4, 9)), ECODE_NVM3_OK);

    const Info c = info(COUNTER_KEY);
    EXPECT_EQ(c.code, ECODE_NVM3_OK);
    EXPECT_EQ(c.type, NVM3_OBJECTTYPE_COUNTER);
    EXPECT_EQ(c.length, 4u);
    EXPECT_EQ(counter(COUNTER_KEY), 0xA1B2C3D4u);
    EXPECT_EQ(read_whole(COUNTER_KEY, 4).code, ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA);
    EXPECT_EQ(read_part(COUNTER_KEY, 0, 1).code, ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA);

    EXPECT_EQ(info(KEY).type, NVM3_OBJECTTYPE_DATA);
    counter(KEY, ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER);

    // From here each key changes its type: the counter becomes three bytes of data and the data
    // object becomes a counter, with no delete in between.
    ASSERT_EQ(write(COUNTER_KEY, pattern(3, 0)), ECODE_NVM3_OK);
    EXPECT_EQ(info(COUNTER_KEY).type, NVM3_OBJECTTYPE_DATA);
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, KEY, 5), ECODE_NVM3_OK);
    EXPECT_EQ(counter(KEY), 5u);
}

TEST_F(OpenStoreTest, MissingAndDeletedKeysAreNotFound) {
    for (const uint32_t key : {KEY, COUNTER_KEY}) {
        EXPECT_EQ(info(key).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
        EXPECT_EQ(read_whole(key, 8).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
        // Even a read of no bytes has to report the missing key, so the lookup may not be skipped
        // for an empty request.
        EXPECT_EQ(read_part(key, 0, 0).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
        counter(key, ECODE_NVM3_ERR_KEY_NOT_FOUND);
        EXPECT_EQ(nvm3_deleteObject(nvm3_defaultHandle, key), ECODE_NVM3_ERR_KEY_NOT_FOUND);
    }
    ASSERT_EQ(write(KEY, pattern(8, 0)), ECODE_NVM3_OK);
    ASSERT_EQ(write(OTHER_KEY, pattern(8, 1)), ECODE_NVM3_OK);
    EXPECT_EQ(nvm3_deleteObject(nvm3_defaultHandle, KEY), ECODE_NVM3_OK);
    EXPECT_EQ(info(KEY).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(nvm3_deleteObject(nvm3_defaultHandle, KEY), ECODE_NVM3_ERR_KEY_NOT_FOUND);
    // The neighbouring key was written before the delete and must still hold its own bytes after
    // it.
    EXPECT_EQ(read_whole(OTHER_KEY, 8).buffer, pattern(8, 1));
}

TEST_F(OpenStoreTest, SizesFromEmptyToTheLargestObject) {
    // A null pointer is accepted when the size is 0. With a size of 1 it is a parameter error, as
    // MissingPointersAreParameterErrors checks.
    ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, KEY, nullptr, 0), ECODE_NVM3_OK);
    EXPECT_EQ(info(KEY).length, 0u);
    EXPECT_EQ(read_whole(KEY, 0).code, ECODE_NVM3_OK);

    const std::vector<uint8_t> largest = pattern(NVM3_MAX_OBJECT_SIZE, 5);
    ASSERT_EQ(write(KEY, largest), ECODE_NVM3_OK);
    EXPECT_EQ(read_whole(KEY, NVM3_MAX_OBJECT_SIZE).buffer, largest);

    EXPECT_EQ(write(KEY, pattern(NVM3_MAX_OBJECT_SIZE + 1, 6)), ECODE_NVM3_ERR_WRITE_DATA_SIZE);
    // The refused write of one byte too many must leave the previous object whole, neither removed
    // nor replaced by a shortened copy.
    EXPECT_EQ(read_whole(KEY, NVM3_MAX_OBJECT_SIZE).buffer, largest);
}

TEST_F(OpenStoreTest, MissingPointersAreParameterErrors) {
    ASSERT_EQ(write(KEY, pattern(8, 0)), ECODE_NVM3_OK);
    uint32_t type = 0;
    size_t length = 0;
    EXPECT_EQ(nvm3_writeData(nvm3_defaultHandle, KEY, nullptr, 1), ECODE_NVM3_ERR_PARAMETER);
    EXPECT_EQ(nvm3_readData(nvm3_defaultHandle, KEY, nullptr, 8), ECODE_NVM3_ERR_PARAMETER);
    EXPECT_EQ(nvm3_readPartialData(nvm3_defaultHandle, KEY, nullptr, 0, 1),
              ECODE_NVM3_ERR_PARAMETER);
    EXPECT_EQ(nvm3_getObjectInfo(nvm3_defaultHandle, KEY, nullptr, &length),
              ECODE_NVM3_ERR_PARAMETER);
    EXPECT_EQ(nvm3_getObjectInfo(nvm3_defaultHandle, KEY, &type, nullptr),
              ECODE_NVM3_ERR_PARAMETER);
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, KEY, nullptr), ECODE_NVM3_ERR_PARAMETER);
    // None of the refused calls, the null write among them, may have changed the object.
    EXPECT_EQ(read_whole(KEY, 8).buffer, pattern(8, 0));
}

TEST_F(OpenStoreTest, KeysUseAllThirtyTwoBits) {
    // The two extremes, and the two values on either side of the 24-bit boundary. If the top byte
    // were dropped, 0 and 0x01000000 would become one key, and so would 0x00FFFFFF and 0xFFFFFFFF.
    // Each counter holds the complement of its key, so a clash shows as a wrong value.
    const uint32_t keys[] = {0, 0x00FFFFFF, 0x01000000, 0xFFFFFFFF};
    for (const uint32_t key : keys) {
        ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, key, ~key), ECODE_NVM3_OK);
    }
    // Reopening makes the keys come back from the files, so the mapping between key and file name
    // has to keep all the bits too.
    ASSERT_EQ(reopen(), ECODE_NVM3_OK);
    for (const uint32_t key : keys) {
        EXPECT_EQ(counter(key), ~key) << key;
    }
}

// --- Restarts and the medium ------------------------------------------------------------------

TEST_F(OpenStoreTest, ARestartFindsWhatTheLastWritesAndDeletesLeft) {
    ASSERT_EQ(write(KEY, pattern(300, 1)), ECODE_NVM3_OK);
    // Shorter than the object it replaces: if any of the 300 bytes were left behind, the read into
    // 118 bytes after the restart would not succeed.
    ASSERT_EQ(write(KEY, pattern(118, 2)), ECODE_NVM3_OK);
    ASSERT_EQ(write(OTHER_KEY, pattern(5, 3)), ECODE_NVM3_OK);
    ASSERT_EQ(nvm3_deleteObject(nvm3_defaultHandle, OTHER_KEY), ECODE_NVM3_OK);
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, COUNTER_KEY, 1), ECODE_NVM3_OK);

    ASSERT_EQ(reopen(), ECODE_NVM3_OK);
    EXPECT_EQ(read_whole(KEY, 118).buffer, pattern(118, 2));
    EXPECT_EQ(info(OTHER_KEY).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(counter(COUNTER_KEY), 1u);

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(store_dir())) {
        files.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before comparing. A file is named by
    // its key in eight hex digits. The exact list also shows that the deleted key left no file and
    // that no temporary file remains.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"00010002", "00087501"}));
    EXPECT_EQ(vesk_nvm_object_path(KEY), (store_dir() / "00087501").string());
}

TEST_F(StoreTest, CallsBeforeTheStoreIsOpenOrOnAnotherHandleAreRefused) {
    uint32_t value = 0;
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, KEY, &value), ECODE_NVM3_ERR_NOT_OPENED);
    EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, KEY, 1), ECODE_NVM3_ERR_NOT_OPENED);
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    // Opening a store that is already open succeeds, so callers need not track whether someone
    // else opened it.
    EXPECT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    // Only the address matters here: it differs from the default handle, and the call is expected
    // to be refused on that ground.
    nvm3_Handle_t* other = reinterpret_cast<nvm3_Handle_t*>(&value);
    EXPECT_EQ(nvm3_writeCounter(other, KEY, 1), ECODE_NVM3_ERR_NOT_OPENED);
    EXPECT_EQ(nvm3_deleteObject(nullptr, KEY), ECODE_NVM3_ERR_NOT_OPENED);
    // Checked last, so it covers every refused write above, both before the open and through the
    // wrong handle.
    EXPECT_FALSE(fs::exists(vesk_nvm_object_path(KEY)));
}

TEST_F(StoreTest, WithoutAStateDirectoryTheStoreDoesNotOpen) {
    // Undoes the directory chosen by SetUp, which leaves the store nowhere to open.
    vesk_chip_state_set_dir("");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvm3_initDefault(), ECODE_NVM3_ERR_READ_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no state directory"), std::string::npos);
    EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, KEY, 1), ECODE_NVM3_ERR_NOT_OPENED);
}

TEST_F(OpenStoreTest, AWriteTheMediumRefusesLeavesTheOldObject) {
    const std::vector<uint8_t> old = pattern(40, 1);
    ASSERT_EQ(write(KEY, old), ECODE_NVM3_OK);
    // The replacement file cannot be made where a directory has its name.
    fs::create_directory(vesk_nvm_object_path(KEY) + ".new");
    testing::internal::CaptureStderr();
    EXPECT_EQ(write(KEY, pattern(40, 2)), ECODE_NVM3_ERR_WRITE_FAILED);
    EXPECT_EQ(nvm3_writeCounter(nvm3_defaultHandle, KEY, 3), ECODE_NVM3_ERR_WRITE_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("write failed"), std::string::npos);
    EXPECT_EQ(read_whole(KEY, 40).buffer, old);
    // With the obstacle gone, the store is reopened to show that the old object also survived in
    // its file, and not just for the reads of the running store.
    fs::remove(vesk_nvm_object_path(KEY) + ".new");
    ASSERT_EQ(reopen(), ECODE_NVM3_OK);
    EXPECT_EQ(read_whole(KEY, 40).buffer, old);
}

TEST_F(OpenStoreTest, LockHooksBracketEveryCall) {
    // The order matters, as each call works on what the earlier ones left: the reads follow the
    // write of KEY, the counter is written before it is read, and the first delete succeeds so
    // that the second finds nothing.
    const std::vector<std::function<void()>> calls = {
        [] { nvm3_initDefault(); },
        [] { info(KEY); },
        [] { write(KEY, pattern(4, 0)); },
        [] { read_whole(KEY, 4); },
        [] { read_part(KEY, 0, 2); },
        [] { nvm3_writeCounter(nvm3_defaultHandle, COUNTER_KEY, 1); },
        [] { counter(COUNTER_KEY); },
        [] { nvm3_deleteObject(nvm3_defaultHandle, KEY); },
        [] { nvm3_deleteObject(nvm3_defaultHandle, KEY); },  // an error path too
    };
    for (size_t i = 0; i < calls.size(); i++) {
        // The tally belongs to the process and is never reset, so only the difference across one
        // call means anything. Exactly one begin and one end are required: a second begin inside a
        // call would block for ever on the host mutex.
        const store_fixture::LockUse before = store_fixture::lock_use();
        calls[i]();
        const store_fixture::LockUse after = store_fixture::lock_use();
        EXPECT_EQ(after.begins, before.begins + 1) << "call " << i;
        EXPECT_EQ(after.ends, before.ends + 1) << "call " << i;
    }
    EXPECT_FALSE(store_fixture::lock_use().unbalanced);
}

// --- Damaged stores ---------------------------------------------------------------------------

struct DamageCase {
    const char* name;
    std::function<void(const fs::path& file)> damage;  // applied to the object file of KEY
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

void flip_byte(const fs::path& file, long offset_from_end) {
    std::string bytes = read_file(file);
    // Counts from the end, so 1 is the last byte; the offset must lie between 1 and the file's
    // size. Flipping a single bit keeps the length, so only a check of the content can notice it.
    bytes[bytes.size() - static_cast<size_t>(offset_from_end)] ^= 0x01;
    write_file(file, bytes);
}

class DamagedStoreTest : public StoreTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStoreTest, TheDamagedObjectIsSetAsideAndTheRestKept) {
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    ASSERT_EQ(write(KEY, pattern(200, 1)), ECODE_NVM3_OK);
    ASSERT_EQ(write(OTHER_KEY, pattern(118, 2)), ECODE_NVM3_OK);
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, COUNTER_KEY, 77), ECODE_NVM3_OK);
    // The store is closed before the damage is done, so that the next open is what has to discover
    // it.
    vesk_nvm_close();
    const fs::path file = vesk_nvm_object_path(KEY);
    GetParam().damage(file);

    testing::internal::CaptureStderr();
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    const std::string report = testing::internal::GetCapturedStderr();
    // The report must give the full path, so that whoever reads it can find the file concerned.
    EXPECT_NE(report.find(file.string()), std::string::npos) << report;
    EXPECT_EQ(info(KEY).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(read_whole(OTHER_KEY, 118).buffer, pattern(118, 2));
    EXPECT_EQ(counter(COUNTER_KEY), 77u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file.string() + ".damaged"));

    // The key is usable again, and the set-aside file stays out of the store.
    ASSERT_EQ(write(KEY, pattern(3, 4)), ECODE_NVM3_OK);
    ASSERT_EQ(reopen(), ECODE_NVM3_OK);
    EXPECT_EQ(read_whole(KEY, 3).buffer, pattern(3, 4));
}

// The cases fall into groups: wrong file sizes, flipped bits, files encoded in full but
// unacceptable for this key, type or size, and an entry that is no file at all. Each must end the
// same way, with the object set aside and the others readable.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStoreTest,
    testing::Values(
        DamageCase{"truncated", [](const fs::path& f) { fs::resize_file(f, 100); }},
        DamageCase{"empty", [](const fs::path& f) { fs::resize_file(f, 0); }},
        DamageCase{"longer", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) + 1); }},
        DamageCase{"far_larger_than_any_object",
                   [](const fs::path& f) { fs::resize_file(f, 64 * 1024 * 1024); }},
        DamageCase{"data_bit_flipped", [](const fs::path& f) { flip_byte(f, 50); }},
        DamageCase{"crc_bit_flipped", [](const fs::path& f) { flip_byte(f, 1); }},
        DamageCase{
            "another_keys_file",
            [](const fs::path& f) { write_file(f, read_file(vesk_nvm_object_path(OTHER_KEY))); }},
        DamageCase{"counter_of_five_bytes",
                   [](const fs::path& f) {
                       // Built by the encoder rather than by altering bytes, so what is wrong is
                       // the meaning: a counter is four bytes long, and this one has five.
                       write_file(f, vesk_nvm::object_file_encode(KEY, NVM3_OBJECTTYPE_COUNTER,
                                                                  pattern(5, 0)));
                   }},
        DamageCase{"unknown_type",
                   [](const fs::path& f) {
                       write_file(f, vesk_nvm::object_file_encode(KEY, 7, pattern(5, 0)));
                   }},
        DamageCase{"data_above_the_largest_size",
                   [](const fs::path& f) {
                       // One byte above the limit. The write call would refuse this size, so the
                       // file has to be put in place directly.
                       write_file(
                           f, vesk_nvm::object_file_encode(KEY, NVM3_OBJECTTYPE_DATA,
                                                           pattern(NVM3_MAX_OBJECT_SIZE + 1, 0)));
                   }},
        DamageCase{"a_directory",
                   [](const fs::path& f) {
                       // The file has to go first, as a directory cannot be created under a name
                       // already in use.
                       fs::remove(f);
                       fs::create_directory(f);
                   }}),
    firmware_env::CaseName());

TEST_F(StoreTest, UnfinishedWritesAreRemovedAndOtherNamesIgnored) {
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    ASSERT_EQ(write(KEY, pattern(10, 1)), ECODE_NVM3_OK);
    vesk_nvm_close();
    // A complete encoded object, so the file ending in .new must be rejected for its name alone,
    // not because its content is cut short.
    const std::vector<uint8_t> whole =
        vesk_nvm::object_file_encode(OTHER_KEY, NVM3_OBJECTTYPE_DATA, pattern(10, 2));
    const fs::path unfinished = vesk_nvm_object_path(OTHER_KEY) + ".new";
    const fs::path upper_case = store_dir() / "0008750A";
    const fs::path notes = store_dir() / "notes";
    write_file(unfinished, whole);
    write_file(upper_case, whole);
    write_file(notes, std::string("kept"));

    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    EXPECT_EQ(info(OTHER_KEY).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
    // The name reads as this key in hex but uses an upper-case digit, so it must not be taken for
    // an object. The file itself is left alone, like the notes.
    EXPECT_EQ(info(0x8750A).code, ECODE_NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(read_whole(KEY, 10).buffer, pattern(10, 1));
    EXPECT_FALSE(fs::exists(unfinished));
    EXPECT_TRUE(fs::exists(upper_case));
    EXPECT_TRUE(fs::exists(notes));
}

TEST_F(StoreTest, AFileInPlaceOfTheStoresDirectoryIsSetAside) {
    // The store has not been opened yet in this test, so its directory's name is still free for a
    // plain file.
    write_file(store_dir(), std::string("not a directory"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a directory"), std::string::npos);
    // The stray file is renamed with its content kept, and the counter written next shows that a
    // working directory took its place.
    EXPECT_EQ(read_file(store_dir().string() + ".damaged"), "not a directory");
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, KEY, 2), ECODE_NVM3_OK);
    ASSERT_EQ(reopen(), ECODE_NVM3_OK);
    EXPECT_EQ(counter(KEY), 2u);
}

}  // namespace
