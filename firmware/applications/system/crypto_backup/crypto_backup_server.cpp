/*
 * Turns packets from the intercom channel into common-flash calls on a short-lived command thread.
 * The receive callback queues a copy of each packet and starts a thread if the semaphore is free;
 * the thread drains the queue through crypto_backup_server_handle and exits once nothing is left.
 * The stop callback then frees the thread, releases the semaphore and looks at the queue once
 * more. The semaphore keeps it to one command thread at a time, which lets requests share a single
 * buffer. Replies leave through the send function given to the handler, so the command logic does
 * not depend on the link.
 */
#include <stdlib.h>
#include <string.h>

#include "applications/services/intercom/intercom.h"
#include "applications/system/crypto_backup/crypto_backup.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "sl_si91x_driver.h"

#define TAG "CryptoBackupServer"

namespace {

// The network processor is up once the Wi-Fi service has published its record.
constexpr char RECORD_NWP_READY[] = "wifi";

// 20480 bytes, or 40 packets of 512. It has to stay a multiple of the packet size, or the last
// read would run past the end, and below 0x10000, because the wipe passes it as a 16-bit length.
constexpr uint32_t KEY_AREA_SIZE = 0x5000;
// Applied after the acknowledgement and after each data packet, so a full read spends about 41 *
// 10 = 410 ms in pauses alone.
constexpr uint32_t PACKET_PAUSE_MS = 10;
constexpr uint32_t THREAD_STACK = 2048;
// Requests that arrive while a command runs wait here; the receive thread never blocks.
constexpr uint32_t REQUEST_QUEUE_SIZE = 4;

struct CryptoBackupRequest {
    uint32_t size;  // bytes of packet that were received
    uint8_t packet[sizeof(CryptoBackupEvent)];
};

struct CryptoBackupServer {
    IntercomChannel* intercom_ch;     // channel 6
    VeskSemaphore* access_semaphore;  // taken while a command thread exists
    VeskMessageQueue* request_queue;  // CryptoBackupRequest copies, from the receive thread
    CryptoBackupRequest buffer;       // the request being handled (command thread)
};

// The only instance; the thread's stop callback reaches it by name because it ignores its context.
CryptoBackupServer server;

// Reads byte by byte, so the pointer needs no alignment: 00 02 00 00 gives 0x200 = 512. The top
// byte is widened before the shift, since a set high bit would not fit in a signed int.
uint32_t get_u32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The packet starts zeroed, so address, data_size and data are 0 in every status reply. Only the
// read command needs the result, to decide whether to start streaming; elsewhere the reply is the
// last step.
bool reply(CryptoBackupCmd cmd, CryptoBackupSend send, void* context) {
    CryptoBackupEvent packet = {};
    packet.cmd = cmd;
    return send(&packet, context);
}

// Acknowledges first, then streams the area in ascending order. The packets carry no address, so
// the receiver has to derive the position from the count: the third one starts at 0x400. No
// closing packet follows a complete read; the stream is over after 40 packets.
void handle_read(CryptoBackupSend send, void* context) {
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Get command received");
    if (!reply(CryptoBackupCmdAsk, send, context)) {
        return;
    }
    vesk_delay_ms(PACKET_PAUSE_MS);
    // One heap packet is reused for the whole stream, which keeps its 524 bytes off the thread's
    // stack. Its address field stays 0 from calloc.
    auto* packet = static_cast<CryptoBackupEvent*>(calloc(1, sizeof(CryptoBackupEvent)));
    uint32_t packets = 0;
    for (uint32_t address = 0; address < KEY_AREA_SIZE; address += CRYPTO_BACKUP_DATA_SIZE) {
        const sl_status_t status =
            sl_si91x_command_to_read_common_flash(address, CRYPTO_BACKUP_DATA_SIZE, packet->data);
        if (status != SL_STATUS_OK) {
            vesk_log_print_format(VeskLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx",
                                  static_cast<unsigned long>(status));
            // The other side learns that the stream ended early instead of timing out.
            reply(CryptoBackupCmdNack, send, context);
            break;
        }
        packet->cmd = CryptoBackupCmdRead;
        packet->data_size = CRYPTO_BACKUP_DATA_SIZE;
        if (!send(packet, context)) {
            break;
        }
        packets++;
        vesk_log_print_format(VeskLogLevelTrace, TAG, "Transmitted %d packets, %ld  bytes",
                              static_cast<int>(packets),
                              static_cast<long>(packets * CRYPTO_BACKUP_DATA_SIZE));
        vesk_delay_ms(PACKET_PAUSE_MS);
    }
    free(packet);
}

// Requires size to be at least the 12-byte header, which crypto_backup_server_handle checks;
// otherwise the subtraction in the range check would wrap around.
void handle_write(const uint8_t* request, size_t size, CryptoBackupSend send, void* context) {
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Set command received");
    const uint32_t address = get_u32(request + 4);
    const uint32_t data_size = get_u32(request + 8) & 0xFFFF;
    // Only the key area, and only bytes that were received.
    if (data_size > CRYPTO_BACKUP_DATA_SIZE || data_size > size - CRYPTO_BACKUP_HEADER_SIZE ||
        address >= KEY_AREA_SIZE || data_size > KEY_AREA_SIZE - address) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Refused write of %lu bytes at 0x%08lx",
                              static_cast<unsigned long>(data_size),
                              static_cast<unsigned long>(address));
        reply(CryptoBackupCmdNack, send, context);
        return;
    }
    const sl_status_t status = sl_si91x_command_to_write_common_flash(
        address, request + CRYPTO_BACKUP_HEADER_SIZE, static_cast<uint16_t>(data_size), 0);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        reply(CryptoBackupCmdNack, send, context);
        return;
    }
    reply(CryptoBackupCmdAsk, send, context);
}

void handle_wipe(CryptoBackupSend send, void* context) {
    vesk_log_print_format(VeskLogLevelDebug, TAG, "User Data Wipe command received");
    // The final argument 1 selects erasing, so there is no data to pass; handle_write passes 0
    // there. One call covers the whole area.
    const sl_status_t status =
        sl_si91x_command_to_write_common_flash(0, nullptr, static_cast<uint16_t>(KEY_AREA_SIZE), 1);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to wipe NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        reply(CryptoBackupCmdNack, send, context);
        return;
    }
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Wiped NWP flash");
    reply(CryptoBackupCmdAsk, send, context);
}

// A packet the link does not take whole means the link has failed for good: the command ends
// there rather than stopping the whole system.
bool crypto_backup_server_tx(const CryptoBackupEvent* packet, void* context) {
    auto* backup = static_cast<CryptoBackupServer*>(context);
    if (intercom_tx(backup->intercom_ch, packet, sizeof *packet, VeskWaitForever) !=
        sizeof *packet) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to send data");
        return false;
    }
    return true;
}

int32_t crypto_backup_server_thread_callback(void* context) {
    auto* backup = static_cast<CryptoBackupServer*>(context);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Start");
    // Waits here until the network processor is up, before the first flash command. Requests that
    // arrive meanwhile stay in the queue.
    vesk_record_open(RECORD_NWP_READY);
    // A zero timeout ends the thread as soon as the queue is empty. Requests are served in order
    // of arrival, and the next one is fetched only after the previous one has been fully answered.
    while (vesk_message_queue_get(backup->request_queue, &backup->buffer, 0) == VeskStatusOk) {
        crypto_backup_server_handle(backup->buffer.packet, backup->buffer.size,
                                    crypto_backup_server_tx, backup);
    }
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Stopping thread");
    vesk_record_close(RECORD_NWP_READY);
    return 0;
}

void crypto_backup_server_startup(CryptoBackupServer* backup);

// Reported by the reaper once the thread is gone. A request queued after the thread's last look
// at the queue gets a thread of its own here.
void crypto_backup_server_thread_state_callback(VeskThread* thread, VeskThreadState state,
                                                void* context) {
    (void)context;
    if (state != VeskThreadStateStopped) {
        return;
    }
    CryptoBackupServer* backup = &server;
    vesk_thread_free(thread);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Stop");
    // Must come before the look at the queue. In the opposite order, a request arriving between
    // the two steps would find the semaphore taken and then sit in the queue until another packet
    // came.
    vesk_check(vesk_semaphore_release(backup->access_semaphore) == VeskStatusOk);
    // The receive thread may be trying to take the semaphore at the same moment; the zero-wait
    // acquire lets just one of them start the thread.
    if (vesk_message_queue_get_count(backup->request_queue) != 0 &&
        vesk_semaphore_acquire(backup->access_semaphore, 0) == VeskStatusOk) {
        crypto_backup_server_startup(backup);
    }
}

// With the semaphore taken: one thread for the queued requests.
void crypto_backup_server_startup(CryptoBackupServer* backup) {
    VeskThread* thread = vesk_thread_alloc_ex("CryptoBackup", THREAD_STACK,
                                              crypto_backup_server_thread_callback, backup);
    // Set before the start, so that even a thread that finishes at once is freed and gives the
    // semaphore back.
    vesk_thread_set_state_callback(thread, crypto_backup_server_thread_state_callback);
    vesk_log_print_format(VeskLogLevelTrace, TAG, "Starting thread");
    vesk_thread_start(thread);
}

// Link receive thread: copies the request and never waits.
void crypto_backup_server_rx_callback(const uint8_t* data, size_t data_size, void* context) {
    auto* backup = static_cast<CryptoBackupServer*>(context);
    CryptoBackupRequest request = {};
    // A longer packet is cut to 524 bytes, and a shorter one keeps its real size so that the
    // handler can reject missing header or data bytes.
    request.size = static_cast<uint32_t>(data_size < sizeof request.packet ? data_size
                                                                           : sizeof request.packet);
    memcpy(request.packet, data, request.size);
    // Queued before the semaphore is tried: if a thread already exists, it or its stop callback
    // will find the request. When four requests are already waiting, the new one is dropped and
    // the sender gets no reply.
    if (vesk_message_queue_put(backup->request_queue, &request, 0) != VeskStatusOk) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Dropped a request: still busy");
        return;
    }
    if (vesk_semaphore_acquire(backup->access_semaphore, 0) == VeskStatusOk) {
        crypto_backup_server_startup(backup);
    }
}

}  // namespace

void crypto_backup_server_handle(const uint8_t* request, size_t size, CryptoBackupSend send,
                                 void* context) {
    vesk_check(request != nullptr && send != nullptr);
    // Nothing is read from the request before this check, as even the command field might be
    // incomplete.
    if (size < CRYPTO_BACKUP_HEADER_SIZE) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Short request of %u bytes",
                              static_cast<unsigned>(size));
        reply(CryptoBackupCmdError, send, context);
        return;
    }
    const uint32_t cmd = get_u32(request);
    vesk_log_print_format(VeskLogLevelDebug, TAG, "Cmd: %d", static_cast<int>(cmd));
    switch (cmd) {
        case CryptoBackupCmdRead:
            handle_read(send, context);
            break;
        case CryptoBackupCmdWrite:
            handle_write(request, size, send, context);
            break;
        // Init and deinit are only acknowledged; neither changes the state of the network
        // processor here.
        case CryptoBackupCmdNwpInit:
            vesk_log_print_format(VeskLogLevelDebug, TAG, "NWP Init command received");
            reply(CryptoBackupCmdAsk, send, context);
            break;
        case CryptoBackupCmdNwpDeinit:
            vesk_log_print_format(VeskLogLevelDebug, TAG, "NWP Deinit command received");
            reply(CryptoBackupCmdAsk, send, context);
            break;
        case CryptoBackupCmdUserDataWipe:
            handle_wipe(send, context);
            break;
        // Also reached by the reply codes Ask, Nack, Max and Error when they arrive as requests.
        default:
            vesk_log_print_format(VeskLogLevelError, TAG, "Unknown command: %d",
                                  static_cast<int>(cmd));
            reply(CryptoBackupCmdError, send, context);
            break;
    }
}

void crypto_backup_server_init(void) {
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Server Init");
    // The semaphore and the queue must exist before the channel is opened, because the receive
    // callback uses both as soon as a packet arrives.
    server.access_semaphore = vesk_semaphore_alloc(1, 1);
    server.request_queue =
        vesk_message_queue_alloc(REQUEST_QUEUE_SIZE, sizeof(CryptoBackupRequest));
    Intercom* intercom = static_cast<Intercom*>(vesk_record_open(RECORD_INTERCOM));
    server.intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup,
                                               crypto_backup_server_rx_callback, &server);
}
