/*
 * Runs the stack on one thread around poll, and supplies its clock and timer wake-ups. Other
 * threads reach the loop through PostWork, which queues a function, or through Wake, which ends
 * the wait by a byte in a pipe. Each pass of RunOnce waits without the stack lock, then with it
 * held runs posted work, ready descriptors and expired timers, in that order. Init must come
 * first, as it creates the pipe and links the system layer to the loop.
 */
#include "chip/platform/posix/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace chip::DeviceLayer::Posix {

using namespace System::Clock;

// ---- clock --------------------------------------------------------------------------------

Microseconds64 ClockImpl::GetMonotonicMicroseconds64() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Microseconds64(static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                          static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

Milliseconds64 ClockImpl::GetMonotonicMilliseconds64() {
    return std::chrono::duration_cast<Milliseconds64>(GetMonotonicMicroseconds64());
}

CHIP_ERROR ClockImpl::GetClock_RealTime(Microseconds64& now) {
    // Real time is the monotonic time plus this offset, and 0 means it was never set.
    const int64_t offset = mOffsetUs.load();
    VerifyOrReturnError(offset != 0, CHIP_ERROR_REAL_TIME_NOT_SYNCED);
    now = Microseconds64(GetMonotonicMicroseconds64().count() + static_cast<uint64_t>(offset));
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::GetClock_RealTimeMS(Milliseconds64& now) {
    Microseconds64 us;
    ReturnErrorOnFailure(GetClock_RealTime(us));
    now = std::chrono::duration_cast<Milliseconds64>(us);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::SetClock_RealTime(Microseconds64 now) {
    const uint64_t mono = GetMonotonicMicroseconds64().count();
    // With the monotonic clock at 5000000 us, setting 1700000000000000 stores 1699999995000000;
    // one second later the clock reads 1700000001000000. A time not later than the monotonic one
    // stores 0, which reads as not synchronized.
    mOffsetUs.store(now.count() > mono ? static_cast<int64_t>(now.count() - mono) : 0);
    return CHIP_NO_ERROR;
}

// ---- system layer -------------------------------------------------------------------------

CHIP_ERROR SystemLayerImpl::ScheduleWork(System::TimerCompleteCallback onComplete, void* appState) {
    const CHIP_ERROR err = LayerImplTimerList::ScheduleWork(onComplete, appState);
    // The loop may already be in poll with a timeout worked out before this work existed.
    if (err.IsSuccess() && mLoop != nullptr)
        mLoop->Wake();
    return err;
}

void SystemLayerImpl::StartPlatformTimer(Timeout) {
    // The loop recomputes its wait every pass; only a waiting loop needs a nudge.
    if (mLoop != nullptr && !mLoop->IsStackThread())
        mLoop->Wake();
}

// ---- loop ---------------------------------------------------------------------------------

CHIP_ERROR EventLoop::Init() {
    VerifyOrReturnError(mWakePipe[0] < 0, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(pipe2(mWakePipe, O_NONBLOCK | O_CLOEXEC) == 0, CHIP_ERROR_INTERNAL);
    // Linked before the layer starts, so that timers set from then on can wake the loop.
    mLayer.mLoop = this;
    ReturnErrorOnFailure(mLayer.Init());
    mStackThread.store(std::this_thread::get_id());
    return CHIP_NO_ERROR;
}

void EventLoop::Shutdown() {
    mLayer.Shutdown();
    for (int& fd : mWakePipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // Forgets the watches without closing their descriptors, which stay with whoever registered
    // them.
    for (auto& w : mWatches)
        w = Watch();
}

void EventLoop::Wake() {
    const uint8_t b = 1;
    // A full pipe already means "wake up".
    (void)!write(mWakePipe[1], &b, 1);
}

CHIP_ERROR EventLoop::PostWork(WorkFunct fn, intptr_t arg) {
    {
        std::lock_guard<std::mutex> g(mQueueLock);
        VerifyOrReturnError(mQueueCount < kWorkQueueSize, CHIP_ERROR_NO_MEMORY);
        // The queue is a ring: head 3 and count 2 select slot 5, modulo the size. The check above
        // keeps a full queue from overwriting its oldest entry.
        mQueue[(mQueueHead + mQueueCount) % kWorkQueueSize] = Work{fn, arg};
        ++mQueueCount;
    }
    Wake();
    return CHIP_NO_ERROR;
}

void EventLoop::DrainWork() {
    for (;;) {
        Work w;
        {
            std::lock_guard<std::mutex> g(mQueueLock);
            if (mQueueCount == 0)
                return;
            w = mQueue[mQueueHead];
            mQueueHead = (mQueueHead + 1) % kWorkQueueSize;
            --mQueueCount;
        }
        // Called with the queue lock released, so the function may itself call PostWork. Whatever
        // it posts runs in this same drain.
        w.fn(w.arg);
    }
}

// Takes the first free slot. mWatches has no lock of its own, and RunOnce reads it under the stack
// lock, so callers need that lock too.
CHIP_ERROR EventLoop::WatchReadable(int fd, ReadableFunct fn, void* ctx) {
    for (auto& w : mWatches) {
        if (w.fd < 0) {
            w = Watch{fd, fn, ctx};
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

void EventLoop::Unwatch(int fd) {
    for (auto& w : mWatches) {
        if (w.fd == fd)
            w = Watch();
    }
}

// The stack lock must be held on entry, since it is released around the poll and taken again.
void EventLoop::RunOnce(Milliseconds64 maxWait) {
    Timeout next;
    int timeoutMs = static_cast<int>(maxWait.count() > 60000 ? 60000 : maxWait.count());
    // A nearer timer shortens the wait: with 60000 allowed and a timer due in 250 ms, poll gets
    // 250.
    if (mLayer.GetNextExpiry(next) && static_cast<int>(next.count()) < timeoutMs) {
        timeoutMs = static_cast<int>(next.count());
    }
    pollfd fds[kMaxWatches + 1];
    size_t n = 0;
    fds[n++] = pollfd{mWakePipe[0], POLLIN, 0};
    Watch polled[kMaxWatches];
    for (const auto& w : mWatches) {
        if (w.fd >= 0) {
            // Slot 0 of fds is the wake pipe, so polled[i - 1] belongs to fds[i]. The copy keeps
            // that pairing when a callback changes mWatches.
            polled[n - 1] = w;
            fds[n++] = pollfd{w.fd, POLLIN, 0};
        }
    }
    Unlock();
    const int rc = poll(fds, n, timeoutMs);
    Lock();
    // Stored on each pass because the loop may run on a different thread from the one that called
    // Init.
    mStackThread.store(std::this_thread::get_id());
    if (rc > 0 && (fds[0].revents & POLLIN)) {
        uint8_t buf[64];
        while (read(mWakePipe[0], buf, sizeof(buf)) > 0) {
        }
    }
    DrainWork();
    for (size_t i = 1; rc > 0 && i < n; ++i) {
        // A closed peer (POLLHUP) or a bad descriptor is the callback's to notice: otherwise
        // poll returns at once, forever.
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))
            polled[i - 1].fn(polled[i - 1].fd, polled[i - 1].ctx);
    }
    // Runs on every pass, whatever ended the poll, so a stream of wake-ups does not hold timers
    // back.
    mLayer.HandleExpiredTimers();
}

void EventLoop::Run() {
    Lock();
    // A Stop that came before Run (a signal during start-up) ends it at once.
    while (!mStopRequested.exchange(false))
        RunOnce(Milliseconds64(60000));
    Unlock();
}

void EventLoop::Stop() {
    // Set before the wake, so the woken loop finds it. Run clears the flag as it reads it, so the
    // loop can be run again later.
    mStopRequested.store(true);
    Wake();
}

}  // namespace chip::DeviceLayer::Posix
