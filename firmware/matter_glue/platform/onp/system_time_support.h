// The stack's clock on the kernel tick: monotonic time since boot from the tick and its overflow
// count, real time only once something that knows it has set it.
#pragma once

#include "chip/system/clock.h"

namespace chip::System::Clock {

class ClockImpl final : public ClockBase {
  public:
    Microseconds64 GetMonotonicMicroseconds64() override;
    Milliseconds64 GetMonotonicMilliseconds64() override;
    // Microsecond real time is not offered; GetClock_RealTimeMS is.
    CHIP_ERROR GetClock_RealTime(Microseconds64& now) override;
    // REAL_TIME_NOT_SYNCED until SetClock_RealTime was given a time after the boot.
    CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& now) override;
    CHIP_ERROR SetClock_RealTime(Microseconds64 now) override;
    // Forgets any real time: the boot knows none.
    CHIP_ERROR InitClock_RealTime();

    // Ticks since boot, 64-bit; any context.
    static uint64_t TicksSinceBoot();
};

extern ClockImpl gClockImpl;

}  // namespace chip::System::Clock
