/*
 * Serialises ownership of the serial ports through one service thread, which also decides which
 * port carries the log. Public calls pack pointers to their arguments into a message, queue it and
 * block; the thread runs the matching handler and then unlocks the caller. After init, the
 * handlers alone change the shared state, so it needs no mutex. The log borrows its configured
 * port only while nobody holds it: acquire moves the log off, release brings it back. Init must
 * come first, since the other calls need the published control object.
 */
#include "vesk_hal/serial_control.h"

#include <atomic>

#include "core/check.h"
#include "core/event_flag.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/status.h"
#include "core/thread.h"

namespace {

// Callers block in the put once eight requests are waiting; none is dropped.
constexpr uint32_t QUEUE_LENGTH = 8;
constexpr uint32_t THREAD_STACK_BYTES = 512;
constexpr uint32_t LOG_BAUD_MIN = 9600;
constexpr uint32_t LOG_BAUD_MAX = 4000000;
constexpr uint32_t LOG_DEFAULT_BAUD = 230400;

// The values index the handler table, so both must keep the same order.
enum VeskHalSerialControlMessageType : uint8_t {
    VeskHalSerialControlMessageTypeStop = 0,
    VeskHalSerialControlMessageTypeAcquire = 1,
    VeskHalSerialControlMessageTypeRelease = 2,
    VeskHalSerialControlMessageTypeIsBusy = 3,
    VeskHalSerialControlMessageTypeLogging = 4,
};

// Built on the caller's stack; input and output point into the caller's frame. 16 bytes on the
// 32-bit target.
struct VeskHalSerialControlMessage {
    VeskHalSerialControlMessageType type;
    VeskApiLock api_lock;  // unlocked when done; null: nobody waits
    const void* input;
    void* output;
};

struct VeskHalSerialControlMessageInputLogging {
    VeskHalSerialId id;
    uint32_t baud_rate;
};

struct VeskHalSerialControl {
    // Acquired handles are pointers into this array, so it must not move or be freed while a port
    // is held.
    VeskHalSerialHandle handles[VeskHalSerialIdMax];
    VeskMessageQueue* queue;
    VeskThread* thread;
    VeskHalSerialId log_config_serial_id;  // VeskHalSerialIdMax: no log output
    uint32_t log_config_serial_baud_rate;
    // Kept so that removal passes the same callback and context that were added.
    VeskLogHandler log_handler;
    VeskHalSerialHandle* log_serial;  // the port the log writes to now, or null
};

std::atomic<VeskHalSerialControl*> vesk_hal_serial_control{nullptr};

// The acquire load pairs with the release store in init: whoever sees the pointer also sees the
// filled-in object.
VeskHalSerialControl* control(void) {
    return vesk_hal_serial_control.load(std::memory_order_acquire);
}

void log_writer(const uint8_t* data, size_t size, void* context) {
    // An empty message part is a call with nothing to write.
    if (size > 0) {
        vesk_hal_serial_tx(static_cast<VeskHalSerialHandle*>(context), data, size, VeskWaitForever);
    }
}

// Detaches the log from its present port, if any, then attaches it to handle; null leaves it
// detached. Passing the current port again restarts it, which is how a new baud rate takes effect.
void log_move_to(VeskHalSerialControl* c, VeskHalSerialHandle* handle) {
    if (c->log_serial != nullptr) {
        // The handler goes before the port is shut down, so that later log output is not sent to a
        // de-initialised port.
        vesk_log_remove_handler(c->log_handler);
        vesk_hal_serial_deinit(c->log_serial);
        c->log_serial = nullptr;
    }
    if (handle != nullptr) {
        c->log_serial = handle;
        // The port must be running before the handler is added, as log output may arrive from then
        // on.
        vesk_hal_serial_init(handle, c->log_config_serial_baud_rate);
        c->log_handler = {log_writer, handle};
        vesk_log_add_handler(c->log_handler);
    }
}

bool handle_stop(const void* input, void* output) {
    (void)input;
    (void)output;
    return false;
}

bool handle_acquire(const void* input, void* output) {
    VeskHalSerialControl* c = control();
    const VeskHalSerialId id = *static_cast<const VeskHalSerialId*>(input);
    vesk_check(id < VeskHalSerialIdMax);
    VeskHalSerialHandle* handle = &c->handles[id];
    VeskHalSerialHandle** result = static_cast<VeskHalSerialHandle**>(output);
    // A held port is a normal outcome, reported as null; true only means that the service keeps
    // running.
    if (handle->in_use) {
        *result = nullptr;
        return true;
    }
    // The log leaves first, so the new owner gets a port that is not initialised, as
    // vesk_hal_serial_init requires.
    if (id == c->log_config_serial_id) {
        log_move_to(c, nullptr);
    }
    handle->in_use = true;
    *result = handle;
    return true;
}

bool handle_release(const void* input, void* output) {
    (void)output;
    VeskHalSerialControl* c = control();
    VeskHalSerialHandle* handle =
        const_cast<VeskHalSerialHandle*>(static_cast<const VeskHalSerialHandle*>(input));
    vesk_check(handle != nullptr && handle->in_use);
    // A holder may give a port back without ever having initialised it.
    if (vesk_hal_serial_is_init(handle)) {
        vesk_hal_serial_deinit(handle);
    }
    handle->in_use = false;
    if (handle->id == c->log_config_serial_id) {
        log_move_to(c, handle);
    }
    return true;
}

// The log's own use does not set in_use, so a port carrying only log output reads as not busy. The
// answer may be outdated once the caller acts on it; only acquire settles who gets the port.
bool handle_is_busy(const void* input, void* output) {
    const VeskHalSerialId id = *static_cast<const VeskHalSerialId*>(input);
    vesk_check(id < VeskHalSerialIdMax);
    *static_cast<bool*>(output) = control()->handles[id].in_use;
    return true;
}

bool handle_logging(const void* input, void* output) {
    (void)output;
    VeskHalSerialControl* c = control();
    const auto* logging = static_cast<const VeskHalSerialControlMessageInputLogging*>(input);
    // Stored even when the port is held. With port 2 held, a request for port 2 at 115,200 baud
    // leaves the log detached, and the later release starts it there at 115,200.
    c->log_config_serial_id = logging->id;
    c->log_config_serial_baud_rate = logging->baud_rate;
    // The range test comes first: id 3 means no log output and would index past the three handles.
    const bool free_port = logging->id < VeskHalSerialIdMax && !c->handles[logging->id].in_use;
    log_move_to(c, free_port ? &c->handles[logging->id] : nullptr);
    return true;
}

constexpr bool (*vesk_hal_serial_control_handlers[])(const void* input, void* output) = {
    handle_stop, handle_acquire, handle_release, handle_is_busy, handle_logging,
};
constexpr size_t vesk_hal_serial_control_handlers_count =
    sizeof(vesk_hal_serial_control_handlers) / sizeof(vesk_hal_serial_control_handlers[0]);

int32_t serial_control_thread(void* context) {
    VeskHalSerialControl* c = static_cast<VeskHalSerialControl*>(context);
    bool stopping = false;
    do {
        VeskHalSerialControlMessage message;
        vesk_check(vesk_message_queue_get(c->queue, &message, VeskWaitForever) == VeskStatusOk);
        // Guards the table lookup: with five handlers, types 0 to 4 pass.
        vesk_check(message.type < vesk_hal_serial_control_handlers_count);
        if (!vesk_hal_serial_control_handlers[message.type](message.input, message.output)) {
            // The loop ends only once the queue is empty too, so requests queued behind a stop
            // still get their answer and their callers wake.
            stopping = true;
        }
        // Unlocking comes last because input and output point into the caller's stack frame, which
        // may be gone as soon as the caller wakes.
        if (message.api_lock != nullptr) {
            vesk_api_lock_unlock(message.api_lock);
        }
    } while (!stopping || vesk_message_queue_get_count(c->queue) > 0);
    return 0;
}

// Blocks until the handler has run, which keeps the caller's locals valid for the pointers in the
// message. Calling it from the service thread would wait forever, as only that thread unlocks.
void request(VeskHalSerialControl* c, VeskHalSerialControlMessageType type, const void* input,
             void* output) {
    VeskHalSerialControlMessage message = {type, vesk_api_lock_alloc_locked(), input, output};
    vesk_check(vesk_message_queue_put(c->queue, &message, VeskWaitForever) == VeskStatusOk);
    vesk_api_lock_wait_unlock_and_free(message.api_lock);
}

}  // namespace

void vesk_hal_serial_control_init(void) {
    vesk_check(control() == nullptr);
    VeskHalSerialControl* c = new VeskHalSerialControl();
    for (uint8_t id = 0; id < VeskHalSerialIdMax; id++) {
        c->handles[id].id = static_cast<VeskHalSerialId>(id);
    }
    c->queue = vesk_message_queue_alloc(QUEUE_LENGTH, sizeof(VeskHalSerialControlMessage));
    c->thread =
        vesk_thread_alloc_ex("SerialControlDriver", THREAD_STACK_BYTES, serial_control_thread, c);
    vesk_thread_set_priority(c->thread, VeskThreadPriorityHighest);
    // The zeroed object would otherwise name port 0 as the log port.
    c->log_config_serial_id = VeskHalSerialIdMax;
    // Published before the thread starts, because the handlers fetch the object through control().
    // The logging call below needs both: without the object it returns at once, without the thread
    // it never finishes.
    vesk_hal_serial_control.store(c, std::memory_order_release);
    vesk_thread_start(c->thread);
    vesk_hal_serial_control_set_logging_config(VeskHalSerialIdUlpuart, LOG_DEFAULT_BAUD);
}

VeskHalSerialHandle* vesk_hal_serial_control_acquire(VeskHalSerialId id) {
    VeskHalSerialControl* c = control();
    vesk_check(c != nullptr);
    VeskHalSerialHandle* handle = nullptr;
    request(c, VeskHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void vesk_hal_serial_control_release(VeskHalSerialHandle* handle) {
    VeskHalSerialControl* c = control();
    vesk_check(c != nullptr);
    request(c, VeskHalSerialControlMessageTypeRelease, handle, nullptr);
}

bool vesk_hal_serial_control_is_busy(VeskHalSerialId id) {
    VeskHalSerialControl* c = control();
    vesk_check(c != nullptr);
    bool busy = false;
    request(c, VeskHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

void vesk_hal_serial_control_set_logging_config(VeskHalSerialId id, uint32_t baud_rate) {
    vesk_check(id <= VeskHalSerialIdMax);
    // Applies even when id selects no output, so a valid rate must be passed then too.
    vesk_check(baud_rate >= LOG_BAUD_MIN && baud_rate <= LOG_BAUD_MAX);
    VeskHalSerialControl* c = control();
    if (c == nullptr) {
        return;
    }
    const VeskHalSerialControlMessageInputLogging input = {id, baud_rate};
    request(c, VeskHalSerialControlMessageTypeLogging, &input, nullptr);
}
