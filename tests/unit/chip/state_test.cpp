/*
 * Checks the chip's state files in a fresh temporary directory for each test. The fixture creates
 * the directory and makes it the state directory, and the tests then write, read and remove by
 * relative name and look at the result through std::filesystem. They cover replacing a file,
 * permissions, repeated calls, and names that would lead outside.
 */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vesk_chip_control.h"

namespace {

class StateDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/state-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        vesk_chip_state_set_dir(dir.c_str());
    }
    void TearDown() override {
        vesk_chip_state_set_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(StateDirTest, AFileIsReplacedWholeAndLeavesNoTemporaryBehind) {
    ASSERT_TRUE(vesk_chip_state_write_file("flash.bin", "old", 3));
    ASSERT_TRUE(vesk_chip_state_write_file("flash.bin", "newer", 5));
    std::string content;
    ASSERT_TRUE(vesk_chip_state_read_file("flash.bin", content));
    EXPECT_EQ(content, "newer");
    EXPECT_FALSE(std::filesystem::exists(dir + "/flash.bin.new"));
    // Compares all permission bits: the file must be readable and writable by its owner and closed
    // to everyone else.
    EXPECT_EQ(
        std::filesystem::status(dir + "/flash.bin").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StateDirTest, SubdirectoriesAreMadeOnceAndFilesRemovedEvenWhenGone) {
    ASSERT_TRUE(vesk_chip_state_make_dir("store"));
    EXPECT_TRUE(vesk_chip_state_make_dir("store"));
    EXPECT_EQ(std::filesystem::status(dir + "/store").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    ASSERT_TRUE(vesk_chip_state_write_file("store/object", "x", 1));
    EXPECT_TRUE(vesk_chip_state_remove_file("store/object"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/store/object"));
    // Removing a file that is already gone counts as success, as does making a directory that
    // exists.
    EXPECT_TRUE(vesk_chip_state_remove_file("store/object"));

    ASSERT_TRUE(vesk_chip_state_write_file("plain", "x", 1));
    // Cleared so that ENOTDIR can only come from the call below.
    errno = 0;
    EXPECT_FALSE(vesk_chip_state_make_dir("plain"));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(StateDirTest, NamesThatLeaveTheDirectoryAreRefused) {
    // The third name starts inside the directory but climbs out by its second "..".
    for (const char* name : {"../escape", "/etc/passwd", "a/../../b", ""}) {
        EXPECT_FALSE(vesk_chip_state_write_file(name, "x", 1)) << name;
        EXPECT_FALSE(vesk_chip_state_remove_file(name)) << name;
        EXPECT_FALSE(vesk_chip_state_make_dir(name)) << name;
        EXPECT_EQ(vesk_chip_state_path(name), "") << name;
    }
    std::string content;
    EXPECT_FALSE(vesk_chip_state_read_file("missing", content));
}

}  // namespace
