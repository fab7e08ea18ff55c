/*
 * Reads the host's key-encryption key from its file, or makes the file on first use. Init chooses
 * by how open() ends: an opened file goes to Load, a missing one to Create, and other errors are
 * refused. Both fill the same stack buffer, which goes to SetKek if they succeed and is wiped
 * before Init returns.
 */
#include "chip/platform/posix/kek_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "chip/core/logging.h"
#include "chip/platform/posix/random_posix.h"

namespace chip::DeviceLayer::Posix {

namespace {

constexpr size_t kLength = Crypto::AesCcmKeyEncryptionKeyProvider::kKekLength;

// Short reads are continued and interrupted ones repeated; end of file before len bytes is a
// failure. With len 16, a 15-byte file fails in the first loop and a 17-byte one at the extra
// read, which returns 1 instead of 0.
bool ReadAll(int fd, uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // Exactly len bytes: one more is a foreign file.
    uint8_t extra;
    ssize_t n;
    while ((n = read(fd, &extra, 1)) < 0 && errno == EINTR) {
    }
    return n == 0;
}

bool WriteAll(int fd, const uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The new key goes to a private temporary file first and is linked into place only when it is
// complete, so that a crash never leaves a short key file, and a file that appeared meanwhile
// is not overwritten.
CHIP_ERROR Create(const char* path, uint8_t (&kek)[kLength]) {
    VerifyOrReturnError(RandomFill(kek, kLength) == 0, CHIP_ERROR_INTERNAL);
    const std::string tmp = std::string(path) + ".new";
    (void)unlink(tmp.c_str());
    // O_EXCL makes the open fail if something has taken the temporary name since the unlink.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ChipLogError(DeviceLayer, "KEK file %s: cannot create (%d)", tmp.c_str(), errno);
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    // The bytes must be on disk before the final name exists, or a crash could leave that name on
    // an incomplete file.
    const bool ok = WriteAll(fd, kek, kLength) && fsync(fd) == 0;
    close(fd);
    // link() fails when path already exists, where rename() would replace it.
    const bool linked = ok && link(tmp.c_str(), path) == 0;
    // Saved here because the unlink below may change errno.
    const int linkErrno = errno;
    (void)unlink(tmp.c_str());
    if (!linked) {
        ChipLogError(DeviceLayer, "KEK file %s: cannot write (%d)", path, linkErrno);
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR Load(int fd, const char* path, uint8_t (&kek)[kLength]) {
    struct stat st;
    // fstat looks at the descriptor that is read afterwards, so the checks hold for that file even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ChipLogError(DeviceLayer, "KEK file %s: not a regular file of this user", path);
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    // One group or other bit is enough to refuse: 0640 leaves 0040 under this mask, while 0600 and
    // 0400 leave 0.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ChipLogError(DeviceLayer, "KEK file %s: mode %03o lets others read it; want 0600", path,
                     static_cast<unsigned>(st.st_mode & 0777));
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    if (!ReadAll(fd, kek, kLength)) {
        ChipLogError(DeviceLayer, "KEK file %s: not %u bytes", path,
                     static_cast<unsigned>(kLength));
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR FileKeyEncryptionKeyProvider::Init(const char* path) {
    VerifyOrReturnError(path != nullptr && path[0] != '\0', CHIP_ERROR_INVALID_ARGUMENT);
    Clear();
    uint8_t kek[kLength];
    CHIP_ERROR err;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        err = Load(fd, path, kek);
        close(fd);
    } else if (errno == ENOENT) {
        err = Create(path, kek);
    } else {
        ChipLogError(DeviceLayer, "KEK file %s: cannot open (%d)", path, errno);
        err = CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    if (err.IsSuccess())
        err = SetKek(ByteSpan(kek));
    Crypto::ClearSecretData(kek, sizeof(kek));
    return err;
}

}  // namespace chip::DeviceLayer::Posix
