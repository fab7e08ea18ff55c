/*
 * Checks how work is handed between host threads, the kernel's tasks and the processor thread, and
 * what a few device queries answer. Closures go in through kit_post or processor_post, run
 * elsewhere and leave their results in variables of the test. Those variables are captured by
 * reference, so a test waits for the work to finish before it reads them or returns. Lists filled
 * on another thread are guarded by a mutex.
 */
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include "firmware_env.h"
#include "nwp_private.h"
#include "sl_wifi_device.h"
#include "vesk_cpu.h"
#include "vesk_nwp_control.h"

namespace {

// Each closure records the name of the task it runs in, its number and whether it ran in an
// interrupt, so "kit0" means post 0 on the kit task in thread mode. The number is captured by
// value because the loop has moved on by the time the closure runs.
TEST(NwpKitTest, PostsFromAHostThreadRunInOrderOnTheKitTask) {
    firmware_env::start();
    firmware_env::run_in_task([] { vesk_nwp::kit_start(); });
    std::mutex mutex;
    std::vector<std::string> seen;
    std::thread host([&] {
        for (int i = 0; i < 3; i++) {
            vesk_nwp::kit_post([&, i] {
                const bool in_isr = vesk_cpu_get_ipsr() != 0;
                std::lock_guard<std::mutex> guard(mutex);
                seen.push_back(std::string(pcTaskGetName(nullptr)) + std::to_string(i) +
                               (in_isr ? "isr" : ""));
            });
        }
    });
    // The join comes before the idle wait; otherwise the kit could be found idle before all three
    // posts were made.
    host.join();
    ASSERT_TRUE(vesk_nwp_kit_wait_idle(10000));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"kit0", "kit1", "kit2"}));
}

TEST(NwpKitTest, ABlockingCallWaitsInTheKernelUntilTheProcessorAnswers) {
    firmware_env::start();
    std::atomic<bool> answered_on_processor{false};
    int32_t status = 0;
    firmware_env::run_in_task([&] {
        vesk_nwp::NwpReply reply;
        vesk_nwp::processor_post(
            [&] {
                // Stored before complete() releases the waiting task, so the flag is set by the
                // time the test reads it.
                answered_on_processor = vesk_nwp::on_processor_thread();
                reply.complete(-39);
            },
            20);
        // Blocked in a kernel wait, so the task is not running meanwhile.
        status = reply.wait();
    });
    EXPECT_EQ(status, -39);
    EXPECT_TRUE(answered_on_processor);
}

// The entry with a delay of 30 is posted first and must still run last, while the two without a
// delay keep their posting order.
TEST(NwpKitTest, ProcessorWorkRunsWhenDueAndInOrderAmongEquals) {
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> guard(mutex);
            order.push_back(n);
        };
    };
    vesk_nwp::processor_post(record(3), 30);
    vesk_nwp::processor_post(record(1));
    vesk_nwp::processor_post(record(2));
    // Sleeps past the delay of entry 3, so that it is due before the idle wait begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(vesk_nwp_kit_wait_idle(10000));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace

namespace {

TEST(NwpDeviceTest, TheMacIsALocallyAdministeredUnicastAddressThatStaysTheSame) {
    sl_mac_address_t first;
    sl_mac_address_t second;
    ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &first), SL_STATUS_OK);
    ASSERT_EQ(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &second), SL_STATUS_OK);
    EXPECT_EQ(memcmp(first.octet, second.octet, 6), 0);
    // Bit 0 of the first octet marks a multicast address and bit 1 a locally administered one.
    // Masking with 0x03 must therefore leave 0x02.
    EXPECT_EQ(first.octet[0] & 0x03, 0x02);
    EXPECT_EQ(sl_wifi_get_mac_address(SL_WIFI_2_4GHZ_INTERFACE, &first),
              SL_STATUS_INVALID_PARAMETER);
    sl_wifi_firmware_version_t version;
    ASSERT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_OK);
    EXPECT_EQ(version.chip_id, 0x1B);
    EXPECT_EQ(sl_wifi_get_firmware_version(nullptr), SL_STATUS_NULL_POINTER);
}

}  // namespace
