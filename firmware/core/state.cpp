/*
 * A value cell guarded by a mutex, with a list of subscribers that are told of each release. A
 * writer calls acquire, edits the value in place and calls release, which runs the callbacks in
 * subscription order before it unlocks. Callbacks run under the lock, so they must not get,
 * acquire, subscribe or unsubscribe on the same cell.
 */
#include "core/state.h"

#include <string.h>

#include <new>

#include "core/check.h"
#include "core/mutex.h"
#include "core/status.h"

// Doubly linked so that it can be unlinked without a search, and it carries its cell so that
// unsubscribing needs no more than this handle.
struct VeskStateSub {
    VeskState* state;  // its cell
    VeskStateCallback callback;
    void* context;
    VeskStateSub* prev;
    VeskStateSub* next;
};

struct VeskState {
    VeskMutex* mutex;
    VeskStateSub* sub_head;  // oldest first
    VeskStateSub* sub_tail;
    size_t item_size;  // bytes of the value that follows this header in the same allocation
};

namespace {

constexpr uint32_t kLockTimeoutMs = 5000;

// The value sits behind the header, aligned for any scalar type.
constexpr size_t kItemOffset =
    (sizeof(VeskState) + alignof(max_align_t) - 1) / alignof(max_align_t) * alignof(max_align_t);

// The offset is the header size rounded up to the strictest scalar alignment: a 20-byte header
// with alignment 8 gives (20 + 7) / 8 * 8 = 24.
void* item_of(VeskState* state) {
    return reinterpret_cast<char*>(state) + kItemOffset;
}

// The wait is bounded, so a holder that keeps the cell too long, or a callback that re-enters it,
// ends in a failed check and not in an endless wait.
void lock(VeskState* state) {
    vesk_check(vesk_mutex_acquire(state->mutex, kLockTimeoutMs) == VeskStatusOk);
}

void unlock(VeskState* state) {
    vesk_check(vesk_mutex_release(state->mutex) == VeskStatusOk);
}

}  // namespace

extern "C" {

VeskState* vesk_state_alloc(size_t item_size) {
    vesk_check(item_size != 0);
    void* memory = ::operator new(kItemOffset + item_size);
    // Header and value share one raw block, hence the placement new. vesk_state_free mirrors it
    // with an explicit destructor call followed by operator delete.
    auto* state = new (memory) VeskState{};
    state->mutex = vesk_mutex_alloc(VeskMutexTypeNormal);
    state->item_size = item_size;
    memset(item_of(state), 0, item_size);
    return state;
}

void vesk_state_free(VeskState* state) {
    vesk_check(state);
    vesk_check(state->sub_head == nullptr);
    vesk_mutex_free(state->mutex);
    state->~VeskState();
    ::operator delete(state);
}

void vesk_state_get(VeskState* state, void* item_out) {
    vesk_check(state);
    vesk_check(item_out);
    lock(state);
    memcpy(item_out, item_of(state), state->item_size);
    unlock(state);
}

// Returns with the lock held. The pointer may be used until the matching vesk_state_release, which
// has to come from the same thread.
void* vesk_state_acquire(VeskState* state) {
    vesk_check(state);
    lock(state);
    return item_of(state);
}

void vesk_state_release(VeskState* state) {
    vesk_check(state);
    // A release while nobody holds the lock stops here, before any callback has run.
    vesk_check(vesk_mutex_get_owner(state->mutex) != nullptr);
    // Still under the lock: every subscriber sees every change, exactly as released.
    for (VeskStateSub* sub = state->sub_head; sub != nullptr; sub = sub->next) {
        sub->callback(item_of(state), sub->context);
    }
    unlock(state);
}

VeskStateSub* vesk_state_subscribe(VeskState* state, VeskStateCallback callback, void* context) {
    vesk_check(state);
    vesk_check(callback);
    auto* sub = new VeskStateSub{state, callback, context, nullptr, nullptr};
    lock(state);
    sub->prev = state->sub_tail;
    if (state->sub_tail != nullptr) {
        state->sub_tail->next = sub;
    } else {
        state->sub_head = sub;
    }
    state->sub_tail = sub;
    // The new subscriber gets the current value under the same lock that linked it, so no change
    // can slip in between this first call and later ones.
    callback(item_of(state), context);
    unlock(state);
    return sub;
}

void vesk_state_unsubscribe(VeskStateSub* subscription) {
    vesk_check(subscription);
    VeskState* state = subscription->state;
    lock(state);
    // A missing neighbour means this end of the list is moved instead. Removing the sole
    // subscriber sets both sub_head and sub_tail to nullptr, which vesk_state_free requires of the
    // head.
    if (subscription->prev != nullptr) {
        subscription->prev->next = subscription->next;
    } else {
        state->sub_head = subscription->next;
    }
    if (subscription->next != nullptr) {
        subscription->next->prev = subscription->prev;
    } else {
        state->sub_tail = subscription->prev;
    }
    unlock(state);
    // Callbacks run under the lock, so none is still using this subscription once it has been
    // unlinked.
    delete subscription;
}

}  // extern "C"
