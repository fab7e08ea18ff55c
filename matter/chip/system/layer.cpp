/*
 * Keeps software timers in a fixed pool of nodes, linked through mList in order of expiry, so the
 * head is the next one due. StartTimer inserts and wakes the platform timer when the head changes;
 * HandleExpiredTimers unlinks due nodes, runs their callbacks and re-arms for the new head. A
 * timer is identified by its callback and appState together, so one pair has at most one node.
 * Init must precede StartTimer, and Shutdown discards pending timers without running them.
 */
#include "chip/system/layer.h"

namespace chip::System {

CHIP_ERROR LayerImplTimerList::Init() {
    VerifyOrReturnError(mState == State::kUninitialized, CHIP_ERROR_INCORRECT_STATE);
    for (auto& n : mPool)
        n.used = false;
    mList = nullptr;
    mState = State::kInitialized;
    return CHIP_NO_ERROR;
}

void LayerImplTimerList::Shutdown() {
    for (auto& n : mPool)
        n.used = false;
    mList = nullptr;
    mState = State::kUninitialized;
}

LayerImplTimerList::Node* LayerImplTimerList::Find(TimerCompleteCallback cb, void* appState) {
    for (Node* n = mList; n != nullptr; n = n->next) {
        if (n->callback == cb && n->appState == appState)
            return n;
    }
    return nullptr;
}

// Walking the links and not the nodes lets the head and a middle node be unlinked the same way. A
// node that is not in the list is left alone.
void LayerImplTimerList::Remove(Node* node) {
    for (Node** link = &mList; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            node->used = false;
            return;
        }
    }
}

CHIP_ERROR LayerImplTimerList::StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                          void* appState) {
    VerifyOrReturnError(mState == State::kInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(onComplete != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // Removing the old timer first frees its slot, so re-arming an existing pair succeeds even
    // with all 32 nodes in use.
    if (Node* old = Find(onComplete, appState))
        Remove(old);
    Node* node = nullptr;
    for (auto& n : mPool) {
        if (!n.used) {
            node = &n;
            break;
        }
    }
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    node->used = true;
    node->awaken = Clock::SystemClock().GetMonotonicTimestamp() + delay;
    node->callback = onComplete;
    node->appState = appState;
    // Sorted insert; equal expiries keep their start order.
    Node** link = &mList;
    // With expiries 100 and 200 queued, a new 100 goes between them.
    while (*link != nullptr && (*link)->awaken <= node->awaken)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
    // A callback that starts a timer leaves the re-arm to HandleExpiredTimers.
    if (mList == node && !mHandlingTimerComplete)
        StartPlatformTimer(delay);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplTimerList::ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                             void* appState) {
    VerifyOrReturnError(delay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
    // A timer that is not armed has 0 remaining, so it is started. With 300 ms left, a delay of
    // 200 changes nothing and 500 restarts it.
    if (GetRemainingTime(onComplete, appState) < delay) {
        return StartTimer(delay, onComplete, appState);
    }
    return CHIP_NO_ERROR;
}

// A timer that is due but has not run yet counts as inactive, which includes work queued by
// ScheduleWork.
bool LayerImplTimerList::IsTimerActive(TimerCompleteCallback onComplete, void* appState) {
    return GetRemainingTime(onComplete, appState) > Clock::kZero;
}

Clock::Timeout LayerImplTimerList::GetRemainingTime(TimerCompleteCallback onComplete,
                                                    void* appState) {
    Node* n = Find(onComplete, appState);
    if (n == nullptr)
        return Clock::kZero;
    const Clock::Timestamp now = Clock::SystemClock().GetMonotonicTimestamp();
    // Timestamps are unsigned, so subtracting for an overdue timer would wrap to a huge value.
    if (n->awaken <= now)
        return Clock::kZero;
    return std::chrono::duration_cast<Clock::Timeout>(n->awaken - now);
}

// The platform timer is not touched. If it was set for this timer, the wake-up finds nothing due
// and HandleExpiredTimers arms it for the next one.
void LayerImplTimerList::CancelTimer(TimerCompleteCallback onComplete, void* appState) {
    if (mState != State::kInitialized)
        return;
    if (Node* n = Find(onComplete, appState))
        Remove(n);
}

CHIP_ERROR LayerImplTimerList::ScheduleWork(TimerCompleteCallback onComplete, void* appState) {
    return StartTimer(Clock::kZero, onComplete, appState);
}

bool LayerImplTimerList::GetNextExpiry(Clock::Timeout& delay) {
    if (mList == nullptr)
        return false;
    const Clock::Timestamp now = Clock::SystemClock().GetMonotonicTimestamp();
    delay = mList->awaken <= now ? Clock::kZero
                                 : std::chrono::duration_cast<Clock::Timeout>(mList->awaken - now);
    return true;
}

CHIP_ERROR LayerImplTimerList::HandleExpiredTimers() {
    VerifyOrReturnError(mState == State::kInitialized, CHIP_ERROR_INCORRECT_STATE);
    // Bounded: a callback that keeps re-arming itself at 0 ms cannot hold the stack's thread;
    // what is left runs in the next pass.
    const Clock::Timestamp limit =
        Clock::SystemClock().GetMonotonicTimestamp() + Clock::Milliseconds64(1);
    for (size_t i = 0; i < kTimerPoolSize; ++i) {
        Node* n = mList;
        // limit is now + 1 ms, so timers expiring in the current millisecond still run.
        if (n == nullptr || n->awaken >= limit)
            break;
        // Copy these before Remove, because the callback may start a timer that reuses the node.
        // Unlinking first also lets the callback re-arm its own pair without the new timer being
        // removed afterwards.
        const TimerCompleteCallback cb = n->callback;
        void* const appState = n->appState;
        Remove(n);
        // While this is set StartTimer does not arm the platform timer; the single call after the
        // loop covers whatever the callbacks added.
        mHandlingTimerComplete = true;
        cb(this, appState);
        mHandlingTimerComplete = false;
    }
    Clock::Timeout delay;
    // Due timers left over by the 32-callback limit give a delay of 0, so the platform is asked to
    // come back at once.
    if (GetNextExpiry(delay))
        StartPlatformTimer(delay);
    return CHIP_NO_ERROR;
}

}  // namespace chip::System
