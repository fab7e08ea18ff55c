// Figures of the host kernel layer: how long a blocked task takes to see an item or a
// notification, and what an uncontended critical section costs. Real tick (SysTick model on).
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"
#include "vesk_cpu_host.h"
#include "vesk_host_kernel.h"

namespace {

constexpr int kRounds = 2000;

struct Stats {
    double median;
    double p99;
};

// Takes the samples by value, so sorting leaves the caller's vector as it was. With 2000 samples
// the median is element 1000 and the p99 element 1980 (2000 * 99 / 100). The vector must not be
// empty, since element 0 is read even then.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

StaticQueue_t g_queue_buffer;
uint64_t g_queue_storage[1];
QueueHandle_t g_queue;
std::vector<double> g_queue_latency_us;
std::atomic<bool> g_receiver_ready{false};

StaticTask_t g_receiver_tcb;
StackType_t g_receiver_stack[1024];

// The sender puts its clock reading in the queue item, so each figure runs from just before the
// send until this task is running again with the item in hand.
void receiver(void*) {
    g_receiver_ready = true;
    for (int i = 0; i < kRounds; ++i) {
        uint64_t sent_ns = 0;
        xQueueReceive(g_queue, &sent_ns, portMAX_DELAY);
        g_queue_latency_us.push_back(static_cast<double>(vesk_cpu_monotonic_ns() - sent_ns) /
                                     1000.0);
    }
    // A FreeRTOS task function must not return. The suspended state also tells queue_handover that
    // the last sample has been stored.
    vTaskSuspend(nullptr);
}

void queue_handover(void*) {
    g_queue = xQueueCreateStatic(1, sizeof(uint64_t), reinterpret_cast<uint8_t*>(g_queue_storage),
                                 &g_queue_buffer);
    xTaskCreateStatic(receiver, "Receiver", 1024, nullptr, 17, g_receiver_stack, &g_receiver_tcb);
    while (!g_receiver_ready) {
        // A delay blocks this task, so the receiver gets to run whatever its priority; a yield
        // would not let a lower one in.
        vTaskDelay(1);
    }
    for (int i = 0; i < kRounds; ++i) {
        // Let the receiver block again first, so each figure is a wake-up.
        while (eTaskGetState(reinterpret_cast<TaskHandle_t>(&g_receiver_tcb)) != eBlocked) {
            taskYIELD();
        }
        // Read as late as possible before the send. The receiver is blocked on the empty queue
        // here, so the single slot is free and the send itself does not wait.
        const uint64_t now = vesk_cpu_monotonic_ns();
        xQueueSend(g_queue, &now, portMAX_DELAY);
    }
    while (eTaskGetState(reinterpret_cast<TaskHandle_t>(&g_receiver_tcb)) != eSuspended) {
        vTaskDelay(1);
    }
    vTaskDelete(reinterpret_cast<TaskHandle_t>(&g_receiver_tcb));
}

StaticTask_t g_echo_tcb;
StackType_t g_echo_stack[1024];
TaskHandle_t g_pinger;
std::vector<double> g_round_trip_us;

void echo(void*) {
    for (;;) {
        ulTaskNotifyTakeIndexed(1, pdTRUE, portMAX_DELAY);
        xTaskNotifyGiveIndexed(g_pinger, 1);
    }
}

void notify_round_trip(void*) {
    // Must be set before the first notification, because echo answers to this handle.
    g_pinger = xTaskGetCurrentTaskHandle();
    TaskHandle_t e = xTaskCreateStatic(echo, "Echo", 1024, nullptr, 16, g_echo_stack, &g_echo_tcb);
    for (int i = 0; i < kRounds; ++i) {
        const uint64_t start = vesk_cpu_monotonic_ns();
        // One sample covers both directions, there and back, and is not halved.
        xTaskNotifyGiveIndexed(e, 1);
        ulTaskNotifyTakeIndexed(1, pdTRUE, portMAX_DELAY);
        g_round_trip_us.push_back(static_cast<double>(vesk_cpu_monotonic_ns() - start) / 1000.0);
    }
    // The echo loop has no end of its own, so the task is deleted from here.
    vTaskDelete(e);
}

double critical_section_ns;

// Gives a plain average over a million pairs, loop overhead included, with no median or p99.
void critical_cost(void*) {
    constexpr int kN = 1000000;
    const uint64_t start = vesk_cpu_monotonic_ns();
    for (int i = 0; i < kN; ++i) {
        taskENTER_CRITICAL();
        taskEXIT_CRITICAL();
    }
    critical_section_ns = static_cast<double>(vesk_cpu_monotonic_ns() - start) / kN;
}

}  // namespace

int main() {
    // Room for every sample is reserved up front, so push_back does not reallocate between rounds.
    g_queue_latency_us.reserve(kRounds);
    g_round_trip_us.reserve(kRounds);
    vesk_host_kernel_start_background();
    vesk_host_run_as_task(queue_handover, nullptr, 16384);
    vesk_host_run_as_task(notify_round_trip, nullptr, 16384);
    vesk_host_run_as_task(critical_cost, nullptr, 16384);
    const Stats q = stats(g_queue_latency_us);
    const Stats n = stats(g_round_trip_us);
    printf("RESULT kernel_queue_handover_latency_us_median %.2f us\n", q.median);
    printf("RESULT kernel_queue_handover_latency_us_p99 %.2f us\n", q.p99);
    printf("RESULT kernel_notify_round_trip_us_median %.2f us\n", n.median);
    printf("RESULT kernel_notify_round_trip_us_p99 %.2f us\n", n.p99);
    printf("RESULT kernel_critical_section_enter_exit_ns %.1f ns\n", critical_section_ns);
    return 0;
}
