// The state directory: files that survive a restart of the simulated chip, each replaced whole.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "vesk_chip_control.h"

namespace {

// Keeps small named files and directories under one configurable directory so that they outlast a
// restart. Each operation first turns a name into a path, refusing names that could leave the
// directory, and reports failure through errno. Writes go to a temporary file that is synced and
// then renamed over the old one, so a reader finds either the old or the new content. The mutex
// guards only the directory string, not the file operations.
std::mutex state_mutex;
std::string state_dir;

// Subdirectories such as "a/b" pass. Any ".." is refused wherever it stands, so "a..b" fails as
// well.
bool plain_name(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '/') {
        return false;
    }
    const std::string n(name);
    return n.find("..") == std::string::npos;
}

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            // An interrupted write moved no bytes, so it is repeated; a short write goes on from
            // the first unwritten byte.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A rename, unlink or mkdir changes the parent directory, which needs its own fsync to survive a
// power loss. This is best effort: failures are not reported.
void sync_parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The path of a state file; false with EINVAL for a name outside the directory or no directory.
bool resolve(const char* name, std::string& path) {
    path = vesk_chip_state_path(name);
    // The directory has to be checked as well: with none set, the name "x" would become "/x",
    // which is not empty.
    if (path.empty() || vesk_chip_state_dir().empty()) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

void vesk_chip_state_set_dir(const char* path) {
    std::lock_guard<std::mutex> guard(state_mutex);
    // Null clears the directory, after which the file operations fail with EINVAL.
    state_dir = path != nullptr ? path : "";
}

std::string vesk_chip_state_dir(void) {
    std::lock_guard<std::mutex> guard(state_mutex);
    return state_dir;
}

std::string vesk_chip_state_path(const char* name) {
    if (!plain_name(name)) {
        return {};
    }
    // The directory is fetched through its locking getter, so this function must not hold the
    // mutex itself: it is not recursive.
    return vesk_chip_state_dir() + "/" + name;
}

bool vesk_chip_state_write_file(const char* name, const void* data, size_t size) {
    std::string path;
    if (!resolve(name, path)) {
        return false;
    }
    // The temporary file sits beside the target because rename only replaces a file within one
    // filesystem. A leftover from an interrupted run is truncated.
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (!write_all(fd, data, size) || fsync(fd) != 0) {
        // close and unlink may overwrite errno, so the first error is saved for the caller.
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    sync_parent(path);
    return true;
}

bool vesk_chip_state_read_file(const char* name, std::string& out) {
    std::string path;
    if (!resolve(name, path)) {
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Cleared only once the file is open: a missing file leaves the caller's string as it was,
    // while a later read error can leave part of the content in it.
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool vesk_chip_state_remove_file(const char* name) {
    std::string path;
    if (!resolve(name, path)) {
        return false;
    }
    // A file that is already gone counts as removed, so the call can be repeated.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    sync_parent(path);
    return true;
}

bool vesk_chip_state_make_dir(const char* name) {
    std::string path;
    if (!resolve(name, path)) {
        return false;
    }
    if (mkdir(path.c_str(), 0700) == 0) {
        sync_parent(path);
        return true;
    }
    // An existing directory is a success, but an existing file of that name gives ENOTDIR. Only
    // the last path component is created; its parent must exist.
    struct stat status;
    if (errno != EEXIST || stat(path.c_str(), &status) != 0) {
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}
