// The hardware random generator (see vesk_chip_hwrng.h).
#include <sys/random.h>

#include <atomic>

#include "vesk_chip_clock.h"
#include "vesk_chip_hwrng.h"

namespace {

// Serves register accesses from one atomic control word and checks the clock gate each time;
// gating off leaves the word intact, so an enabled generator resumes with the clock.
std::atomic<uint32_t> control{0};

}  // namespace

void vesk_chip_hwrng_write(uint32_t offset, uint32_t value) {
    if (offset == VESK_CHIP_HWRNG_CONTROL && vesk_chip_clock_gate_get(VESK_CHIP_GATE_HWRNG)) {
        // Keeps bit 0 only: writing 0x3 stores 0x1.
        control.store(value & VESK_CHIP_HWRNG_CONTROL_ENABLE);
    }
}

uint32_t vesk_chip_hwrng_read(uint32_t offset) {
    if (!vesk_chip_clock_gate_get(VESK_CHIP_GATE_HWRNG)) {
        return 0;
    }
    if (offset == VESK_CHIP_HWRNG_CONTROL) {
        return control.load();
    }
    if (offset != VESK_CHIP_HWRNG_DATA || (control.load() & VESK_CHIP_HWRNG_CONTROL_ENABLE) == 0) {
        return 0;
    }
    uint32_t value = 0;
    // A failed call returns -1, not 4, so it is retried rather than passing off the initial 0 as
    // random.
    while (getrandom(&value, sizeof value, 0) != sizeof value) {
    }
    return value;
}
