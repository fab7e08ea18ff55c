#include "applications/services/cli_intercom/cli_intercom.h"

#include <atomic>

#include "applications/services/cli_commands_common/cli_commands_common.h"
#include "applications/services/intercom/intercom.h"
#include "cli/cli_registry.h"
#include "cli/containers/pipe.h"
#include "cli/shell/cli_shell.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/state.h"
#include "core/stream_buffer.h"
#include "core/thread.h"

namespace {

constexpr const char* TAG = "CliIntercom";
constexpr const char* CLI_INTERCOM_PROMPT = "917";

constexpr uint32_t MSG_QUEUE_COUNT = 4;
constexpr size_t RX_STREAM_SIZE = 4096;
constexpr size_t PIPE_CAPACITY = 1024;
constexpr size_t PIPE_TRIGGER_LEVEL = 1;
// Keystrokes are moved into the shell in blocks of at most this many bytes.
constexpr size_t RX_BLOCK_MAX = 126;
constexpr uint32_t TX_THREAD_STACK_SIZE = 1024;
constexpr VeskWait TX_POLL_PERIOD = 100;
constexpr uint32_t TX_DATA_TIMEOUT_MS = 2000;
constexpr uint32_t TX_DISCONNECT_TIMEOUT_MS = 100;
// A receive blocked by a slow shell looks this often whether the session has ended.
constexpr VeskWait RX_PUSH_POLL_PERIOD = 100;

constexpr uint8_t cli_intercom_status(CliIntercomMessageType type, size_t length) {
    return static_cast<uint8_t>((type << CLI_INTERCOM_TYPE_SHIFT) | length);
}

typedef enum : uint8_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
    // Spawn: count of received bytes before it; they belong to earlier sessions.
    uint32_t rx_mark;
} CliIntercomInternalEvent;

}  // namespace

struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;                 // record "cli"
    VeskMessageQueue* msg_queue;           // CliIntercomInternalEvent
    VeskStreamBuffer* intercom_rx_stream;  // terminal bytes from the other side
    VeskEventLoop* event_loop;
    CliShell* cli_shell;    // or none
    PipeSide* own_pipe;     // Alice; the shell has Bob. Or none
    VeskThread* tx_thread;  // "CliIntercomTx", or none
    VeskSemaphore* tx_data_available;
    std::atomic<bool> tx_shutdown;
    // The shell ended by itself: its last output still goes out before the Disconnect.
    std::atomic<bool> tx_flush_on_shutdown;

    // Receive side. rx_session_open belongs to the link's receive thread: between a Spawn and a
    // Disconnect of the other side. rx_close_request is this side ending the session; Data is
    // dropped until the next Spawn, so a late sender cannot fill the stream nobody drains.
    bool rx_session_open;
    std::atomic<bool> rx_close_request;
    std::atomic<uint32_t> rx_pushed;  // bytes put into intercom_rx_stream, wrapping
    uint32_t rx_taken;                // bytes taken out of it (service thread), wrapping
};

namespace {

void cli_intercom_post(CliIntercom* cli, CliIntercomInternalEventType type) {
    const CliIntercomInternalEvent event = {type, cli->rx_pushed.load()};
    if (vesk_message_queue_put(cli->msg_queue, &event, 0) != VeskStatusOk) {
        // Only a flood of Spawn and Disconnect frames gets here.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Event queue full, dropped event %u",
                              static_cast<unsigned>(type));
    }
}

void cli_intercom_push_data(CliIntercom* cli, const uint8_t* data, size_t length) {
    if (!cli->rx_session_open || cli->rx_close_request.load()) {
        cli->rx_session_open = false;
        vesk_log_print_format(VeskLogLevelDebug, TAG, "Data outside a session dropped");
        return;
    }
    size_t pushed = 0;
    while (pushed < length) {
        const size_t now = vesk_stream_buffer_send(cli->intercom_rx_stream, data + pushed,
                                                   length - pushed, RX_PUSH_POLL_PERIOD);
        pushed += now;
        cli->rx_pushed.fetch_add(static_cast<uint32_t>(now));
        if (now == 0 && cli->rx_close_request.load()) {
            cli->rx_session_open = false;
            return;
        }
    }
}

// On the link's receive thread: copy or post, never wait for the service.
void cli_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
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
        case CliIntercomMessageTypeDisconnect:
            if (length != 0) {
                vesk_log_print_format(VeskLogLevelWarn, TAG, "Payload on type %u dropped",
                                      static_cast<unsigned>(type));
                return;
            }
            if (type == CliIntercomMessageTypeSpawn) {
                cli->rx_close_request.store(false);
                cli->rx_session_open = true;
                cli_intercom_post(cli, CliIntercomInternalEventTypeProtocolSpawn);
            } else {
                cli->rx_session_open = false;
                cli_intercom_post(cli, CliIntercomInternalEventTypeProtocolDisconnect);
            }
            return;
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

void cli_intercom_state_callback(const void* item, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    const uint8_t status = *static_cast<const uint8_t*>(item);
    if (status != IntercomStatusOk && status != IntercomStatusUnknown) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Intercom lost sync, signaling death");
        cli_intercom_post(cli, CliIntercomInternalEventTypeIntercomDesync);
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
        size_t n = vesk_stream_buffer_bytes_available(cli->intercom_rx_stream);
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
    return intercom_tx(cli->intercom_ch, message, size, timeout_ms) == size;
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
        vesk_semaphore_acquire(cli->tx_data_available, TX_POLL_PERIOD);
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
                cli->rx_close_request.store(true);
                cli_intercom_post(cli, CliIntercomInternalEventTypeProtocolDisconnect);
                return 0;
            }
        }
    }
}

void cli_intercom_handle_disconnect(CliIntercom* cli);

void cli_intercom_on_pipe_data(PipeSide*, void* context) {
    vesk_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}

void cli_intercom_on_pipe_space(PipeSide*, void* context) {
    cli_intercom_drain(static_cast<CliIntercom*>(context));
}

// The shell has ended by itself ("exit", Ctrl+D).
void cli_intercom_on_pipe_broken(PipeSide*, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    cli->rx_close_request.store(true);
    cli->tx_flush_on_shutdown.store(true);
    cli_intercom_handle_disconnect(cli);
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
    // Received bytes left over are dropped when the next Spawn comes (its mark says how many).
    if (cli->cli_shell != nullptr) {
        cli_shell_join(cli->cli_shell);
        cli_shell_free(cli->cli_shell);
        cli->cli_shell = nullptr;
    }
}

void cli_intercom_handle_spawn(CliIntercom* cli, uint32_t rx_mark) {
    vesk_log_print_format(VeskLogLevelDebug, TAG, "ProtocolSpawn");
    if (cli->cli_shell != nullptr || cli->own_pipe != nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Spawn while connected ignored");
        return;
    }
    cli_intercom_discard_until(cli, rx_mark);
    const PipeSideBundle pipe = pipe_alloc(PIPE_CAPACITY, PIPE_TRIGGER_LEVEL);
    cli_intercom_attach_own_pipe(cli, pipe.alices_side);
    cli->cli_shell =
        cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, cli->registry, nullptr);
    cli_shell_free_pipe_on_exit(cli->cli_shell);
    cli_shell_set_prompt(cli->cli_shell, CLI_INTERCOM_PROMPT);
    cli_shell_start(cli->cli_shell);
}

// Level-triggered: one event per call.
void cli_intercom_on_event(void* object, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event = {};
    if (vesk_message_queue_get(static_cast<VeskMessageQueue*>(object), &event, 0) != VeskStatusOk) {
        return;
    }
    switch (event.type) {
        case CliIntercomInternalEventTypeProtocolSpawn:
            cli_intercom_handle_spawn(cli, event.rx_mark);
            break;
        case CliIntercomInternalEventTypeProtocolDisconnect:
            vesk_log_print_format(VeskLogLevelDebug, TAG, "ProtocolDisconnect");
            cli_intercom_handle_disconnect(cli);
            break;
        case CliIntercomInternalEventTypeIntercomDesync:
            cli_intercom_handle_disconnect(cli);
            break;
        default:
            vesk_crash(nullptr);
    }
}

void cli_intercom_on_rx_stream(void*, void* context) {
    cli_intercom_drain(static_cast<CliIntercom*>(context));
}

CliIntercom* cli_intercom_alloc() {
    auto* cli = new CliIntercom{};
    cli->registry = static_cast<CliRegistry*>(vesk_record_open(RECORD_CLI));
    auto* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));

    // Everything the receive callback touches exists before the channel opens: the other side
    // may send its Spawn the moment it sees our ChannelReady.
    cli->event_loop = vesk_event_loop_alloc();
    cli->msg_queue = vesk_message_queue_alloc(MSG_QUEUE_COUNT, sizeof(CliIntercomInternalEvent));
    vesk_event_loop_subscribe_message_queue(cli->event_loop, cli->msg_queue, VeskEventLoopEventIn,
                                            cli_intercom_on_event, cli);
    cli->intercom_rx_stream = vesk_stream_buffer_alloc(RX_STREAM_SIZE, 1);
    vesk_event_loop_subscribe_stream_buffer(cli->event_loop, cli->intercom_rx_stream,
                                            VeskEventLoopEventIn | VeskEventLoopEventFlagEdge,
                                            cli_intercom_on_rx_stream, cli);
    cli->tx_data_available = vesk_semaphore_alloc(1, 0);
    vesk_state_subscribe(intercom_get_state(intercom), cli_intercom_state_callback, cli);
    cli->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdCli, cli_intercom_rx_callback, cli);
    vesk_record_create(RECORD_CLI_INTERCOM, cli);
    return cli;
}

}  // namespace

int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* cli = cli_intercom_alloc();
    for (;;) {
        vesk_event_loop_run(cli->event_loop);
    }
}
