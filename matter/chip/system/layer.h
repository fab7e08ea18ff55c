// The stack's system layer: software timers and work handed to the stack's thread. Every call
// except the queries runs on the stack's thread (or with the stack lock held).
#pragma once

#include "chip/core/error.h"
#include "chip/system/clock.h"

namespace chip::System {

class Layer;
using TimerCompleteCallback = void (*)(Layer* layer, void* appState);

class Layer {
  public:
    virtual ~Layer() = default;
    virtual CHIP_ERROR Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;
    // Replaces a timer already armed for the same (callback, appState).
    virtual CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                  void* appState) = 0;
    // Moves the expiry later only; a delay of 0 is INVALID_ARGUMENT.
    virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                     void* appState) = 0;
    virtual bool IsTimerActive(TimerCompleteCallback onComplete, void* appState) = 0;
    virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback onComplete, void* appState) = 0;
    virtual void CancelTimer(TimerCompleteCallback onComplete, void* appState) = 0;
    // Runs onComplete soon on the stack's thread, after work already queued.
    virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback onComplete, void* appState) = 0;
};

// A layer whose timers live in a fixed pool ordered by expiry; the platform (or a test) calls
// HandleExpiredTimers when the earliest one is due and is told of a new earliest expiry through
// StartPlatformTimer. ScheduleWork is a timer due now.
class LayerImplTimerList : public Layer {
  public:
    static constexpr size_t kTimerPoolSize = 32;

    CHIP_ERROR Init() override;
    void Shutdown() override;
    bool IsInitialized() const override { return mState == State::kInitialized; }
    CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete,
                          void* appState) override;
    CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete,
                             void* appState) override;
    bool IsTimerActive(TimerCompleteCallback onComplete, void* appState) override;
    Clock::Timeout GetRemainingTime(TimerCompleteCallback onComplete, void* appState) override;
    void CancelTimer(TimerCompleteCallback onComplete, void* appState) override;
    CHIP_ERROR ScheduleWork(TimerCompleteCallback onComplete, void* appState) override;

    // Runs up to kTimerPoolSize due timers, then re-arms the platform timer for what is left.
    CHIP_ERROR HandleExpiredTimers();
    // Time until the earliest timer (kZero if due), or false when none is armed.
    bool GetNextExpiry(Clock::Timeout& delay);

  protected:
    // The earliest expiry changed: wake up after delay.
    virtual void StartPlatformTimer(Clock::Timeout delay) { (void)delay; }

  private:
    struct Node {
        Clock::Timestamp awaken;
        TimerCompleteCallback callback;
        void* appState;
        Node* next;
        bool used;
    };
    enum class State : uint8_t { kUninitialized, kInitialized };

    Node* Find(TimerCompleteCallback cb, void* appState);
    void Remove(Node* node);

    Node mPool[kTimerPoolSize] = {};
    Node* mList = nullptr;
    bool mHandlingTimerComplete = false;
    State mState = State::kUninitialized;
};

}  // namespace chip::System
