// Inside the simulated network processor: the blocks share these. Never included by firmware.
//
// Simulation model:
// - The processor is separate hardware with its own CPU: its inner work (state machines, timers,
//   the radio, the crypto engine) runs on one host thread of its own, "the processor thread",
//   with the host heap, timed by the monotonic clock (not the application core's tick).
// - It reaches the application core through one interrupt line (VESK_NWP_IRQN). The handler wakes
//   the kit thread and the firmware tasks that wait for an answer.
// - The kit thread is the vendor kit's event task on the application core: a kernel task named
//   "kit" at priority 17 on which every callback into the firmware runs, one at a time, in the
//   order they were posted.
// - A vendor call from a firmware task runs on that task. A call that needs the processor's answer
//   posts the work to the processor thread and blocks the task in a kernel wait (NwpReply), so
//   the scheduler sees it blocked; the processor answers every request.
#ifndef VESK_NWP_PRIVATE_H
#define VESK_NWP_PRIVATE_H

#include <stdint.h>

#include <FreeRTOS.h>
#include <semphr.h>

#include <atomic>
#include <functional>

#include "vesk_host_kernel.h"

/// The processor's interrupt line to the application core.
#define VESK_NWP_IRQN 74

namespace vesk_nwp {

/// The processor's own memory while on a firmware thread: the host heap.
using HostHeap = VeskHostHeapScope;

/// Starts the kit thread and installs the interrupt handler; idempotent. Called by the vendor
/// calls' entry points (firmware tasks) before anything can be posted to the firmware.
void kit_start();
/// Runs fn on the kit thread after everything posted before it. Any thread, host threads
/// included; never blocks. Posted before kit_start, it waits for the kit thread.
void kit_post(std::function<void()> fn);
/// Runs fn on the processor thread once delay_ms have passed (0: next). Any thread; never blocks.
void processor_post(std::function<void()> fn, uint32_t delay_ms = 0);
class NwpReply;
/// Interrupt handler side: wakes the waiters of a list of completed replies.
void deliver_replies_from(NwpReply* reply);
/// True on the processor thread.
bool on_processor_thread();

/// One blocking vendor call's answer. The firmware task that makes the call owns it (on its
/// stack), hands it to the processor and waits; the processor completes it exactly once.
class NwpReply {
  public:
    NwpReply();
    ~NwpReply();
    NwpReply(const NwpReply&) = delete;
    NwpReply& operator=(const NwpReply&) = delete;

    /// Processor side, any thread: records the status and wakes the waiter through the interrupt.
    /// The reply must not be touched after this.
    void complete(int32_t status);
    /// Firmware task: blocks until complete() and returns its status.
    int32_t wait();

  private:
    friend void deliver_replies_from(NwpReply* reply);
    StaticSemaphore_t storage_;
    SemaphoreHandle_t done_;
    std::atomic<int32_t> status_{0};
    NwpReply* next_ = nullptr;  // in the list of replies waiting for the interrupt handler
};

/// A blocking vendor call's body: runs work() on the processor thread and returns its status to
/// the calling firmware task, which waits in the kernel meanwhile. work may use the caller's
/// buffers: the caller is blocked until it has run.
template <typename Work>
int32_t run_on_processor(Work work) {
    NwpReply reply;
    {
        HostHeap host;
        processor_post([&reply, &work] { reply.complete(static_cast<int32_t>(work())); });
    }
    return reply.wait();
}

}  // namespace vesk_nwp

#endif
