// Helpers for the kernel tests: tasks running a lambda, waiting for conditions without timing them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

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

// Whether the kernel lists task: one that deleted itself stays listed until the idle task reaps it.
inline bool listed(TaskHandle_t task) {
    vTaskSuspendAll();
    std::vector<TaskStatus_t> status(uxTaskGetNumberOfTasks());
    const UBaseType_t n = uxTaskGetSystemState(status.data(), status.size(), nullptr);
    xTaskResumeAll();
    for (UBaseType_t i = 0; i < n; ++i) {
        if (status[i].xHandle == task) {
            return true;
        }
    }
    return false;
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
    // Waits until the body has returned and the idle task has reaped the task, which reads its
    // control block until then.
    void join() {
        ASSERT_TRUE(wait_for([this] { return done() && !listed(handle_); }));
    }

  private:
    static constexpr uint32_t kDepth = 1024;
    static void entry(void* self) {
        auto* t = static_cast<TestTask*>(self);
        t->body_();
        // Held into the deletion, so that done() means the body can no longer run.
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
