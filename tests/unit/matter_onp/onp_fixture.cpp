/*
 * Brings up one firmware process and gives tests a way into the Matter stack that runs in it. The
 * first start() prepares the records, a temporary state directory, NVM, the network and the port,
 * then launches the thread that owns the event loop. From then on a call reaches the stack either
 * under the stack lock from a kernel task, or as an item queued to the loop while the caller polls
 * an atomic flag. start() has to come first, since the rest needs the kernel, the stack and the
 * globals it sets up.
 */
#include "onp_fixture.h"

#include <stdlib.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <random>

#include "applications/services/network/network.h"
#include "applications/services/wifi/wifi.h"
#include "chip/core/logging.h"
#include "chip/platform/platform_manager.h"
#include "core/kernel.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "matter_glue/platform/onp/platform_manager_impl.h"
#include "vesk_chip_control.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/random.h"
#include "vesk_host_kernel.h"

// The entropy hook of mbedTLS that the board's random generator provides; weak, so that the
// firmware's own wins wherever it is linked.
extern "C" __attribute__((weak)) int mbedtls_hardware_poll(void*, unsigned char* output, size_t len,
                                                           size_t* olen) {
    std::random_device device;
    for (size_t i = 0; i < len; ++i)
        output[i] = static_cast<unsigned char>(device());
    *olen = len;
    return 0;
}

namespace onp_test {

namespace {

Nvm* gNvm = nullptr;
// Atomic because the loop thread stores it and test threads read it; stored before gStackReady, so
// it is valid once start() has returned.
std::atomic<void*> gMatterThread{nullptr};
std::atomic<bool> gStackReady{false};
std::string gStateDir;
VeskPubSub* gWifiHub = nullptr;

int32_t nvm_hook(void*) {
    nvm_on_system_start();
    return 0;
}

int32_t matter_body(void*) {
    gMatterThread.store(vesk_thread_get_current_id());
    if (chip::DeviceLayer::PlatformMgr().InitChipStack() != CHIP_NO_ERROR)
        abort();
    // Set before RunEventLoop, which does not return while the loop runs.
    gStackReady.store(true);
    chip::DeviceLayer::PlatformMgr().RunEventLoop();
    return 0;
}

void remove_state_dir() {
    std::error_code error;
    std::filesystem::remove_all(gStateDir, error);
}

}  // namespace

void start() {
    // The initialiser of a local static runs once, and concurrent callers wait for it, so repeated
    // calls cost nothing.
    static const bool done = [] {
        firmware_env::start();
        vesk_record_init();
        // mkdtemp replaces the six X in place, so the string must be writable and holds the real
        // path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "onp-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            abort();
        gStateDir = pattern;
        // Registered after gStateDir was constructed, so at exit the handler runs before that
        // string is destroyed.
        atexit(remove_state_dir);
        vesk_chip_state_set_dir(gStateDir.c_str());
        vesk_hal_clock_init_early();
        firmware_env::run_in_task([] {
            // The stack's random bytes and PSA's entropy come from the board's generator.
            vesk_hal_random_init();
            VeskThread* hook = vesk_thread_alloc_ex("Hook thread", 2560, nvm_hook, nullptr);
            vesk_thread_start(hook);
            // The local IP stack, and what the Wi-Fi service would publish.
            network_on_system_start();
            gWifiHub = vesk_pubsub_alloc();
            vesk_record_create(RECORD_WIFI, gWifiHub);
            vesk_thread_join(hook);
            vesk_thread_free(hook);
            gNvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
            // The port has to be installed before the loop thread starts, because matter_body
            // initialises the stack straight away.
            chip::DeviceLayer::PlatformManagerImpl::Install();
            // The loop thread lives as long as the process, as the service's does.
            VeskThread* matter = vesk_thread_alloc_ex("MatterSrv", 16 * 1024, matter_body, nullptr);
            vesk_thread_start(matter);
        });
        if (!firmware_env::eventually([] { return gStackReady.load(); }))
            abort();
        return true;
    }();
    (void)done;
}

Nvm* nvm() {
    return gNvm;
}

void publish_wifi_state(uint8_t state) {
    firmware_env::run_in_task([&] { vesk_pubsub_publish(gWifiHub, &state); });
}

void* matter_thread_id() {
    return gMatterThread.load();
}

void with_stack_lock(const std::function<void()>& fn) {
    firmware_env::run_in_task([&] {
        // Lock and unlock happen in one task. A failed ASSERT in fn returns from fn alone, so the
        // unlock still follows.
        chip::DeviceLayer::PlatformMgr().LockChipStack();
        fn();
        chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    });
}

// The queued item points into this stack frame, so the call may not return before the item has
// run; that is why a timeout aborts.
void on_matter_thread(const std::function<void()>& fn) {
    struct Work {
        const std::function<void()>* fn;
        std::atomic<bool> done{false};
    } work{&fn};
    firmware_env::run_in_task([&] {
        auto run = [](intptr_t arg) {
            auto* w = reinterpret_cast<Work*>(arg);
            (*w->fn)();
            // Must be the last access to w: once done is true the caller may return and the object
            // is gone.
            w->done.store(true);
        };
        if (chip::DeviceLayer::PlatformMgr().ScheduleWork(run, reinterpret_cast<intptr_t>(&work)) !=
            CHIP_NO_ERROR)
            abort();
    });
    if (!firmware_env::eventually([&] { return work.done.load(); }))
        abort();
}

ManualTick::ManualTick() {
    vesk_host_tick_set_manual(true);
}

ManualTick::~ManualTick() {
    vesk_host_tick_set_manual(false);
}

void ManualTick::advance(uint32_t ms) {
    vesk_host_tick_advance(ms);
    // The first item may overtake the wake-up; the loop handles what fell due before the second.
    on_matter_thread([] {});
    on_matter_thread([] {});
}

namespace {
std::mutex gLogLock;
std::string gLog;

void capture(const char* module, uint8_t category, const char* format, va_list args) {
    (void)module;
    (void)category;
    // Longer messages are cut to 255 characters; the formatting itself needs no lock.
    char line[256];
    vsnprintf(line, sizeof(line), format, args);
    VeskHostHeapScope host;
    std::lock_guard<std::mutex> guard(gLogLock);
    gLog += line;
    gLog += '\n';
}
}  // namespace

// The buffer and the redirect are global, so captures cannot overlap: a second one would clear the
// text of the first.
ChipLogCapture::ChipLogCapture() {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLog.clear();
    chip::Logging::SetLogRedirectCallback(capture);
}

ChipLogCapture::~ChipLogCapture() {
    // Back to the port's own hook, which the platform installed.
    chip::Logging::SetLogRedirectCallback(chip::Logging::Platform::LogV);
}

std::string ChipLogCapture::text() const {
    // The loop thread may be appending, so the copy is made under the lock.
    std::lock_guard<std::mutex> guard(gLogLock);
    return gLog;
}

}  // namespace onp_test
