// Power cuts between object changes: each write or delete is whole (object_file.h), so a power
// loss during a sequence of them is one that falls between two.
#include "power_cut.h"

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "vesk_host_kernel.h"
#include "vesk_nvm_control.h"

namespace {

struct Changes {
    uint64_t writes = 0;
    uint64_t deletes = 0;
};

struct PowerCut {
    std::mutex mutex;
    bool armed = false;
    uint32_t left = 0;  // changes still allowed before power goes
    uint32_t first_key = 0;
    uint32_t last_key = 0;
    std::map<uint32_t, Changes> changes;  // by key
};

// Host-side state of its own: the control socket's thread reaches it without the store's lock.
PowerCut& power_cut() {
    static PowerCut* state = [] {
        VeskHostHeapScope host;
        return new PowerCut;
    }();
    return *state;
}

}  // namespace

namespace vesk_nvm {

void power_check_before_change(uint32_t key) {
    PowerCut& p = power_cut();
    std::lock_guard<std::mutex> guard(p.mutex);
    if (!p.armed || key < p.first_key || key > p.last_key) {
        return;
    }
    if (p.left > 0) {
        p.left--;
        return;
    }
    fprintf(stderr, "nvm3: power cut before a change of %08x\n", key);
    fflush(stderr);
    _exit(VESK_NVM_POWER_CUT_EXIT_STATUS);
}

void count_change(uint32_t key, bool deleted) {
    PowerCut& p = power_cut();
    std::lock_guard<std::mutex> guard(p.mutex);
    VeskHostHeapScope host;
    Changes& c = p.changes[key];
    (deleted ? c.deletes : c.writes)++;
}

}  // namespace vesk_nvm

void vesk_nvm_arm_power_cut(uint32_t count, uint32_t first_key, uint32_t last_key) {
    PowerCut& p = power_cut();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.armed = true;
    p.left = count;
    p.first_key = first_key;
    p.last_key = last_key;
}

VeskNvmChanges vesk_nvm_changes(uint32_t first_key, uint32_t last_key) {
    PowerCut& p = power_cut();
    std::lock_guard<std::mutex> guard(p.mutex);
    VeskNvmChanges total{0, 0};
    for (auto it = p.changes.lower_bound(first_key); it != p.changes.end() && it->first <= last_key;
         ++it) {
        total.writes += it->second.writes;
        total.deletes += it->second.deletes;
    }
    return total;
}
