/*
 * Checks that vesk_host_run_as_task returns only after the given function has run.
 */
#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"
#include "vesk_host_kernel.h"

TEST(KernelSmoke, RunsAsTask) {
    static int ran = 0;
    vesk_host_run_as_task([](void*) { ran = 1; }, nullptr, 4096);
    EXPECT_EQ(ran, 1);
}
