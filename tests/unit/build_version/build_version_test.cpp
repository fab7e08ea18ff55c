/*
 * Checks the generated version header in three ways: the form of its fields, the version id file
 * that must repeat the hash, and the state of the source tree as git reports it. The git helper
 * turns any failure into an empty string, which the last test reads as "no commit" or "no branch".
 * The results therefore depend on the tree still being at the commit and branch for which the
 * header was generated.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "pelorix_version_generated.h"

namespace {

bool is_lower_hex8(std::string_view text) {
    if (text.size() != 8) {
        return false;
    }
    for (char c : text) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) {
            return false;
        }
    }
    return true;
}

// Output of a git command run in the source tree; empty if git fails.
std::string git(const std::string& args) {
    std::string command = std::string("'") + PELORIX_TEST_GIT + "' -C '" + PELORIX_TEST_SOURCE_DIR +
                          "' " + args + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        // A failed command may have printed something already, so its output is dropped.
        if (pclose(pipe) != 0) {
            out.clear();
        }
    }
    // Git ends its output with a newline, which would break the comparisons with the macros.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

TEST(BuildVersion, FieldsAreWellFormed) {
    EXPECT_TRUE(is_lower_hex8(PELORIX_GIT_HASH)) << PELORIX_GIT_HASH;
    EXPECT_STRNE(PELORIX_GIT_BRANCH, "");
    EXPECT_STRNE(PELORIX_VERSION, "");
    EXPECT_STRNE(PELORIX_FIRMWARE_ORIGIN, "");
    EXPECT_STRNE(PELORIX_GIT_ORIGIN, "");
    EXPECT_TRUE(PELORIX_BUILD_IS_DIRTY == 0 || PELORIX_BUILD_IS_DIRTY == 1);
    // An out-of-range target stops the build instead of failing at run time.
    static_assert(PELORIX_TARGET >= 0 && PELORIX_TARGET <= 255);

    std::string_view date = PELORIX_BUILD_DATE;
    ASSERT_EQ(date.size(), 10u) << date;
    int year = 0, month = 0, day = 0;
    ASSERT_EQ(std::sscanf(PELORIX_BUILD_DATE, "%4d-%2d-%2d", &year, &month, &day), 3) << date;
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
    EXPECT_GE(year, 2024);
    EXPECT_TRUE(month >= 1 && month <= 12) << date;
    EXPECT_TRUE(day >= 1 && day <= 31) << date;
}

// The other side reads this file to pass the handshake: it must be the hash, byte for byte.
TEST(BuildVersion, VersionIdFileHoldsExactlyTheHash) {
    std::ifstream file(PELORIX_TEST_VERSION_ID_FILE, std::ios::binary);
    ASSERT_TRUE(file) << PELORIX_TEST_VERSION_ID_FILE;
    // The extra parentheses keep this from being parsed as a function declaration. As the file is
    // opened in binary mode, even a trailing newline makes the comparison fail.
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, PELORIX_GIT_HASH);
}

TEST(BuildVersion, HashAndBranchMatchTheSourceTree) {
    std::string head = git("rev-parse --verify -q HEAD");
    // Without a commit to resolve, the header must carry eight zeros and the branch is not
    // checked.
    if (head.empty()) {
        EXPECT_STREQ(PELORIX_GIT_HASH, "00000000");
        return;
    }
    EXPECT_EQ(head.substr(0, 8), PELORIX_GIT_HASH);
    std::string branch = git("symbolic-ref -q --short HEAD");
    // On a detached HEAD symbolic-ref fails and gives an empty string, for which the header must
    // say "HEAD".
    EXPECT_EQ(branch.empty() ? std::string("HEAD") : branch, PELORIX_GIT_BRANCH);
}

}  // namespace
