// The store on a fresh state directory of its own per test, with the lock hooks the firmware would
// provide replaced by a host mutex that counts how the store uses it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "nvm3_default.h"
#include "vesk_chip_control.h"
#include "vesk_nvm_control.h"

namespace store_fixture {

struct LockUse {
    unsigned begins;  // nvm3_lockBegin calls
    unsigned ends;    // nvm3_lockEnd calls
    bool unbalanced;  // an end without a begin before it
};
LockUse lock_use();

}  // namespace store_fixture

class StoreTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "nvm-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        vesk_chip_state_set_dir(dir_.c_str());
    }

    void TearDown() override {
        vesk_nvm_close();
        vesk_chip_state_set_dir("");
        std::filesystem::remove_all(dir_);
    }

    // Closes and opens the store again, as a restart of the chip.
    static Ecode_t reopen() {
        vesk_nvm_close();
        return nvm3_initDefault();
    }

    std::filesystem::path store_dir() const { return std::filesystem::path(dir_) / VESK_NVM_DIR; }

    std::string dir_;
};
