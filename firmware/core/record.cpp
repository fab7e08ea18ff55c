/*
 * A name-to-object table in which opening a name may come before its creation. Whichever comes
 * first adds the entry; an opener then waits on the entry's event flag, which creation sets after
 * storing the object. One mutex guards the table and the counters but is not held during that
 * wait. Entries are not removed, so a record pointer stays usable after the lock is dropped.
 */
#include "core/record.h"

#include <string.h>

#include <map>

#include "core/check.h"
#include "core/event_flag.h"
#include "core/kernel.h"
#include "core/mutex.h"
#include "core/status.h"
#include "core/thread.h"

namespace {

// Ceiling of the 16-bit counters. It is checked before each increment, because 65535 plus one
// would wrap to 0 and lose all the holders or waiters.
constexpr uint16_t kCountMax = 0xFFFF;

struct VeskRecordData {
    VeskThreadId owner;      // creating thread; none until created
    VeskEventFlag* flags;    // VeskRecordFlagReady once created
    void* data;              // the published object; none until created
    uint16_t holders_count;  // opens minus closes
    uint16_t waiting_count;  // threads inside an open call for this name
};

// Orders keys by their text. The default order for const char* compares addresses, so the same
// name held in two buffers would become two records.
struct NameLess {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};

struct VeskRecord {
    VeskMutex* mutex;  // guards the table and every record's counters
    std::map<const char*, VeskRecordData*, NameLess> records;  // keys are private copies
};

VeskRecord* vesk_record = nullptr;

// Dereferences vesk_record, so check_ready has to come first in every public call that locks.
class RegistryLock {
  public:
    RegistryLock() {
        vesk_check(vesk_mutex_acquire(vesk_record->mutex, VeskWaitForever) == VeskStatusOk);
    }
    ~RegistryLock() { vesk_check(vesk_mutex_release(vesk_record->mutex) == VeskStatusOk); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

void check_ready(const char* name) {
    vesk_check(vesk_record);
    vesk_check(name);
}

// Under the registry lock. An open may come before the create, so either adds the entry.
VeskRecordData* find_or_add(const char* name) {
    auto found = vesk_record->records.find(name);
    if (found != vesk_record->records.end()) {
        return found->second;
    }
    auto* record = new VeskRecordData{};
    record->flags = vesk_event_flag_alloc();
    // The key is copied because the map keeps just the pointer, and the caller's buffer may be
    // gone or changed later.
    vesk_record->records.emplace(strdup(name), record);
    return record;
}

// Under the registry lock.
VeskRecordData* find(const char* name) {
    auto found = vesk_record->records.find(name);
    return found != vesk_record->records.end() ? found->second : nullptr;
}

}  // namespace

extern "C" {

void vesk_record_init(void) {
    vesk_record = new VeskRecord{};
    vesk_record->mutex = vesk_mutex_alloc(VeskMutexTypeNormal);
}

void vesk_record_create(const char* name, void* data) {
    check_ready(name);
    vesk_check(data);
    RegistryLock lock;
    VeskRecordData* record = find_or_add(name);
    // An entry added by an earlier open passes, as its owner and data are still empty. A second
    // create finds them filled and fails.
    vesk_check(record->owner == nullptr && record->data == nullptr);
    record->owner = vesk_thread_get_current_id();
    record->data = data;
    // Set after data is stored, so a woken opener finds the object in place.
    vesk_event_flag_set(record->flags, VeskRecordFlagReady);
}

void* vesk_record_open(const char* name) {
    return vesk_record_open_ex(name, VeskWaitForever);
}

void* vesk_record_open_ex(const char* name, uint32_t timeout) {
    check_ready(name);
    const uint32_t start = vesk_get_tick();

    VeskRecordData* record;
    {
        RegistryLock lock;
        record = find_or_add(name);
        // Counting the caller in the same locked section as the lookup makes it visible as a
        // waiter before it starts to wait.
        vesk_check(record->waiting_count != kCountMax);
        record->waiting_count++;
    }

    // The wait happens outside the registry lock, on the record's own flag, so that a slow
    // open never holds up the other records.
    void* result = nullptr;
    while (true) {
        uint32_t left = timeout;
        if (timeout != VeskWaitForever) {
            // Unsigned subtraction survives a wrap of the tick counter: start 0xFFFFFFF0 and now
            // 0x10 give 32 elapsed ticks, so a timeout of 100 leaves 68.
            const uint32_t elapsed = vesk_get_tick() - start;
            left = elapsed < timeout ? timeout - elapsed : 0;
        }
        // NoClear leaves the flag set, so one creation releases all the waiters and later opens
        // pass straight through.
        const uint32_t flags = vesk_event_flag_wait(record->flags, VeskRecordFlagReady,
                                                    VeskFlagWaitAny | VeskFlagNoClear, left);
        if (flags & VeskFlagError) {
            if (timeout == VeskWaitForever) {
                vesk_crash(nullptr);
            }
            // For a bounded wait these two results mean that the record did not appear in time,
            // and the call returns nullptr. Other errors fail the check.
            vesk_check(flags == VeskFlagErrorTimeout || flags == VeskFlagErrorResource);
            break;
        }
        RegistryLock lock;
        if (record->data != nullptr) {
            vesk_check(record->holders_count != kCountMax);
            record->holders_count++;
            result = record->data;
            // Leaving the loop body destroys this lock before the one below is taken. That order
            // matters, because the mutex is not recursive.
            break;
        }
    }

    // Success and timeout both come through here to undo the waiting count. After a success the
    // caller is briefly counted as holder and waiter at once.
    RegistryLock lock;
    if (record->waiting_count == 0) {
        vesk_crash("Waiting count mismatch");
    }
    record->waiting_count--;
    return result;
}

// Drops one holder and leaves the record published, even at zero holders. A name with no entry
// fails the check.
void vesk_record_close(const char* name) {
    check_ready(name);
    RegistryLock lock;
    VeskRecordData* record = find(name);
    vesk_check(record);
    if (record->holders_count == 0) {
        vesk_crash("Closed more times than opened");
    }
    record->holders_count--;
}

uint16_t vesk_record_get_holders_count(const char* name) {
    check_ready(name);
    RegistryLock lock;
    // Uses find, not find_or_add, so that asking about an unknown name does not create an entry.
    VeskRecordData* record = find(name);
    return record != nullptr ? record->holders_count : 0;
}

uint16_t vesk_record_get_waiting_count(const char* name) {
    check_ready(name);
    RegistryLock lock;
    VeskRecordData* record = find(name);
    return record != nullptr ? record->waiting_count : 0;
}

}  // extern "C"
