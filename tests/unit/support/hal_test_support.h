// Bring-up of the board layer once per test process, and waiting for interrupt-side effects.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "log_capture.h"
#include "vesk_cpu.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/dma.h"
#include "vesk_hal/resources.h"

// What the reset path brings up before any of these modules is used (clocks, DMA, pins).
inline void hal_board_init_once() {
    static const bool done = [] {
        // A failed check in a test shows its report instead of ending the test silently.
        log_crash_to_stderr();
        vesk_hal_clock_init_early();
        vesk_hal_dma_init();
        vesk_hal_resources_init_early();
        vesk_hal_resources_init();
        return true;
    }();
    (void)done;
}

// Polls cond every millisecond for up to timeout_ms; interrupts run on their own thread.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr int HALTED = VESK_CPU_HALT_EXIT_STATUS;
