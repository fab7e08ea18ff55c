/*
 * Puts the NVM3 flash store behind one mutex and a set of calls that answer with true or false. At
 * start the instance with its mutex is published first, then the store is opened, then the record
 * is created. NVM3 calls the two lock hooks around its operations, and these find the mutex
 * through a global pointer. The other functions check their pointers and pass the request to
 * NVM3's default store, so they take no lock themselves.
 */
#include "applications/services/nvm/nvm.h"

#include <atomic>

#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/record.h"
#include "nvm3.h"
#include "nvm3_default.h"

#define TAG "Nvm"

struct Nvm {
    VeskMutex* lock;  // held by the store around every operation (its lock hooks), normal
};

namespace {

// The Wi-Fi service's hub; the store opens only once it exists.
constexpr char RECORD_WIFI_HUB[] = "wifi";

// The lock hooks take no argument: they find the one instance here.
std::atomic<Nvm*> nvm_instance{nullptr};

}  // namespace

// Waits without limit for another thread's operation to end. A store call made before the instance
// is published fails the check here.
extern "C" void nvm3_lockBegin(void) {
    Nvm* nvm = nvm_instance.load(std::memory_order_acquire);
    vesk_check(nvm != nullptr);
    vesk_check(vesk_mutex_acquire(nvm->lock, VeskWaitForever) == VeskStatusOk);
}

extern "C" void nvm3_lockEnd(void) {
    Nvm* nvm = nvm_instance.load(std::memory_order_acquire);
    vesk_check(nvm != nullptr);
    vesk_check(vesk_mutex_release(nvm->lock) == VeskStatusOk);
}

// Meant to run once: a second call fails the check on the instance pointer.
void nvm_on_system_start(void) {
    // Opened and closed again at once, since only the record's existence matters here, not its
    // object.
    vesk_record_open(RECORD_WIFI_HUB);
    vesk_record_close(RECORD_WIFI_HUB);

    vesk_check(nvm_instance.load(std::memory_order_acquire) == nullptr);
    Nvm* nvm = new Nvm{};
    nvm->lock = vesk_mutex_alloc(VeskMutexTypeNormal);
    // Must come before nvm3_initDefault, whose work already goes through the lock hooks. The
    // release store pairs with the hooks' acquire loads, so a thread that sees the pointer also
    // sees the mutex in it.
    nvm_instance.store(nvm, std::memory_order_release);

    vesk_check(nvm3_initDefault() == ECODE_NVM3_OK);

    vesk_record_create(RECORD_NVM, nvm);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Init OK");
}

// The object's type is fetched but not passed on. When nothing is found, length keeps its old
// value.
bool nvm_exists(Nvm* nvm, uint32_t key, size_t* length) {
    vesk_check(nvm != nullptr);
    uint32_t type = 0;
    size_t size = 0;
    const bool found = nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &size) == ECODE_NVM3_OK;
    if (found && length != nullptr) {
        *length = size;
    }
    return found;
}

// False stands for every status other than OK, so a missing key and a failed read look the same to
// the caller; nvm_exists can be asked first.
bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t length) {
    vesk_check(nvm != nullptr && data != nullptr);
    return nvm3_readData(nvm3_defaultHandle, key, data, length) == ECODE_NVM3_OK;
}

bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t length) {
    vesk_check(nvm != nullptr && data != nullptr);
    return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, length) == ECODE_NVM3_OK;
}

bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t length) {
    vesk_check(nvm != nullptr && data != nullptr);
    return nvm3_writeData(nvm3_defaultHandle, key, data, length) == ECODE_NVM3_OK;
}

bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value) {
    vesk_check(nvm != nullptr && value != nullptr);
    return nvm3_readCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value) {
    vesk_check(nvm != nullptr);
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_delete(Nvm* nvm, uint32_t key) {
    vesk_check(nvm != nullptr);
    return nvm3_deleteObject(nvm3_defaultHandle, key) == ECODE_NVM3_OK;
}
