// Helpers for the kernel tests: tasks running a lambda, waiting for conditions without timing them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

#include "FreeRTOS.h"
#include "task.h"
#include "vesk_cpu_host.h"
#include "vesk_host_kernel.h"

// Waits for pred in real time; generous, because only a broken kernel would take this long.
template <class Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 100000; ++i) {
        if (pred()) {
            return true;
        }
        usleep(200);
    }
    return pred();
}

inline bool wait_blocked(TaskHandle_t task) {
    return wait_for([task] { return eTaskGetState(task) == eBlocked; });
}

// A kernel task that runs body once and deletes itself.
class TestTask {
  public:
    TestTask(const char* name, UBaseType_t priority, std::function<void()> body)
        : body_(std::move(body)) {
        handle_ = xTaskCreateStatic(entry, name, kDepth, this, priority, stack_, &tcb_);
    }
    ~TestTask() { join(); }
    TaskHandle_t handle() const { return handle_; }
    bool done() const { return done_.load(); }
    // Waits until the body has returned and the task has left the kernel for good.
    void join() {
        ASSERT_TRUE(wait_for([this] { return done(); }));
        vesk_core_lock();
        vesk_core_unlock();
    }

  private:
    static constexpr uint32_t kDepth = 1024;
    static void entry(void* self) {
        auto* t = static_cast<TestTask*>(self);
        t->body_();
        // Held until the task is gone, so join() cannot free the object under it.
        vesk_core_lock();
        t->done_.store(true);
        vTaskDelete(nullptr);
    }
    StaticTask_t tcb_{};
    StackType_t stack_[kDepth]{};
    std::function<void()> body_;
    std::atomic<bool> done_{false};
    TaskHandle_t handle_{};
};

// Every test runs with the scheduler started and the tick taken over by hand.
class KernelTest : public testing::Test {
  protected:
    void SetUp() override {
        vesk_host_kernel_start_background();
        vesk_host_tick_set_manual(true);
    }
    static void run(std::function<void()> body) {
        vesk_host_run_as_task([](void* f) { (*static_cast<std::function<void()>*>(f))(); }, &body,
                              64 * 1024);
    }
    static TickType_t now() { return xTaskGetTickCount(); }
};
