/*
 * Implements the store's lock hooks on one host mutex and tallies begins, ends and unmatched ends;
 * the tally has its own mutex, so lock_use can read it while the store's lock is held.
 */
#include <mutex>

#include "nvm3.h"
#include "store_fixture.h"

namespace {

std::mutex lock;
std::mutex use_guard;
store_fixture::LockUse use{};
bool held = false;

}  // namespace

store_fixture::LockUse store_fixture::lock_use() {
    std::lock_guard<std::mutex> guard(use_guard);
    return use;
}

extern "C" void nvm3_lockBegin(void) {
    lock.lock();
    std::lock_guard<std::mutex> guard(use_guard);
    held = true;
    use.begins++;
}

extern "C" void nvm3_lockEnd(void) {
    {
        std::lock_guard<std::mutex> guard(use_guard);
        use.unbalanced |= !held;
        held = false;
        use.ends++;
    }
    lock.unlock();
}
