#include "matter_glue/platform/onp/system_time_support.h"

#include <atomic>

#include <FreeRTOS.h>
#include <task.h>

#include "core/kernel.h"

namespace chip::System::Clock {

ClockImpl gClockImpl;

namespace {
// Real time minus monotonic time in microseconds; 0 while real time is unknown.
std::atomic<uint64_t> sBootTimeUS{0};
// The tick's overflow count as last read from a thread, for interrupt-side reads.
std::atomic<uint32_t> sNumOfOverflows{0};
}  // namespace

uint64_t ClockImpl::TicksSinceBoot() {
    if (vesk_kernel_is_irq_or_masked()) {
        const uint32_t ticks = xTaskGetTickCountFromISR();
        return (static_cast<uint64_t>(sNumOfOverflows.load()) << 32) | ticks;
    }
    // The count and the overflow are read apart: retry until no overflow fell between them.
    for (;;) {
        const auto overflows = static_cast<uint32_t>(xTaskGetTickOverflowCount());
        const uint32_t ticks = xTaskGetTickCount();
        if (static_cast<uint32_t>(xTaskGetTickOverflowCount()) == overflows) {
            sNumOfOverflows.store(overflows);
            return (static_cast<uint64_t>(overflows) << 32) | ticks;
        }
    }
}

Microseconds64 ClockImpl::GetMonotonicMicroseconds64() {
    const uint64_t hz = vesk_kernel_get_tick_frequency();
    const uint64_t ticks = TicksSinceBoot();
    // Split so that the product cannot overflow for any uptime the tick can count.
    return Microseconds64((ticks / hz) * 1000000 + (ticks % hz) * 1000000 / hz);
}

Milliseconds64 ClockImpl::GetMonotonicMilliseconds64() {
    const uint64_t hz = vesk_kernel_get_tick_frequency();
    const uint64_t ticks = TicksSinceBoot();
    return Milliseconds64((ticks / hz) * 1000 + (ticks % hz) * 1000 / hz);
}

CHIP_ERROR ClockImpl::GetClock_RealTime(Microseconds64& now) {
    (void)now;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR ClockImpl::GetClock_RealTimeMS(Milliseconds64& now) {
    const uint64_t boot = sBootTimeUS.load();
    if (boot == 0)
        return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
    now = Milliseconds64((GetMonotonicMicroseconds64().count() + boot) / 1000);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::SetClock_RealTime(Microseconds64 now) {
    const uint64_t mono = GetMonotonicMicroseconds64().count();
    sBootTimeUS.store(now.count() > mono ? now.count() - mono : 0);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::InitClock_RealTime() {
    sBootTimeUS.store(0);
    return CHIP_NO_ERROR;
}

}  // namespace chip::System::Clock
