#include "chip/system/clock.h"

#include <atomic>
#include <cstdlib>

namespace chip::System::Clock {

namespace {
std::atomic<ClockBase*> gClock{nullptr};
}

ClockBase& SystemClock() {
    ClockBase* clock = gClock.load(std::memory_order_acquire);
    if (clock == nullptr)
        abort();  // no clock installed: start-up order is broken
    return *clock;
}

namespace Internal {
void SetSystemClock(ClockBase* clock) {
    gClock.store(clock, std::memory_order_release);
}
}  // namespace Internal

}  // namespace chip::System::Clock
