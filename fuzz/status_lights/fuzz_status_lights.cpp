// StatusLights channel payloads through the service as the link's receive thread hands them over:
// the size check, the command checks and the handlers driving the PWM. An input is a series of
// payloads, each a length byte and that many bytes. After them a marker (full brightness, a
// static color of its own) must reach the duty registers: every command before it was handled and
// none stopped the service.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "applications/services/intercom/intercom.h"
#include "applications/services/status_lights/status_lights_i.h"
#include "core/kernel.h"
#include "core/record.h"
#include "core/state.h"
#include "core/thread.h"
#include "fuzz_expect.h"
#include "fuzz_task.h"
#include "vesk_chip_control.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/pwm.h"

namespace {

constexpr uint32_t RED_CHANNEL = 0;
constexpr uint32_t GREEN_CHANNEL = 2;
constexpr uint32_t BLUE_CHANNEL = 3;

StatusLights* service;
VeskState* link_state;

int32_t service_body(void*) {
    StatusLights* sl = status_lights_alloc(nullptr, link_state);
    __atomic_store_n(&service, sl, __ATOMIC_RELEASE);
    status_lights_run(sl);
}

// A component at full brightness as the PWM's 16-bit value (c * 257 + 4.5), then in counts.
uint32_t duty_of(uint8_t component) {
    const uint32_t value = component * 257u + 4u;
    return static_cast<uint32_t>((uint64_t{vesk_chip_mcpwm_period(RED_CHANNEL)} * value) >> 16);
}

void give(const uint8_t* payload, size_t size) {
    // A buffer of the payload's own size, so that any read past it is caught.
    uint8_t* copy = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    if (size > 0) {
        memcpy(copy, payload, size);
    }
    status_lights_intercom_rx(copy, size, service);
    free(copy);
}

void run_input(const uint8_t* data, size_t size) {
    static uint8_t marker_red = 1;
    size_t pos = 0;
    while (pos < size) {
        const size_t length = std::min<size_t>(data[pos], size - pos - 1);
        give(data + pos + 1, length);
        pos += 1 + length;
    }
    // Two markers in turn, so that the one of the input before never counts.
    marker_red = marker_red == 1 ? 3 : 1;
    const uint8_t brightness[] = {StatusLightsCommandIdSetBrightness, 100, 0, 0, 0, 0};
    const uint8_t marker[] = {
        StatusLightsCommandIdRunPreset, StatusLightsPresetStaticColor, 5, 2, marker_red, 0xFF};
    give(brightness, sizeof brightness);
    give(marker, sizeof marker);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(vesk_chip_mcpwm_running(RED_CHANNEL) &&
             vesk_chip_mcpwm_duty(RED_CHANNEL) == duty_of(marker_red) &&
             vesk_chip_mcpwm_duty(GREEN_CHANNEL) == duty_of(2) &&
             vesk_chip_mcpwm_duty(BLUE_CHANNEL) == duty_of(5))) {
        EXPECT(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void start_service(const uint8_t*, size_t) {
    vesk_hal_pwm_init();
    link_state = vesk_state_alloc(1);
    *static_cast<uint8_t*>(vesk_state_acquire(link_state)) = IntercomStatusUnknown;
    vesk_state_release(link_state);
    VeskThread* thread = vesk_thread_alloc_ex("StatusLightsSrv", 64 * 1024, service_body, nullptr);
    vesk_thread_start(thread);
    while (__atomic_load_n(&service, __ATOMIC_ACQUIRE) == nullptr) {
        vesk_delay_ms(1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_task::log_crashes_only();
    vesk_thread_init();
    vesk_record_init();
    vesk_hal_clock_init_early();
    fuzz_task::start(run_input);
    fuzz_task::handover->run = start_service;
    fuzz_task::run(nullptr, 0);
    fuzz_task::handover->run = run_input;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_task::run(data, size);
    return 0;
}
