#include "applications/services/cli_intercom/cli_intercom.h"

#include <atomic>

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "applications/services/cli_intercom/cli_intercom_i.h"
#include "applications/services/intercom/intercom.h"
#include "cli/cli_registry.h"
#include "cli/containers/pipe.h"
#include "cli/shell/cli_shell.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/state.h"
#include "core/stream_buffer.h"
#include "core/thread.h"

namespace {

constexpr const char* TAG = "CliIntercom";
constexpr const char* CLI_INTERCOM_PROMPT = "917";

constexpr size_t RX_STREAM_SIZE = 4096;
constexpr size_t PIPE_CAPACITY = 1024;
constexpr size_t PIPE_TRIGGER_LEVEL = 1;
// Keystrokes are moved into the shell in blocks of at most this many bytes.
constexpr size_t RX_BLOCK_MAX = 126;
constexpr uint32_t TX_THREAD_STACK_SIZE = 1024;
constexpr uint32_t TX_POLL_PERIOD_MS = 100;
constexpr uint32_t TX_DATA_TIMEOUT_MS = 2000;
constexpr uint32_t TX_DISCONNECT_TIMEOUT_MS = 100;
// How long the link's receive thread may wait for a slow shell to make room, once; input that
// still does not fit is dropped until it fits again.
constexpr uint32_t RX_PUSH_WAIT_MS = 100;

// Custom events of the service loop.
constexpr uint32_t CLI_INTERCOM_EVENT_UPDATE = 1;  // the session wanted or its state changed
constexpr uint32_t CLI_INTERCOM_EVENT_STOP = 2;

constexpr uint8_t cli_intercom_status(CliIntercomMessageType type, size_t length) {
    return static_cast<uint8_t>((type << CLI_INTERCOM_TYPE_SHIFT) | length);
}

// What the other side asks for: the count of its Spawns (31 bits, wrapping), whether its last
// word was Spawn rather than Disconnect, and the count of bytes received before that Spawn (they
// belong to earlier sessions). One word, so that the three are always read together.
struct RxRequest {
    uint32_t spawns;
    bool open;
    uint32_t mark;
};

constexpr uint32_t RX_SPAWNS_MASK = 0x7FFFFFFF;
constexpr uint64_t RX_OPEN_BIT = 1ULL << 63;

constexpr uint64_t rx_request_pack(RxRequest request) {
    return (request.open ? RX_OPEN_BIT : 0) |
           (static_cast<uint64_t>(request.spawns & RX_SPAWNS_MASK) << 32) | request.mark;
}

constexpr RxRequest rx_request_unpack(uint64_t word) {
    return RxRequest{static_cast<uint32_t>(word >> 32) & RX_SPAWNS_MASK, (word & RX_OPEN_BIT) != 0,
                     static_cast<uint32_t>(word)};
}

}  // namespace

struct CliIntercom {
    IntercomChannel* intercom_ch;  // none when a caller's transmit hook stands in for the link
    CliIntercomTransmit transmit;
    void* transmit_context;
    CliRegistry* registry;                 // record "cli"
    VeskStreamBuffer* intercom_rx_stream;  // terminal bytes from the other side
    VeskEventLoop* event_loop;
    CliShell* cli_shell;    // or none
    PipeSide* own_pipe;     // Alice; the shell has Bob. Or none
    VeskThread* tx_thread;  // "CliIntercomTx", or none
    VeskSemaphore* tx_data_available;
    std::atomic<bool> tx_shutdown;
    // The shell ended by itself: its last output still goes out before the Disconnect.
    std::atomic<bool> tx_flush_on_shutdown;
    std::atomic<bool> tx_failed;
    std::atomic<bool> link_lost;

    // Session open and close are state, not queued events: no burst of frames can lose one.
    // Written by the link's receive thread only.
    std::atomic<uint64_t> rx_request;
    // Service thread: the Spawn count the present (or last) session answers.
    uint32_t served_spawns;
    // This side ended the session of that Spawn count: its late Data is dropped, so that it
    // cannot fill a stream nobody drains.
    std::atomic<uint32_t> rx_closed_spawns;
    bool rx_overflow;                 // receive thread: input is being dropped
    std::atomic<uint32_t> rx_pushed;  // bytes put into intercom_rx_stream, wrapping
    uint32_t rx_taken;                // bytes taken out of it (service thread), wrapping
};

namespace {

RxRequest rx_request_load(CliIntercom* cli) {
    return rx_request_unpack(cli->rx_request.load());
}

void cli_intercom_raise(CliIntercom* cli, uint32_t event) {
    vesk_event_loop_set_custom_event(cli->event_loop, event);
}

// Never waits for long: the link's receive thread serves every channel.
void cli_intercom_push_data(CliIntercom* cli, const uint8_t* data, size_t length) {
    const RxRequest request = rx_request_load(cli);
    if (!request.open || request.spawns == cli->rx_closed_spawns.load()) {
        vesk_log_print_format(VeskLogLevelDebug, TAG, "Data outside a session dropped");
        return;
    }
    size_t pushed = vesk_stream_buffer_send(cli->intercom_rx_stream, data, length, 0);
    if (pushed < length && !cli->rx_overflow) {
        pushed += vesk_stream_buffer_send(cli->intercom_rx_stream, data + pushed, length - pushed,
                                          vesk_ms_to_ticks(RX_PUSH_WAIT_MS));
    }
    cli->rx_pushed.fetch_add(static_cast<uint32_t>(pushed));
    const bool overflow = pushed < length;
    if (overflow && !cli->rx_overflow) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Shell input full, dropping input");
    }
    cli->rx_overflow = overflow;
}

void cli_intercom_state_callback(const void* item, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    const uint8_t status = *static_cast<const uint8_t*>(item);
    if (status != IntercomStatusOk && status != IntercomStatusUnknown) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Intercom lost sync, signaling death");
        cli->link_lost.store(true);
        cli_intercom_raise(cli, CLI_INTERCOM_EVENT_UPDATE);
    }
}

// Drops received bytes of ended sessions, up to the byte count mark.
void cli_intercom_discard_until(CliIntercom* cli, uint32_t mark) {
    uint8_t scrap[RX_BLOCK_MAX];
    while (static_cast<int32_t>(mark - cli->rx_taken) > 0) {
        size_t n = mark - cli->rx_taken;
        n = n < sizeof(scrap) ? n : sizeof(scrap);
        const size_t got = vesk_stream_buffer_receive(cli->intercom_rx_stream, scrap, n, 0);
        vesk_check(got == n);
        cli->rx_taken += static_cast<uint32_t>(got);
    }
}

void cli_intercom_drain(CliIntercom* cli) {
    uint8_t block[RX_BLOCK_MAX];
    while (cli->own_pipe != nullptr) {
        // Counted before the request is read: a byte counted here that came after a newer Spawn
        // is then seen with that Spawn's mark.
        size_t n = vesk_stream_buffer_bytes_available(cli->intercom_rx_stream);
        const RxRequest request = rx_request_load(cli);
        if (request.spawns != cli->served_spawns) {
            // What came after a newer Spawn is for the session it asks for.
            const size_t ours = request.mark - cli->rx_taken;
            n = n < ours ? n : ours;
        }
        const size_t space = pipe_spaces_available(cli->own_pipe);
        n = n < space ? n : space;
        n = n < RX_BLOCK_MAX ? n : RX_BLOCK_MAX;
        if (n == 0) {
            return;
        }
        vesk_check(vesk_stream_buffer_receive(cli->intercom_rx_stream, block, n, 0) == n);
        cli->rx_taken += static_cast<uint32_t>(n);
        pipe_send(cli->own_pipe, block, n);
    }
}

bool cli_intercom_send(CliIntercom* cli, const uint8_t* message, size_t size, uint32_t timeout_ms) {
    return cli->transmit(message, size, timeout_ms, cli->transmit_context) == size;
}

size_t cli_intercom_link_transmit(const uint8_t* message, size_t size, uint32_t timeout_ms,
                                  void* context) {
    return intercom_tx(static_cast<CliIntercom*>(context)->intercom_ch, message, size, timeout_ms);
}

enum class TxResult : uint8_t { Idle, Sent, Failed };

// Moves up to one message of shell output into a Data message.
TxResult cli_intercom_tx_one(CliIntercom* cli, uint32_t timeout_ms) {
    uint8_t message[1 + CLI_INTERCOM_DATA_MAX];
    size_t n = pipe_bytes_available(cli->own_pipe);
    n = n < CLI_INTERCOM_DATA_MAX ? n : CLI_INTERCOM_DATA_MAX;
    if (n == 0) {
        return TxResult::Idle;
    }
    vesk_check(pipe_receive(cli->own_pipe, message + 1, n) == n);
    message[0] = cli_intercom_status(CliIntercomMessageTypeData, n);
    return cli_intercom_send(cli, message, 1 + n, timeout_ms) ? TxResult::Sent : TxResult::Failed;
}

int32_t cli_intercom_tx_thread(void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    for (;;) {
        if (cli->tx_shutdown.load()) {
            if (cli->tx_flush_on_shutdown.load()) {
                while (cli_intercom_tx_one(cli, TX_DISCONNECT_TIMEOUT_MS) == TxResult::Sent) {
                }
            }
            const uint8_t disconnect = cli_intercom_status(CliIntercomMessageTypeDisconnect, 0);
            cli_intercom_send(cli, &disconnect, 1, TX_DISCONNECT_TIMEOUT_MS);
            return 0;
        }
        vesk_semaphore_acquire(cli->tx_data_available, vesk_ms_to_ticks(TX_POLL_PERIOD_MS));
        while (!cli->tx_shutdown.load()) {
            const TxResult result = cli_intercom_tx_one(cli, TX_DATA_TIMEOUT_MS);
            if (result == TxResult::Idle) {
                break;
            }
            if (result == TxResult::Failed) {
                if (cli->tx_shutdown.load()) {
                    return 0;
                }
                vesk_log_print_format(VeskLogLevelError, TAG, "TX failed, disconnecting");
                cli->tx_failed.store(true);
                cli_intercom_raise(cli, CLI_INTERCOM_EVENT_UPDATE);
                return 0;
            }
        }
    }
}

void cli_intercom_update(CliIntercom* cli);
void cli_intercom_handle_disconnect(CliIntercom* cli);

void cli_intercom_on_pipe_data(PipeSide*, void* context) {
    vesk_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}

void cli_intercom_on_pipe_space(PipeSide*, void* context) {
    cli_intercom_drain(static_cast<CliIntercom*>(context));
}

// The shell has ended by itself ("exit", Ctrl+D). A Spawn that came meanwhile is served next.
void cli_intercom_on_pipe_broken(PipeSide*, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    cli->rx_closed_spawns.store(cli->served_spawns);
    cli->tx_flush_on_shutdown.store(true);
    cli_intercom_handle_disconnect(cli);
    cli_intercom_update(cli);
}

void cli_intercom_attach_own_pipe(CliIntercom* cli, PipeSide* pipe) {
    cli->own_pipe = pipe;
    pipe_attach_to_event_loop(pipe, cli->event_loop);
    pipe_set_callback_context(pipe, cli);
    pipe_set_data_arrived_callback(pipe, cli_intercom_on_pipe_data, VeskEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(pipe, cli_intercom_on_pipe_space, VeskEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, cli_intercom_on_pipe_broken, VeskEventLoopEventFlagEdge);
    cli->tx_shutdown.store(false);
    cli->tx_flush_on_shutdown.store(false);
    cli->tx_failed.store(false);
    cli->tx_thread =
        vesk_thread_alloc_ex("CliIntercomTx", TX_THREAD_STACK_SIZE, cli_intercom_tx_thread, cli);
    vesk_thread_start(cli->tx_thread);
    cli_intercom_drain(cli);
    vesk_semaphore_release(cli->tx_data_available);
}

void cli_intercom_handle_disconnect(CliIntercom* cli) {
    if (cli->tx_thread != nullptr) {
        cli->tx_shutdown.store(true);
        vesk_semaphore_release(cli->tx_data_available);
        vesk_thread_join(cli->tx_thread);
        vesk_thread_free(cli->tx_thread);
        cli->tx_thread = nullptr;
    }
    // A wake-up left from the old worker would only cost the next one an idle turn.
    vesk_semaphore_acquire(cli->tx_data_available, 0);
    if (cli->own_pipe != nullptr) {
        pipe_detach_from_event_loop(cli->own_pipe);
        pipe_free(cli->own_pipe);
        cli->own_pipe = nullptr;
    }
    // Received bytes left over are dropped when the next Spawn is served (its mark says how many).
    if (cli->cli_shell != nullptr) {
        cli_shell_join(cli->cli_shell);
        cli_shell_free(cli->cli_shell);
        cli->cli_shell = nullptr;
    }
}

void cli_intercom_serve_spawn(CliIntercom* cli, const RxRequest& request) {
    vesk_log_print_format(VeskLogLevelDebug, TAG, "ProtocolSpawn");
    cli->served_spawns = request.spawns;
    cli_intercom_discard_until(cli, request.mark);
    const PipeSideBundle pipe = pipe_alloc(PIPE_CAPACITY, PIPE_TRIGGER_LEVEL);
    cli_intercom_attach_own_pipe(cli, pipe.alices_side);
    cli->cli_shell =
        cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, cli->registry, nullptr);
    cli_shell_free_pipe_on_exit(cli->cli_shell);
    cli_shell_set_prompt(cli->cli_shell, CLI_INTERCOM_PROMPT);
    cli_shell_start(cli->cli_shell);
}

// Brings the session in line with what the other side asked for last. A Spawn while connected
// ends the present session first (the other side gets its Disconnect), then gets a fresh shell.
void cli_intercom_update(CliIntercom* cli) {
    const RxRequest request = rx_request_load(cli);
    if (cli->cli_shell != nullptr) {
        if (cli->link_lost.load()) {
            cli_intercom_handle_disconnect(cli);
        } else if (cli->tx_failed.load()) {
            cli->rx_closed_spawns.store(cli->served_spawns);
            cli_intercom_handle_disconnect(cli);
        } else if (!request.open) {
            vesk_log_print_format(VeskLogLevelDebug, TAG, "ProtocolDisconnect");
            cli_intercom_handle_disconnect(cli);
        } else if (request.spawns != cli->served_spawns) {
            vesk_log_print_format(VeskLogLevelDebug, TAG, "Spawn while connected, restarting");
            cli_intercom_handle_disconnect(cli);
        } else {
            return;
        }
    }
    if (cli->link_lost.load()) {
        return;
    }
    if (request.open && request.spawns != cli->served_spawns) {
        cli_intercom_serve_spawn(cli, request);
    } else {
        cli->served_spawns = request.spawns;
    }
}

void cli_intercom_on_custom_event(uint32_t events, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    if (events & CLI_INTERCOM_EVENT_UPDATE) {
        cli_intercom_update(cli);
    }
    if (events & CLI_INTERCOM_EVENT_STOP) {
        vesk_event_loop_stop(cli->event_loop);
    }
}

void cli_intercom_on_rx_stream(void*, void* context) {
    cli_intercom_drain(static_cast<CliIntercom*>(context));
}

// On the link's receive thread: copy or note, never wait for the service.
void cli_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    cli_intercom_receive(static_cast<CliIntercom*>(context), data, size);
}

CliIntercom* cli_intercom_alloc() {
    auto* registry = static_cast<CliRegistry*>(vesk_record_open(RECORD_CLI));
    auto* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    // Everything the receive callback touches exists before the channel opens: the other side
    // may send its Spawn the moment it sees our ChannelReady.
    CliIntercom* cli = cli_intercom_alloc_ex(registry, cli_intercom_link_transmit, nullptr);
    cli->transmit_context = cli;
    vesk_state_subscribe(intercom_get_state(intercom), cli_intercom_state_callback, cli);
    cli->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdCli, cli_intercom_rx_callback, cli);
    vesk_record_create(RECORD_CLI_INTERCOM, cli);
    return cli;
}

}  // namespace

CliIntercom* cli_intercom_alloc_ex(CliRegistry* registry, CliIntercomTransmit transmit,
                                   void* context) {
    vesk_check(registry);
    vesk_check(transmit);
    auto* cli = new CliIntercom{};
    cli->registry = registry;
    cli->transmit = transmit;
    cli->transmit_context = context;
    cli->event_loop = vesk_event_loop_alloc();
    vesk_event_loop_set_custom_event_callback(cli->event_loop, cli_intercom_on_custom_event, cli);
    cli->intercom_rx_stream = vesk_stream_buffer_alloc(RX_STREAM_SIZE, 1);
    vesk_event_loop_subscribe_stream_buffer(cli->event_loop, cli->intercom_rx_stream,
                                            VeskEventLoopEventIn | VeskEventLoopEventFlagEdge,
                                            cli_intercom_on_rx_stream, cli);
    cli->tx_data_available = vesk_semaphore_alloc(1, 0);
    return cli;
}

void cli_intercom_receive(CliIntercom* cli, const uint8_t* data, size_t size) {
    vesk_check(cli);
    if (size == 0) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Empty frame dropped");
        return;
    }
    const auto type = static_cast<CliIntercomMessageType>(data[0] >> CLI_INTERCOM_TYPE_SHIFT);
    const size_t length = data[0] & CLI_INTERCOM_LENGTH_MASK;
    if (size != 1 + length) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Frame of %u bytes for length %u dropped",
                              static_cast<unsigned>(size), static_cast<unsigned>(length));
        return;
    }
    switch (type) {
        case CliIntercomMessageTypeSpawn:
        case CliIntercomMessageTypeDisconnect: {
            if (length != 0) {
                vesk_log_print_format(VeskLogLevelWarn, TAG, "Payload on type %u dropped",
                                      static_cast<unsigned>(type));
                return;
            }
            RxRequest request = rx_request_load(cli);
            if (type == CliIntercomMessageTypeSpawn) {
                request = {request.spawns + 1, true, cli->rx_pushed.load()};
            } else {
                request.open = false;
            }
            cli->rx_request.store(rx_request_pack(request));
            cli_intercom_raise(cli, CLI_INTERCOM_EVENT_UPDATE);
            return;
        }
        case CliIntercomMessageTypeData:
            if (length == 0) {
                vesk_log_print_format(VeskLogLevelWarn, TAG, "Empty Data dropped");
                return;
            }
            cli_intercom_push_data(cli, data + 1, length);
            return;
        default:
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Unknown message type %u dropped",
                                  static_cast<unsigned>(type));
            return;
    }
}

void cli_intercom_run(CliIntercom* cli) {
    vesk_check(cli);
    vesk_event_loop_run(cli->event_loop);
}

void cli_intercom_stop(CliIntercom* cli) {
    vesk_check(cli);
    cli_intercom_raise(cli, CLI_INTERCOM_EVENT_STOP);
}

void cli_intercom_free(CliIntercom* cli) {
    vesk_check(cli);
    vesk_check(cli->intercom_ch == nullptr);  // the link's services are never freed
    cli_intercom_handle_disconnect(cli);
    vesk_event_loop_unsubscribe(cli->event_loop, cli->intercom_rx_stream);
    vesk_event_loop_free(cli->event_loop);
    vesk_stream_buffer_free(cli->intercom_rx_stream);
    vesk_semaphore_free(cli->tx_data_available);
    delete cli;
}

int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* cli = cli_intercom_alloc();
    for (;;) {
        cli_intercom_run(cli);
    }
}
