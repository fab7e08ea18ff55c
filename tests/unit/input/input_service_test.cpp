// The input service on the simulated board, without a link: pins and the encoder in, the hub and
// the absolute state out. Debounce time moves only when a test advances the tick.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "applications/services/input/input.h"
#include "applications/services/input/input_i.h"
#include "core/kernel.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/thread.h"
#include "firmware_env.h"
#include "vesk_chip_control.h"
#include "vesk_chip_gpio.h"
#include "vesk_chip_qei.h"
#include "vesk_hal/clock.h"
#include "vesk_hal/dma.h"
#include "vesk_hal/interrupt.h"
#include "vesk_hal/resources.h"
#include "vesk_host_kernel.h"

namespace {

using firmware_env::eventually;
using firmware_env::run_in_task;

std::string describe(const InputCommonEvent& event) {
    switch (event.device) {
        case InputDeviceButton:
            return std::string("button ") + std::to_string(event.button_event.button) +
                   (event.button_event.action == InputActionPress ? " press" : " release");
        case InputDeviceSwitch:
            return "switch " + std::to_string(event.switch_position);
        case InputDeviceEncoder:
            return "encoder " + std::to_string(event.encoder_delta);
        default:
            return "device " + std::to_string(event.device);
    }
}

// What the hub delivered, on the service thread; the memory is the host's.
class Subscriber {
  public:
    static void callback(const void* message, void* context) {
        auto* self = static_cast<Subscriber*>(context);
        const InputCommonEvent event = *static_cast<const InputCommonEvent*>(message);
        vesk_host_heap_enter();
        {
            std::unique_lock<std::mutex> lock(self->mutex_);
            self->events_.push_back(event);
            self->in_callback_ = true;
            self->cv_.wait(lock, [self] { return !self->hold_; });
            self->in_callback_ = false;
        }
        vesk_host_heap_exit();
    }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const InputCommonEvent& event : events_) {
            out.push_back(describe(event));
        }
        events_.clear();
        return out;
    }

    std::vector<InputCommonEvent> take_raw() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<InputCommonEvent> out;
        out.swap(events_);
        return out;
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

    // Makes the next delivery block the service thread until release().
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    bool holding_service() {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_callback_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<InputCommonEvent> events_;
    bool hold_ = false;
    bool in_callback_ = false;
};

Input* service_input = nullptr;
Subscriber* subscriber = nullptr;

std::atomic<bool> subscribed{false};

int32_t service_body(void*) {
    Input* input = input_alloc();
    __atomic_store_n(&service_input, input, __ATOMIC_RELEASE);
    // The start-up announcement goes out with the loop's first turn: the test listens first.
    while (!subscribed.load()) {
        vesk_delay_ms(1);
    }
    input_run(input);
}

// One service per process: records live for good.
void start_service_once() {
    static const bool done = [] {
        firmware_env::start();
        vesk_record_init();
        vesk_hal_clock_init_early();
        vesk_hal_dma_init();
        vesk_hal_resources_init_early();
        vesk_chip_qei_set_manual_window(true);
        subscriber = new Subscriber();
        run_in_task([] {
            vesk_hal_interrupt_init();
            vesk_hal_resources_init();
            VeskThread* thread = vesk_thread_alloc_ex("InputSrv", 64 * 1024, service_body, nullptr);
            vesk_thread_start(thread);
            auto* hub = static_cast<VeskPubSub*>(vesk_record_open(RECORD_INPUT_EVENTS));
            vesk_pubsub_subscribe(hub, Subscriber::callback, subscriber);
            subscribed.store(true);
        });
        EXPECT_TRUE(eventually([] { return __atomic_load_n(&service_input, __ATOMIC_ACQUIRE); }));
        // The switch starts at Off, which is announced once (no link: no second announcement).
        EXPECT_TRUE(eventually([] { return subscriber->count() == 1; }));
        EXPECT_EQ(subscriber->take(), std::vector<std::string>{"switch 2"});
        return true;
    }();
    (void)done;
}

InputAbsoluteState absolute_state() {
    InputAbsoluteState state{};
    run_in_task([&] { state = input_get_absolute_state(service_input); });
    return state;
}

class ManualTime {
  public:
    ManualTime() { vesk_host_tick_set_manual(true); }
    ~ManualTime() { vesk_host_tick_set_manual(false); }
};

// Moves time two ticks at a time until want events have reached the hub (or a generous limit).
bool advance_until_events(size_t want, uint32_t max_ticks = 400) {
    for (uint32_t ticks = 0; ticks < max_ticks; ticks += 2) {
        if (subscriber->count() >= want) {
            return true;
        }
        vesk_host_tick_advance(2);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return eventually([want] { return subscriber->count() >= want; },
                      std::chrono::milliseconds(200));
}

// Drives a pin through levels, one tick apart: a bounce the debounce must absorb.
void bounce(const GpioPin& pin, std::initializer_list<int> levels) {
    for (int level : levels) {
        vesk_chip_pin_drive(pin.type, pin.pin, level);
        vesk_host_tick_advance(1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

class InputService : public testing::Test {
  protected:
    void SetUp() override {
        start_service_once();
        subscriber->take();
    }
};

TEST_F(InputService, BouncingPressAndReleaseGiveOneEventEach) {
    ManualTime time;
    bounce(gpio_sw_ok, {0, 1, 0, 1, 1, 0, 1, 0});
    ASSERT_TRUE(advance_until_events(1));
    EXPECT_EQ(absolute_state().buttons, InputButtonMaskOk);

    bounce(gpio_sw_ok, {1, 0, 1, 0, 0, 1});
    ASSERT_TRUE(advance_until_events(2));
    EXPECT_EQ(absolute_state().buttons, 0);

    // Long after, nothing more; a clean Back press shows everything before it was handled.
    for (int i = 0; i < 40; i++) {
        vesk_host_tick_advance(2);
    }
    vesk_chip_button_set(VeskChipButtonBack, true);
    ASSERT_TRUE(advance_until_events(3));
    EXPECT_EQ(subscriber->take(),
              (std::vector<std::string>{"button 0 press", "button 0 release", "button 1 press"}));
    EXPECT_EQ(absolute_state().buttons, InputButtonMaskBack);
    vesk_chip_button_set(VeskChipButtonBack, false);
    ASSERT_TRUE(advance_until_events(1));
    EXPECT_EQ(subscriber->take(), std::vector<std::string>{"button 1 release"});
}

TEST_F(InputService, PressIsReportedOnlyAfterElevenLowSamples) {
    ManualTime time;
    vesk_chip_button_set(VeskChipButtonStartPause, true);
    // Ten passes (20 ticks) after the edge the count is full but nothing is reported yet.
    for (int i = 0; i < 9; i++) {
        vesk_host_tick_advance(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(subscriber->count(), 0u);
    ASSERT_TRUE(advance_until_events(1));
    EXPECT_EQ(absolute_state().buttons, InputButtonMaskStart);
    vesk_chip_button_set(VeskChipButtonStartPause, false);
    ASSERT_TRUE(advance_until_events(2));
    EXPECT_EQ(subscriber->take(), (std::vector<std::string>{"button 2 press", "button 2 release"}));
}

TEST_F(InputService, SwitchMoveGivesOneEventForTheNewPosition) {
    ManualTime time;
    vesk_chip_switch_set(VeskChipSwitchStatus);
    ASSERT_TRUE(advance_until_events(1));
    vesk_chip_switch_set(VeskChipSwitchApps);
    ASSERT_TRUE(advance_until_events(2));
    EXPECT_EQ(absolute_state().switch_position, InputSwitchPositionApps);
    vesk_chip_switch_set(VeskChipSwitchOff);
    ASSERT_TRUE(advance_until_events(3));
    // Status, then Apps, then Off: the pins going high on each move give nothing.
    EXPECT_EQ(subscriber->take(), (std::vector<std::string>{"switch 1", "switch 3", "switch 2"}));
    EXPECT_EQ(absolute_state().switch_position, InputSwitchPositionOff);
    EXPECT_EQ(absolute_state().buttons, 0);
}

// Lets the decoder's interrupt take the pending events before the next model step.
void decoder_idle() {
    ASSERT_TRUE(eventually([] { return vesk_chip_qei_event_status() == 0; }));
}

void turn(int32_t steps) {
    vesk_chip_encoder_turn(steps);
    decoder_idle();
}

void end_window() {
    vesk_chip_qei_elapse_window();
    decoder_idle();
}

TEST_F(InputService, EncoderDeltasAddUpToTheStepsWithoutZeroes) {
    turn(3);  // motion start: +3
    turn(2);
    end_window();  // rotation: +2
    turn(1);
    turn(-1);
    end_window();  // rotation with no net movement: nothing
    turn(-4);
    end_window();  // rotation: -4
    end_window();  // stopped
    turn(1);       // a new turn counts from 0 again: +1
    end_window();
    ASSERT_TRUE(eventually([] { return subscriber->count() == 4; }));
    const std::vector<InputCommonEvent> events = subscriber->take_raw();
    int sum = 0;
    for (const InputCommonEvent& event : events) {
        EXPECT_EQ(event.device, InputDeviceEncoder);
        EXPECT_NE(event.encoder_delta, 0);
        sum += event.encoder_delta;
    }
    EXPECT_EQ(sum, 3 + 2 + 1 - 1 - 4 + 1);
    EXPECT_EQ(describe(events[2]), "encoder -4");
    end_window();
}

TEST_F(InputService, FullQueueDropsTheNewestAndWarnsOncePerBurst) {
    firmware_env::LogCapture log;
    const uint32_t dropped_before = input_get_dropped_count(service_input);
    subscriber->hold();
    turn(1);
    ASSERT_TRUE(eventually([] { return subscriber->holding_service(); }));
    // The service thread is stuck in the first delivery: 32 more fit, 8 are dropped.
    for (int i = 0; i < 40; i++) {
        turn(1);
        end_window();
    }
    EXPECT_EQ(input_get_dropped_count(service_input) - dropped_before, 8u);
    subscriber->release();
    ASSERT_TRUE(eventually([] { return subscriber->count() == 33; }));
    end_window();  // stopped
    turn(2);       // a later event: no further warning
    end_window();
    ASSERT_TRUE(eventually([] { return subscriber->count() == 34; }));
    const std::string text = log.text();
    EXPECT_NE(text.find("Queue full: 8 events dropped"), std::string::npos) << text;
    EXPECT_EQ(text.find("Queue full"), text.rfind("Queue full")) << "one warning per burst";
}

}  // namespace
