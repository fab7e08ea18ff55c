// The host's stack thread: one poll() loop over the stack's sockets, its timers and work posted
// from other threads. The thread that calls Run is the stack's thread; the stack lock is held
// except while the loop waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "chip/system/layer.h"

namespace chip::DeviceLayer::Posix {

class EventLoop;

// Timers of the stack, woken through the loop.
class SystemLayerImpl : public System::LayerImplTimerList {
  public:
    CHIP_ERROR ScheduleWork(System::TimerCompleteCallback onComplete, void* appState) override;
    EventLoop* mLoop = nullptr;

  protected:
    void StartPlatformTimer(System::Clock::Timeout delay) override;
};

// The host's monotonic clock (CLOCK_MONOTONIC) and a settable real-time clock.
class ClockImpl : public System::Clock::ClockBase {
  public:
    System::Clock::Microseconds64 GetMonotonicMicroseconds64() override;
    System::Clock::Milliseconds64 GetMonotonicMilliseconds64() override;
    CHIP_ERROR GetClock_RealTime(System::Clock::Microseconds64& now) override;
    CHIP_ERROR GetClock_RealTimeMS(System::Clock::Milliseconds64& now) override;
    CHIP_ERROR SetClock_RealTime(System::Clock::Microseconds64 now) override;

  private:
    std::atomic<int64_t> mOffsetUs{0};  // real time minus monotonic time; 0: unknown
};

class EventLoop {
  public:
    using WorkFunct = void (*)(intptr_t arg);
    using ReadableFunct = void (*)(int fd, void* ctx);
    static constexpr size_t kMaxWatches = 8;
    static constexpr size_t kWorkQueueSize = 64;

    CHIP_ERROR Init();
    void Shutdown();
    System::Layer& SystemLayer() { return mLayer; }

    // Runs until Stop; on the calling thread, which becomes the stack's thread.
    void Run();
    // Any thread, also a signal handler; a Stop before Run makes the next Run return at once.
    void Stop();
    // Any thread; NO_MEMORY when the queue is full.
    CHIP_ERROR PostWork(WorkFunct fn, intptr_t arg);
    void Lock() { mStackLock.lock(); }
    void Unlock() { mStackLock.unlock(); }
    bool IsStackThread() const { return std::this_thread::get_id() == mStackThread.load(); }

    // Stack thread.
    CHIP_ERROR WatchReadable(int fd, ReadableFunct fn, void* ctx);
    void Unwatch(int fd);

    // Runs the loop on the calling thread until pred() holds or the timeout passes (tests).
    template <typename Pred>
    bool RunUntil(Pred pred, System::Clock::Milliseconds64 timeout);
    // One wait of at most maxWait and the work it brings; the stack lock must be held.
    void RunOnce(System::Clock::Milliseconds64 maxWait);

    void Wake();

  private:
    struct Watch {
        int fd = -1;
        ReadableFunct fn = nullptr;
        void* ctx = nullptr;
    };
    struct Work {
        WorkFunct fn;
        intptr_t arg;
    };
    void DrainWork();

    SystemLayerImpl mLayer;
    int mWakePipe[2] = {-1, -1};
    Watch mWatches[kMaxWatches];
    std::mutex mStackLock;
    std::mutex mQueueLock;
    Work mQueue[kWorkQueueSize];
    size_t mQueueHead = 0;
    size_t mQueueCount = 0;
    std::atomic<bool> mStopRequested{false};
    std::atomic<std::thread::id> mStackThread{};
};

template <typename Pred>
bool EventLoop::RunUntil(Pred pred, System::Clock::Milliseconds64 timeout) {
    const auto deadline = System::Clock::SystemClock().GetMonotonicTimestamp() + timeout;
    Lock();
    bool done;
    while (!(done = pred())) {
        const auto now = System::Clock::SystemClock().GetMonotonicTimestamp();
        if (now >= deadline)
            break;
        RunOnce(deadline - now);
    }
    Unlock();
    return done;
}

}  // namespace chip::DeviceLayer::Posix
