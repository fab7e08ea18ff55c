#include "cli/containers/pipe.h"

#include <atomic>

#include "core/check.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"

namespace {

// How long a blocked send or receive waits before it looks at the pipe state again.
constexpr VeskWait PIPE_STATE_CHECK_PERIOD = 100;

constexpr uint32_t PIPE_ALLOWED_CALLBACK_FLAGS =
    VeskEventLoopEventFlagEdge | VeskEventLoopEventFlagOnce;

}  // namespace

struct PipeShared {
    // Both start at 1 and are taken by the first side freed. Two of them because each side
    // subscribes to its own one for the broken callback (one listener per object and direction).
    VeskSemaphore* instance_count;
    VeskSemaphore* bobs_instance_count;
    VeskMutex* state_transition;  // serialises the frees
    // Counted down after the mutex is given back: a side still inside its release of the mutex
    // must not see the other side free it.
    std::atomic<uint8_t> sides_alive;
};

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    VeskStreamBuffer* sending;    // the other side's receiving buffer
    VeskStreamBuffer* receiving;  // the buffer this side reads
    VeskEventLoop* event_loop;    // attached loop, or none
    void* callback_context;
    PipeSideCallback on_data_arrived;
    PipeSideCallback on_space_freed;
    PipeSideCallback on_pipe_broken;
    VeskWait state_check_period;  // ticks
};

namespace {

VeskSemaphore* pipe_own_instance_semaphore(PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count
                                       : side->shared->bobs_instance_count;
}

void pipe_data_arrived_trampoline(void* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    side->on_data_arrived(side, side->callback_context);
}

void pipe_space_freed_trampoline(void* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    side->on_space_freed(side, side->callback_context);
}

void pipe_broken_trampoline(void* object, void* context) {
    (void)object;
    auto* side = static_cast<PipeSide*>(context);
    side->on_pipe_broken(side, side->callback_context);
}

PipeSide* pipe_side_alloc(PipeRole role, PipeShared* shared, VeskStreamBuffer* sending,
                          VeskStreamBuffer* receiving) {
    auto* side = new PipeSide{};
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = PIPE_STATE_CHECK_PERIOD;
    return side;
}

void pipe_stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t pipe_stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    (void)timeout;
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

}  // namespace

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    auto* shared = new PipeShared{};
    shared->instance_count = vesk_semaphore_alloc(1, 1);
    shared->bobs_instance_count = vesk_semaphore_alloc(1, 1);
    shared->state_transition = vesk_mutex_alloc(VeskMutexTypeNormal);
    shared->sides_alive = 2;

    VeskStreamBuffer* to_alice = vesk_stream_buffer_alloc(alice.capacity, alice.trigger_level);
    VeskStreamBuffer* to_bob = vesk_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    return PipeSideBundle{
        pipe_side_alloc(PipeRoleAlice, shared, to_bob, to_alice),
        pipe_side_alloc(PipeRoleBob, shared, to_alice, to_bob),
    };
}

PipeState pipe_state(PipeSide* side) {
    vesk_check(side);
    return vesk_semaphore_get_count(side->shared->instance_count) == 1 ? PipeStateOpen
                                                                       : PipeStateBroken;
}

PipeRole pipe_role(PipeSide* side) {
    vesk_check(side);
    return side->role;
}

void pipe_free(PipeSide* side) {
    vesk_check(side);
    vesk_check(side->event_loop == nullptr);
    PipeShared* shared = side->shared;

    vesk_check(vesk_mutex_acquire(shared->state_transition, VeskWaitForever) == VeskStatusOk);
    // Taking the counts is what the other side sees as Broken; the second free finds them taken.
    vesk_semaphore_acquire(shared->instance_count, 0);
    vesk_semaphore_acquire(shared->bobs_instance_count, 0);
    vesk_check(vesk_mutex_release(shared->state_transition) == VeskStatusOk);
    const uint8_t alive = shared->sides_alive.fetch_sub(1);
    vesk_check(alive > 0);
    const bool last = alive == 1;

    if (last) {
        // Each side's receiving buffer is the other's sending one: free each once.
        vesk_stream_buffer_free(side->sending);
        vesk_stream_buffer_free(side->receiving);
        vesk_semaphore_free(shared->instance_count);
        vesk_semaphore_free(shared->bobs_instance_count);
        vesk_mutex_free(shared->state_transition);
        delete shared;
    }
    delete side;
}

size_t pipe_send(PipeSide* side, const void* data, size_t length) {
    vesk_check(side);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        // Nobody reads a broken pipe: what fits goes in, and no wait for room that never comes.
        const bool broken = pipe_state(side) == PipeStateBroken;
        sent += vesk_stream_buffer_send(side->sending, bytes + sent, length - sent,
                                        broken ? 0 : side->state_check_period);
        if (broken) {
            break;
        }
    }
    return sent;
}

size_t pipe_try_send(PipeSide* side, const void* data, size_t length) {
    vesk_check(side);
    if (length == 0) {
        return 0;
    }
    return vesk_stream_buffer_send(side->sending, data, length, 0);
}

size_t pipe_receive(PipeSide* side, void* data, size_t length) {
    vesk_check(side);
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while (received < length) {
        // What the other side sent before it went stays readable; nothing more can come.
        if (pipe_state(side) == PipeStateBroken &&
            vesk_stream_buffer_bytes_available(side->receiving) == 0) {
            break;
        }
        received += vesk_stream_buffer_receive(side->receiving, bytes + received, length - received,
                                               side->state_check_period);
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* side) {
    vesk_check(side);
    return vesk_stream_buffer_bytes_available(side->receiving);
}

size_t pipe_spaces_available(PipeSide* side) {
    vesk_check(side);
    return vesk_stream_buffer_spaces_available(side->sending);
}

void pipe_install_as_stdio(PipeSide* side) {
    vesk_check(side);
    vesk_thread_set_stdout_callback(pipe_stdout_write, side);
    vesk_thread_set_stdin_callback(pipe_stdin_read, side);
}

void pipe_attach_to_event_loop(PipeSide* side, VeskEventLoop* loop) {
    vesk_check(side);
    vesk_check(loop);
    vesk_check(side->event_loop == nullptr);
    side->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* side) {
    vesk_check(side);
    vesk_check(side->event_loop);
    pipe_set_data_arrived_callback(side, nullptr, 0);
    pipe_set_space_freed_callback(side, nullptr, 0);
    pipe_set_broken_callback(side, nullptr, 0);
    side->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* side, void* context) {
    vesk_check(side);
    side->callback_context = context;
}

namespace {

// One subscription slot of a side: drops the old subscription, then makes the new one.
template <typename Subscribe>
void pipe_resubscribe(PipeSide* side, void* object, PipeSideCallback& slot,
                      PipeSideCallback callback, uint32_t flags, Subscribe subscribe) {
    vesk_check(side->event_loop);
    vesk_check((flags & ~PIPE_ALLOWED_CALLBACK_FLAGS) == 0);
    // A Once subscription may already have dropped itself.
    if (slot != nullptr && vesk_event_loop_is_subscribed(side->event_loop, object)) {
        vesk_event_loop_unsubscribe(side->event_loop, object);
    }
    slot = nullptr;
    if (callback != nullptr) {
        slot = callback;
        subscribe(flags);
    }
}

}  // namespace

void pipe_set_data_arrived_callback(PipeSide* side, PipeSideCallback callback, uint32_t flags) {
    vesk_check(side);
    pipe_resubscribe(
        side, side->receiving, side->on_data_arrived, callback, flags, [side](uint32_t f) {
            vesk_event_loop_subscribe_stream_buffer(side->event_loop, side->receiving,
                                                    VeskEventLoopEventIn | f,
                                                    pipe_data_arrived_trampoline, side);
        });
}

void pipe_set_space_freed_callback(PipeSide* side, PipeSideCallback callback, uint32_t flags) {
    vesk_check(side);
    pipe_resubscribe(side, side->sending, side->on_space_freed, callback, flags,
                     [side](uint32_t f) {
                         vesk_event_loop_subscribe_stream_buffer(side->event_loop, side->sending,
                                                                 VeskEventLoopEventOut | f,
                                                                 pipe_space_freed_trampoline, side);
                     });
}

void pipe_set_broken_callback(PipeSide* side, PipeSideCallback callback, uint32_t flags) {
    vesk_check(side);
    VeskSemaphore* own = pipe_own_instance_semaphore(side);
    pipe_resubscribe(side, own, side->on_pipe_broken, callback, flags, [side, own](uint32_t f) {
        // Out: the count can be given back, i.e. the other side's free has taken it.
        vesk_event_loop_subscribe_semaphore(side->event_loop, own, VeskEventLoopEventOut | f,
                                            pipe_broken_trampoline, side);
    });
}
