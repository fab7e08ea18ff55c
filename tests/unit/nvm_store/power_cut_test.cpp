// Power cuts armed on the store: the process ends before the chosen change, every change before
// it is kept, and only changes of the chosen keys are counted towards it.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "nvm3_default.h"
#include "store_fixture.h"
#include "vesk_nvm_control.h"

namespace {

constexpr uint32_t MAP_KEY = 0x87500;
constexpr uint32_t RECORD_KEY = 0x87501;
constexpr uint32_t OUTSIDE_KEY = 0x10001;

Ecode_t put(uint32_t key, uint8_t value) {
    const uint8_t bytes[3] = {value, value, value};
    return nvm3_writeData(nvm3_defaultHandle, key, bytes, sizeof bytes);
}

uint8_t first_byte(uint32_t key) {
    uint8_t bytes[3] = {};
    EXPECT_EQ(nvm3_readData(nvm3_defaultHandle, key, bytes, sizeof bytes), ECODE_NVM3_OK);
    return bytes[0];
}

// In the forked child (the same state directory): two changes of the range pass (the write outside
// it is not counted), the third ends the process before it reaches the file.
void writes_until_the_cut() {
    vesk_nvm_arm_power_cut(2, MAP_KEY, MAP_KEY + 0xFF);
    if (put(RECORD_KEY, 2) != ECODE_NVM3_OK || put(OUTSIDE_KEY, 2) != ECODE_NVM3_OK ||
        nvm3_deleteObject(nvm3_defaultHandle, RECORD_KEY + 1) != ECODE_NVM3_OK) {
        _exit(1);
    }
    put(MAP_KEY, 2);
    _exit(0);
}

TEST_F(StoreTest, APowerCutEndsTheProcessBeforeTheChosenChange) {
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    for (const uint32_t key : {MAP_KEY, RECORD_KEY, RECORD_KEY + 1, OUTSIDE_KEY}) {
        ASSERT_EQ(put(key, 1), ECODE_NVM3_OK);
    }
    // Forked, not re-run: the child must see this test's state directory. The store alone runs
    // no threads here.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(writes_until_the_cut(), testing::ExitedWithCode(VESK_NVM_POWER_CUT_EXIT_STATUS),
                "nvm3: power cut before a change of 00087500");
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    ASSERT_EQ(reopen(), ECODE_NVM3_OK);
    EXPECT_EQ(first_byte(RECORD_KEY), 2);
    EXPECT_EQ(first_byte(OUTSIDE_KEY), 2);
    uint32_t type = 0;
    size_t length = 0;
    EXPECT_EQ(nvm3_getObjectInfo(nvm3_defaultHandle, RECORD_KEY + 1, &type, &length),
              ECODE_NVM3_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(first_byte(MAP_KEY), 1);
}

TEST_F(StoreTest, ChangesAreCountedByKeyRange) {
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    const VeskNvmChanges before = vesk_nvm_changes(RECORD_KEY, RECORD_KEY);
    ASSERT_EQ(put(RECORD_KEY, 1), ECODE_NVM3_OK);
    ASSERT_EQ(put(RECORD_KEY, 2), ECODE_NVM3_OK);
    ASSERT_EQ(put(OUTSIDE_KEY, 1), ECODE_NVM3_OK);
    ASSERT_EQ(nvm3_deleteObject(nvm3_defaultHandle, RECORD_KEY), ECODE_NVM3_OK);
    // A delete of nothing changes nothing.
    ASSERT_EQ(nvm3_deleteObject(nvm3_defaultHandle, RECORD_KEY), ECODE_NVM3_ERR_KEY_NOT_FOUND);
    const VeskNvmChanges after = vesk_nvm_changes(RECORD_KEY, RECORD_KEY);
    EXPECT_EQ(after.writes - before.writes, 2u);
    EXPECT_EQ(after.deletes - before.deletes, 1u);
}

}  // namespace
