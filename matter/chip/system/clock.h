// Monotonic and real-time clock of the stack. The platform installs its clock; tests a mock one.
#pragma once

#include <chrono>
#include <cstdint>

#include "chip/core/error.h"

namespace chip::System::Clock {

using Milliseconds16 = std::chrono::duration<uint16_t, std::milli>;
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Microseconds64 = std::chrono::duration<uint64_t, std::micro>;
using Seconds16 = std::chrono::duration<uint16_t>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Timeout = Milliseconds32;
using Timestamp = Milliseconds64;

inline constexpr Timeout kZero{0};

class ClockBase {
  public:
    virtual ~ClockBase() = default;
    // Any thread; never fails.
    virtual Microseconds64 GetMonotonicMicroseconds64() = 0;
    virtual Milliseconds64 GetMonotonicMilliseconds64() = 0;
    Timestamp GetMonotonicTimestamp() { return GetMonotonicMilliseconds64(); }
    virtual CHIP_ERROR GetClock_RealTime(Microseconds64& now) = 0;
    virtual CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& now) = 0;
    virtual CHIP_ERROR SetClock_RealTime(Microseconds64 now) = 0;
};

// The installed clock; a failed check if none has been installed.
ClockBase& SystemClock();

namespace Internal {
// Installs the platform's clock (at start-up, before any other thread uses it).
void SetSystemClock(ClockBase* clock);
}  // namespace Internal

// A clock that moves only when told to: for tests.
class MockClock : public ClockBase {
  public:
    Microseconds64 GetMonotonicMicroseconds64() override { return mNow; }
    Milliseconds64 GetMonotonicMilliseconds64() override {
        return std::chrono::duration_cast<Milliseconds64>(mNow);
    }
    CHIP_ERROR GetClock_RealTime(Microseconds64&) override {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR GetClock_RealTimeMS(Milliseconds64&) override {
        return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
    }
    CHIP_ERROR SetClock_RealTime(Microseconds64) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    void Advance(Milliseconds64 d) { mNow += d; }
    void Set(Milliseconds64 t) { mNow = t; }

  private:
    Microseconds64 mNow{0};
};

}  // namespace chip::System::Clock
