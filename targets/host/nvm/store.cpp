// The application core's flash object store, on files of the state directory.
//
// Simulation model:
// - Flash is a directory of the state directory with one file per object (object_file.h). A
//   write replaces the object's file whole (a new file, flushed, renamed over the old one, the
//   directory flushed), so a kill or a power loss at any instant leaves each object as it was
//   before the write or as it is after it. A delete removes the file and flushes the directory.
// - Opening the store reads every file once; reads are served from that copy, which every
//   successful write and delete keeps equal to the files. A file that fails its check is set
//   aside and reported on stderr, and the store opens with the objects that are whole.
// - The store is memory of its own, not the firmware's: it allocates from the host heap while it
//   runs on a firmware thread.
// - It is serialised by the firmware's lock hooks alone, as the chip's store is.
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "nvm3.h"
#include "nvm3_default.h"
#include "object_file.h"
#include "power_cut.h"
#include "vesk_chip_control.h"
#include "vesk_host_kernel.h"
#include "vesk_nvm_control.h"

using vesk_nvm::Object;

struct nvm3_Handle {
    std::map<uint32_t, Object>* objects;  // what the files hold, by key; null while not open
};

namespace {

constinit nvm3_Handle default_instance{nullptr};

constexpr char DAMAGED_SUFFIX[] = ".damaged";
constexpr char UNFINISHED_SUFFIX[] = ".new";
constexpr size_t KEY_NAME_LENGTH = 8;
constexpr size_t COUNTER_SIZE = sizeof(uint32_t);

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("nvm3: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

// A state-directory name of a file in the store's directory.
std::string in_store(const std::string& file_name) {
    return VESK_NVM_DIR "/" + file_name;
}

std::string object_name(uint32_t key) {
    char name[KEY_NAME_LENGTH + 1];
    snprintf(name, sizeof name, "%08x", key);
    return in_store(name);
}

bool ends_with(const std::string& text, const char* suffix) {
    const size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Only the names the store writes: eight lower-case hex digits.
bool key_from_name(const std::string& name, uint32_t& key) {
    if (name.size() != KEY_NAME_LENGTH) {
        return false;
    }
    key = 0;
    for (const char c : name) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && !(c >= 'a' && c <= 'f')) {
            return false;
        }
        key = key << 4 | static_cast<uint32_t>(digit ? c - '0' : c - 'a' + 10);
    }
    return true;
}

void set_aside(const std::string& name, const char* why) {
    const std::string path = vesk_chip_state_path(in_store(name).c_str());
    const std::string aside = path + DAMAGED_SUFFIX;
    report("%s: %s; dropped, kept as %s", path.c_str(), why, aside.c_str());
    if (rename(path.c_str(), aside.c_str()) != 0) {
        report("%s: cannot set it aside: %s", path.c_str(), strerror(errno));
    }
}

void load_object(const std::string& name, uint32_t key, std::map<uint32_t, Object>& objects) {
    struct stat status;
    const std::string path = vesk_chip_state_path(in_store(name).c_str());
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) >
            vesk_nvm::OBJECT_FILE_OVERHEAD + NVM3_MAX_OBJECT_SIZE) {
        set_aside(name, "larger than any object");  // not read into memory
        return;
    }
    std::string file;
    if (!vesk_chip_state_read_file(in_store(name).c_str(), file)) {
        set_aside(name, strerror(errno));
        return;
    }
    Object object;
    const char* why = vesk_nvm::object_file_decode(
        {reinterpret_cast<const uint8_t*>(file.data()), file.size()}, key, object);
    if (why != nullptr) {
        set_aside(name, why);
        return;
    }
    objects[key] = std::move(object);
}

// The directory itself, made on first use; something else under its name is set aside.
bool prepare_directory() {
    if (vesk_chip_state_make_dir(VESK_NVM_DIR)) {
        return true;
    }
    const std::string path = vesk_chip_state_path(VESK_NVM_DIR);
    if (errno == ENOTDIR) {
        const std::string aside = path + DAMAGED_SUFFIX;
        report("%s: not a directory; kept as %s", path.c_str(), aside.c_str());
        if (rename(path.c_str(), aside.c_str()) == 0 && vesk_chip_state_make_dir(VESK_NVM_DIR)) {
            return true;
        }
    }
    report("%s: cannot make the store's directory: %s", path.c_str(), strerror(errno));
    return false;
}

bool load(std::map<uint32_t, Object>& objects) {
    if (vesk_chip_state_dir().empty()) {
        report("no state directory");
        return false;
    }
    if (!prepare_directory()) {
        return false;
    }
    const std::string path = vesk_chip_state_path(VESK_NVM_DIR);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        report("%s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Names first: loading renames damaged files, which must not disturb the listing.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        uint32_t key;
        if (key_from_name(name, key)) {
            load_object(name, key, objects);
        } else if (ends_with(name, UNFINISHED_SUFFIX)) {
            vesk_chip_state_remove_file(in_store(name).c_str());
        }
    }
    return true;
}

Ecode_t store_object(std::map<uint32_t, Object>& objects, uint32_t key, uint32_t type,
                     const void* value, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    const std::vector<uint8_t> file = vesk_nvm::object_file_encode(key, type, {bytes, length});
    const std::string name = object_name(key);
    vesk_nvm::power_check_before_change(key);
    if (!vesk_chip_state_write_file(name.c_str(), file.data(), file.size())) {
        report("%s: write failed: %s", name.c_str(), strerror(errno));
        return ECODE_NVM3_ERR_WRITE_FAILED;
    }
    vesk_nvm::count_change(key, false);
    objects[key] = Object{type, std::vector<uint8_t>(bytes, bytes + length)};
    return ECODE_NVM3_OK;
}

// Runs operation on the open default instance inside the firmware's lock, on the host heap.
template <typename Operation>
Ecode_t locked(nvm3_Handle_t* h, Operation operation) {
    nvm3_lockBegin();
    Ecode_t result = ECODE_NVM3_ERR_NOT_OPENED;
    {
        VeskHostHeapScope host;
        if (h == &default_instance && h->objects != nullptr) {
            result = operation(*h->objects);
        }
    }
    nvm3_lockEnd();
    return result;
}

// The data object under key for a read, or the reason there is none.
Ecode_t find_data(const std::map<uint32_t, Object>& objects, uint32_t key, const Object*& out) {
    const auto it = objects.find(key);
    if (it == objects.end()) {
        return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    }
    if (it->second.type != NVM3_OBJECTTYPE_DATA) {
        return ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA;
    }
    out = &it->second;
    return ECODE_NVM3_OK;
}

}  // namespace

nvm3_Handle_t* const nvm3_defaultHandle = &default_instance;

extern "C" Ecode_t nvm3_initDefault(void) {
    nvm3_lockBegin();
    Ecode_t result = ECODE_NVM3_OK;
    {
        VeskHostHeapScope host;
        if (default_instance.objects == nullptr) {
            auto* objects = new std::map<uint32_t, Object>;
            if (load(*objects)) {
                default_instance.objects = objects;
            } else {
                delete objects;
                result = ECODE_NVM3_ERR_READ_FAILED;
            }
        }
    }
    nvm3_lockEnd();
    return result;
}

extern "C" Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type,
                                      size_t* len) {
    return locked(h, [&](std::map<uint32_t, Object>& objects) {
        if (type == nullptr || len == nullptr) {
            return ECODE_NVM3_ERR_PARAMETER;
        }
        const auto it = objects.find(key);
        if (it == objects.end()) {
            return ECODE_NVM3_ERR_KEY_NOT_FOUND;
        }
        *type = it->second.type;
        *len = it->second.data.size();
        return ECODE_NVM3_OK;
    });
}

extern "C" Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len) {
    return locked(h, [&](std::map<uint32_t, Object>& objects) {
        const Object* object = nullptr;
        Ecode_t result = find_data(objects, key, object);
        if (result != ECODE_NVM3_OK) {
            return result;
        }
        if (object->data.size() > len) {
            return ECODE_NVM3_ERR_READ_DATA_SIZE;
        }
        if (object->data.empty()) {
            return ECODE_NVM3_OK;
        }
        if (value == nullptr) {
            return ECODE_NVM3_ERR_PARAMETER;
        }
        memcpy(value, object->data.data(), object->data.size());
        return ECODE_NVM3_OK;
    });
}

extern "C" Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value,
                                        size_t ofs, size_t len) {
    return locked(h, [&](std::map<uint32_t, Object>& objects) {
        const Object* object = nullptr;
        Ecode_t result = find_data(objects, key, object);
        if (result != ECODE_NVM3_OK) {
            return result;
        }
        const size_t size = object->data.size();
        if (ofs > size || len > size - ofs) {
            return ECODE_NVM3_ERR_READ_DATA_SIZE;
        }
        if (len == 0) {
            return ECODE_NVM3_OK;
        }
        if (value == nullptr) {
            return ECODE_NVM3_ERR_PARAMETER;
        }
        memcpy(value, object->data.data() + ofs, len);
        return ECODE_NVM3_OK;
    });
}

extern "C" Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value,
                                  size_t len) {
    return locked(h, [&](std::map<uint32_t, Object>& objects) {
        if (len > NVM3_MAX_OBJECT_SIZE) {
            return ECODE_NVM3_ERR_WRITE_DATA_SIZE;
        }
        if (value == nullptr && len != 0) {
            return ECODE_NVM3_ERR_PARAMETER;
        }
        return store_object(objects, key, NVM3_OBJECTTYPE_DATA, value, len);
    });
}

extern "C" Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value) {
    return locked(h, [&](std::map<uint32_t, Object>& objects) {
        if (value == nullptr) {
            return ECODE_NVM3_ERR_PARAMETER;
        }
        const auto it = objects.find(key);
        if (it == objects.end()) {
            return ECODE_NVM3_ERR_KEY_NOT_FOUND;
        }
        if (it->second.type != NVM3_OBJECTTYPE_COUNTER) {
            return ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
        }
        const uint8_t* bytes = it->second.data.data();
        *value = 0;
        for (size_t i = 0; i < COUNTER_SIZE; i++) {
            *value |= uint32_t{bytes[i]} << (8 * i);
        }
        return ECODE_NVM3_OK;
    });
}

extern "C" Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value) {
    return locked(h, [&](std::map<uint32_t, Object>& objects) {
        // The counter's bytes little-endian, as the object file holds every integer.
        uint8_t bytes[COUNTER_SIZE];
        for (size_t i = 0; i < COUNTER_SIZE; i++) {
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return store_object(objects, key, NVM3_OBJECTTYPE_COUNTER, bytes, sizeof bytes);
    });
}

extern "C" Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key) {
    return locked(h, [&](std::map<uint32_t, Object>& objects) {
        const auto it = objects.find(key);
        if (it == objects.end()) {
            return ECODE_NVM3_ERR_KEY_NOT_FOUND;
        }
        const std::string name = object_name(key);
        vesk_nvm::power_check_before_change(key);
        if (!vesk_chip_state_remove_file(name.c_str())) {
            report("%s: delete failed: %s", name.c_str(), strerror(errno));
            return ECODE_NVM3_ERR_WRITE_FAILED;
        }
        vesk_nvm::count_change(key, true);
        objects.erase(it);
        return ECODE_NVM3_OK;
    });
}

std::string vesk_nvm_object_path(uint32_t key) {
    if (vesk_chip_state_dir().empty()) {
        return {};
    }
    return vesk_chip_state_path(object_name(key).c_str());
}

void vesk_nvm_close(void) {
    VeskHostHeapScope host;
    delete default_instance.objects;
    default_instance.objects = nullptr;
}
