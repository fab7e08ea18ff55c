/*
 * Runs the file-backed key provider against real files in a temporary directory that SetUp makes
 * anew and TearDown removes. One test follows a key from its creation through a wrap by one
 * provider to an unwrap by a second provider that loaded the same file. The other puts
 * unacceptable things at the same path and expects Init to refuse them. SetUp installs the random
 * source first, because making a key needs random bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "chip/platform/posix/kek_file.h"
#include "chip/platform/posix/random_posix.h"

using namespace chip;
using chip::DeviceLayer::Posix::FileKeyEncryptionKeyProvider;

namespace {

class KekFile : public ::testing::Test {
  protected:
    void SetUp() override {
        Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kek_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/matter-light.kek";
    }
    void TearDown() override {
        // TearDown runs even after a failed SetUp, and the error_code overload reports trouble
        // through ec instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void WriteFile(const std::string& p, size_t len, mode_t mode) {
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < len; ++i)
            fputc(static_cast<int>(i), f);
        fclose(f);
        // The mode given to a new file by fopen is narrowed by the umask, so chmod sets the exact
        // bits a case asks for.
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
    std::string dir, path;
};

// First start makes a private 16-byte file; the next start reads the same key back (what one
// wrapped, the other unwraps).
TEST_F(KekFile, MadeOnceWithMode0600AndReloaded) {
    const mode_t old = umask(0);  // a lax umask must not widen the file
    FileKeyEncryptionKeyProvider first;
    const CHIP_ERROR err = first.Init(path.c_str());
    // Restored before the first assertion, since a failed ASSERT returns at once and would leave
    // the whole process with umask 0.
    umask(old);
    ASSERT_EQ(err, CHIP_NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));

    // The array includes the terminating NUL, so 15 characters make a 16-byte secret.
    const uint8_t secret[] = "operational key";
    uint8_t wrapped[64];
    MutableByteSpan wrappedSpan(wrapped);
    ASSERT_EQ(first.Wrap(ByteSpan(), ByteSpan(secret), wrappedSpan), CHIP_NO_ERROR);
    FileKeyEncryptionKeyProvider second;
    ASSERT_EQ(second.Init(path.c_str()), CHIP_NO_ERROR);
    uint8_t out[64];
    MutableByteSpan outSpan(out);
    ASSERT_EQ(second.Unwrap(ByteSpan(), wrappedSpan, outSpan), CHIP_NO_ERROR);
    EXPECT_TRUE(outSpan.data_equal(ByteSpan(secret)));
    // Two devices' first starts make different keys.
    FileKeyEncryptionKeyProvider otherDevice;
    ASSERT_EQ(otherDevice.Init((dir + "/other.kek").c_str()), CHIP_NO_ERROR);
    // Gives the span its full 64 bytes again, as the earlier Unwrap used it for its result.
    outSpan = MutableByteSpan(out);
    EXPECT_EQ(otherDevice.Unwrap(ByteSpan(), wrappedSpan, outSpan),
              CHIP_ERROR_INTEGRITY_CHECK_FAILED);
}

TEST_F(KekFile, RefusesFilesOthersMayReadOrOfTheWrongShape) {
    struct Case {
        const char* name;
        size_t length;
        mode_t mode;
    };
    // Each case breaks one condition. The first three have the right length but one permission bit
    // beyond 0600, as 0640 adds 040; the last three are private but not 16 bytes long.
    const Case cases[] = {
        {"group readable", 16, 0640}, {"world readable", 16, 0604}, {"group writable", 16, 0620},
        {"short", 15, 0600},          {"long", 17, 0600},           {"empty", 0, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.length, c.mode);
        FileKeyEncryptionKeyProvider kek;
        EXPECT_EQ(kek.Init(path.c_str()), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        EXPECT_FALSE(kek.IsInitialized());
        // Refused, not replaced: the file is as it was.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), c.length);
        // Frees the name for the next case and, after the last one, for symlink, which fails if
        // the path exists.
        unlink(path.c_str());
    }
    // A symbolic link to a private key file, and a directory, are not key files either.
    const std::string target = dir + "/target";
    // The target would pass on its own mode and length, so a refusal can come only from the link.
    WriteFile(target, 16, 0600);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    FileKeyEncryptionKeyProvider viaLink;
    EXPECT_EQ(viaLink.Init(path.c_str()), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    FileKeyEncryptionKeyProvider dirKek;
    EXPECT_EQ(dirKek.Init(path.c_str()), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
}

}  // namespace
