// The worker's event queue: records made on any thread, run on the worker thread.
#include "applications/services/ble/worker/event_processor/ble_event_processor.h"

#include <string.h>

#include <atomic>

#include "applications/services/ble/worker/event_processor/ble_event_handlers.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/mutex.h"

#define TAG "BleEvent"

namespace {

// The longest a caller of spawn_event waits for a free entry before its event is dropped.
constexpr uint32_t PUT_TIMEOUT_MS = 100;

// The queue carries pointers to these records. A record belongs to the spawning call until the put
// succeeds, and then to drain, which frees it.
typedef struct {
    BleIncomingNwpEventType type;
    size_t data_size;
    uint8_t* data;  // own copy; null when data_size is 0
} BleIncomingNwpEvent;

}  // namespace

struct BleIncomingNwpEventProcessor {
    bool run;                       // new events accepted; under lock
    VeskMutex* lock;                // makes the check of run and the put one step
    VeskEventLoop* event_loop;      // the worker's, while subscribed
    VeskMessageQueue* event_queue;  // BleIncomingNwpEvent*, BLE_EVENT_QUEUE_SIZE entries
    BleWorker* context;             // handed to every handler
    std::atomic<uint32_t> dropped;  // events lost to a full queue
};

namespace {

// Holds the processor's lock for the length of a scope, so early returns release it too. Failing
// to acquire is fatal. Copying is deleted because a copy would release the mutex a second time.
class ProcessorLock {
  public:
    explicit ProcessorLock(BleIncomingNwpEventProcessor* processor) : processor_(processor) {
        vesk_check(vesk_mutex_acquire(processor_->lock, VeskWaitForever) == VeskStatusOk);
    }
    ~ProcessorLock() { vesk_mutex_release(processor_->lock); }
    ProcessorLock(const ProcessorLock&) = delete;
    ProcessorLock& operator=(const ProcessorLock&) = delete;

  private:
    BleIncomingNwpEventProcessor* processor_;
};

void event_free(BleIncomingNwpEvent* event) {
    // Deleting a null data pointer does nothing, so events without data need no special case.
    delete[] event->data;
    delete event;
}

// Takes events until the queue is empty, without waiting for more. The lock is not held here, so a
// handler may spawn an event without blocking on its own thread, and that event runs in this same
// pass. Each record is freed right after its action, so a handler must not keep the data pointer.
void drain(BleIncomingNwpEventProcessor* processor,
           void (*action)(BleIncomingNwpEventProcessor*, BleIncomingNwpEvent*)) {
    BleIncomingNwpEvent* event = nullptr;
    while (vesk_message_queue_get(processor->event_queue, &event, 0) == VeskStatusOk) {
        action(processor, event);
        event_free(event);
    }
}

void run_event(BleIncomingNwpEventProcessor* processor, BleIncomingNwpEvent* event) {
    // The index is in range because spawn_event checks the type before queueing. A type added to
    // the enum also needs an entry in this table, or its first event stops the firmware.
    const BleIncomingNwpEventHandler handler = event_handlers[event->type];
    if (handler == nullptr) {
        vesk_crash("Unknown event!");
    }
    // A failure is logged and the event is gone; it is not retried, and the events behind it still
    // run.
    if (!handler(event->data_size, event->data, processor->context)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed event: %d, sz: %d", event->type,
                              static_cast<int>(event->data_size));
    }
}

// Does nothing because drain frees the record itself.
void discard_event(BleIncomingNwpEventProcessor*, BleIncomingNwpEvent*) {}

void queue_input(void* object, void* context) {
    (void)object;
    drain(static_cast<BleIncomingNwpEventProcessor*>(context), run_event);
}

}  // namespace

BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(BleWorker* worker) {
    vesk_check(worker != nullptr);
    // The braces zero the fields, so run starts false and the drop count starts at 0.
    BleIncomingNwpEventProcessor* processor = new BleIncomingNwpEventProcessor{};
    processor->lock = vesk_mutex_alloc(VeskMutexTypeNormal);
    processor->event_queue =
        vesk_message_queue_alloc(BLE_EVENT_QUEUE_SIZE, sizeof(BleIncomingNwpEvent*));
    processor->context = worker;
    return processor;
}

void ble_incoming_nwp_event_processor_subscribe(BleIncomingNwpEventProcessor* processor,
                                                VeskEventLoop* loop) {
    vesk_check(processor != nullptr && loop != nullptr);
    vesk_event_loop_subscribe_message_queue(loop, processor->event_queue, VeskEventLoopEventIn,
                                            queue_input, processor);
    // Events are accepted only after the queue is subscribed, so none can be queued before the
    // loop is watching.
    ProcessorLock lock(processor);
    processor->event_loop = loop;
    processor->run = true;
}

void ble_incoming_nwp_event_processor_unsubscribe(BleIncomingNwpEventProcessor* processor,
                                                  VeskEventLoop* loop) {
    vesk_check(processor != nullptr && loop != nullptr && processor->event_loop == loop);
    {
        // Clearing run under the lock waits for a put already in progress and refuses later ones.
        // The drain below therefore leaves the queue empty for good; draining first would let an
        // event slip in behind it.
        ProcessorLock lock(processor);
        processor->run = false;
        processor->event_loop = nullptr;
    }
    drain(processor, discard_event);
    vesk_event_loop_unsubscribe(loop, processor->event_queue);
}

bool ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventProcessor* processor,
                                                  BleIncomingNwpEventType type, size_t size,
                                                  const void* data) {
    vesk_check(processor != nullptr);
    vesk_check(type > BleIncomingNwpEventTypeUnknown && type < BleIncomingNwpEventTypeCount);
    vesk_check(size == 0 || data != nullptr);
    // Held through the put, which can last 100 ms, so other senders and the unsubscribe wait for
    // it. The worker takes events without this lock and can make room meanwhile. A call from the
    // worker thread itself gets no such help: on a full queue it waits out the whole time.
    ProcessorLock lock(processor);
    if (!processor->run) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Processor stopped, discard event: %d", type);
        return false;
    }
    BleIncomingNwpEvent* event = new BleIncomingNwpEvent{type, size, nullptr};
    if (size > 0) {
        // The copy lets the caller reuse its buffer as soon as this returns, although the handler
        // runs later.
        event->data = new uint8_t[size];
        memcpy(event->data, data, size);
    }
    // The radio can outrun the worker (Write Commands come many per connection event): what
    // does not fit is lost, and counted, rather than stopping the firmware.
    if (vesk_message_queue_put(processor->event_queue, &event, vesk_ms_to_ticks(PUT_TIMEOUT_MS)) !=
        VeskStatusOk) {
        // fetch_add returns the count before the addition, so 1 is added to print it with this
        // event included: the first loss shows 1.
        const uint32_t dropped = processor->dropped.fetch_add(1) + 1;
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Queue full, event %d dropped (%lu so far)",
                              type, static_cast<unsigned long>(dropped));
        // The queue did not take the pointer, so the record is still owned here.
        event_free(event);
        return false;
    }
    return true;
}

uint32_t ble_incoming_nwp_event_processor_get_dropped(BleIncomingNwpEventProcessor* processor) {
    vesk_check(processor != nullptr);
    // The counter is atomic, so reading it does not have to wait for a sender holding the lock.
    return processor->dropped.load();
}
