// The link service: synchronisation on the service's event loop, then one frame in flight per
// direction, each moved by DMA. Every link error is terminal.

#include "applications/services/intercom/intercom.h"

#include "applications/services/intercom/intercom_i.h"
#include "boot/version.h"
#include "core/check.h"
#include "core/critical.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "vesk_hal/serial.h"
#include "vesk_hal/serial_control.h"

namespace {

constexpr char TAG[] = "Intercom";
constexpr char TAG_SYNC[] = "IntercomSync";

constexpr uint32_t LINK_BAUD_RATE = 11250000;
// Synchronisation as a whole, presence and handshake together.
constexpr uint32_t SYNC_BUDGET_MS = 2000;
// Consecutive 1 ms samples of an asserted CTS beyond which the other side counts as present.
constexpr int32_t PRESENCE_THRESHOLD = 9;
constexpr uint32_t TX_STALL_TIMEOUT_MS = 1000;
constexpr uint32_t RX_THREAD_STACK_SIZE = 2048;

[[noreturn]] void intercom_suspend_forever() {
    for (;;) {
        vesk_thread_suspend(vesk_thread_get_current_id());
    }
}

IntercomStatus intercom_get_status(Intercom* intercom) {
    uint8_t status = 0;
    vesk_state_get(intercom->state, &status);
    return static_cast<IntercomStatus>(status);
}

void intercom_set_status(Intercom* intercom, IntercomStatus status) {
    const bool is_error = status != IntercomStatusOk && status != IntercomStatusUnknown;
    if (is_error) {
        // The first error wins: a stall timer firing while a corrupt frame is being reported must
        // not overwrite the cause, nor report a second one. From the error on no frame moves in
        // either direction (a stalled transmit must not complete when credit returns, an armed
        // receive must not take one more frame): flag and cancel are one step against the DMA
        // starts, which test the flag under the same lock.
        const __VeskCriticalInfo info = __vesk_critical_enter();
        const bool already_failed = intercom->failed.exchange(true);
        if (!already_failed) {
            vesk_hal_serial_dma_cancel(intercom->serial, VeskHalSerialDirectionTxRx);
            // What the transmit DMA had already moved into the FIFO stays there too.
            vesk_hal_serial_clear(intercom->serial, VeskHalSerialDirectionTx);
        }
        __vesk_critical_exit(info);
        if (already_failed) {
            return;
        }
        intercom_release_senders(intercom);
    }
    uint8_t* item = static_cast<uint8_t*>(vesk_state_acquire(intercom->state));
    *item = status;
    vesk_state_release(intercom->state);
}

// Starts a DMA unless the link has failed; false if it has.
bool intercom_start_dma(Intercom* intercom, bool receive) {
    const __VeskCriticalInfo info = __vesk_critical_enter();
    const bool failed = intercom->failed.load();
    if (!failed && receive) {
        vesk_hal_serial_dma_rx_start(
            intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame), INTERCOM_FRAME_SIZE);
    } else if (!failed) {
        vesk_hal_serial_dma_tx(intercom->serial,
                               reinterpret_cast<const uint8_t*>(&intercom->tx_frame),
                               INTERCOM_FRAME_SIZE);
    }
    __vesk_critical_exit(info);
    return !failed;
}

// Ticks left of the synchronisation budget that began at start.
uint32_t intercom_sync_time_left(uint32_t start) {
    const uint32_t elapsed = vesk_get_tick() - start;
    return elapsed >= SYNC_BUDGET_MS ? 0 : SYNC_BUDGET_MS - elapsed;
}

bool intercom_sync_wait_for_other_side(Intercom* intercom, uint32_t start) {
    int32_t confidence = 0;
    while (intercom_sync_time_left(start) > 0) {
        // CTS low is the other side's RTS asserted.
        const bool cts_high = vesk_hal_serial_get_pin_state(intercom->serial, VeskHalSerialPinCts);
        confidence += cts_high ? -1 : 1;
        if (confidence > PRESENCE_THRESHOLD) {
            return true;
        }
        if (confidence < 0) {
            confidence = 0;
        }
        vesk_delay_ms(1);
    }
    vesk_log_print_format(VeskLogLevelError, TAG_SYNC, "No presence signal from the other side");
    return false;
}

bool intercom_sync_exchange_char(Intercom* intercom, uint32_t start, uint8_t expected) {
    if (vesk_hal_serial_tx(intercom->serial, &expected, 1, intercom_sync_time_left(start)) != 1) {
        return false;
    }
    if (!vesk_hal_serial_tx_wait_complete(intercom->serial, intercom_sync_time_left(start))) {
        return false;
    }
    while (intercom_sync_time_left(start) > 0) {
        if (!vesk_hal_serial_rx_available(intercom->serial)) {
            vesk_delay_tick(0);
            continue;
        }
        // Bytes other than the expected one are dropped.
        if (vesk_hal_serial_rx(intercom->serial) == expected) {
            return true;
        }
    }
    return false;
}

bool intercom_sync_do_handshake(Intercom* intercom, uint32_t start) {
    // Both sides send the same characters in the same order, so they advance in lock-step.
    for (const char* c = intercom_get_version_string(); *c != '\0'; c++) {
        if (!intercom_sync_exchange_char(intercom, start, static_cast<uint8_t>(*c))) {
            vesk_log_print_format(VeskLogLevelError, TAG_SYNC,
                                  "Handshake failure, possible version mismatch");
            return false;
        }
    }
    return true;
}

void intercom_sync_serial(Intercom* intercom) {
    const uint32_t start = vesk_get_tick();
    const bool synced = intercom_sync_wait_for_other_side(intercom, start) &&
                        intercom_sync_do_handshake(intercom, start);
    intercom_set_status(intercom, synced ? IntercomStatusOk : IntercomStatusErrorSync);
}

[[noreturn]] void intercom_unrecoverable_error() {
    vesk_log_print_format(VeskLogLevelError, TAG,
                          "Unrecoverable error encountered. Suspending service...");
    intercom_suspend_forever();
}

void intercom_serial_tx_callback(VeskHalSerialHandle* handle, VeskHalSerialTxEvent event,
                                 void* context) {
    (void)handle;
    if ((event & VeskHalSerialTxEventComplete) != 0) {
        vesk_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop,
                                         IntercomCustomEventFrameSent);
    }
}

void intercom_serial_rx_callback(VeskHalSerialHandle* handle, VeskHalSerialRxEvent event,
                                 void* context) {
    (void)handle;
    if ((event & VeskHalSerialRxEventData) != 0) {
        vesk_thread_flags_set(static_cast<VeskThreadId>(context),
                              IntercomRxThreadFlagFrameReceived);
    }
}

void intercom_rx_state_callback(const void* item, void* context) {
    if (*static_cast<const uint8_t*>(item) != IntercomStatusOk) {
        vesk_thread_flags_set(static_cast<VeskThreadId>(context),
                              IntercomRxThreadFlagErrorOccurred);
    }
}

int32_t intercom_rx_thread(void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    const VeskThreadId self = vesk_thread_get_current_id();
    vesk_state_subscribe(intercom->state, intercom_rx_state_callback, self);
    vesk_hal_serial_set_rx_callback(intercom->serial, intercom_serial_rx_callback, self);
    for (;;) {
        // The frame buffer is reused: callbacks have returned before the next receive starts.
        if (!intercom_start_dma(intercom, true)) {
            intercom_suspend_forever();
        }
        const uint32_t flags = vesk_thread_flags_wait(
            IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred, VeskFlagWaitAny,
            VeskWaitForever);
        vesk_check((flags & VeskFlagError) == 0);
        // A completion already on its way when the link failed is not handed on either.
        if ((flags & IntercomRxThreadFlagErrorOccurred) != 0 || intercom->failed.load()) {
            intercom_suspend_forever();
        }
        if (!intercom_rx_handle_frame(intercom, &intercom->rx_frame)) {
            // The dump comes before the status change, whose report follows on the service thread.
            intercom_dump_frame(&intercom->rx_frame);
            intercom_set_status(intercom, IntercomStatusErrorFraming);
            intercom_suspend_forever();
        }
    }
}

void intercom_begin_operation(Intercom* intercom) {
    vesk_hal_serial_set_tx_callback(intercom->serial, intercom_serial_tx_callback, intercom);
    vesk_hal_serial_dma_init(intercom->serial);
    intercom->rx_thread = vesk_thread_alloc_service("IntercomRxSrv", RX_THREAD_STACK_SIZE,
                                                    intercom_rx_thread, intercom);
    vesk_thread_start(intercom->rx_thread);
    intercom_start_heartbeat_thread(intercom);
    // The first release opens the link to senders.
    vesk_check(vesk_semaphore_release(intercom->tx_semaphore) == VeskStatusOk);
}

void intercom_handle_status(Intercom* intercom) {
    switch (intercom_get_status(intercom)) {
        case IntercomStatusUnknown:
            intercom_sync_serial(intercom);
            break;
        case IntercomStatusOk:
            intercom_begin_operation(intercom);
            break;
        case IntercomStatusErrorSync:
            vesk_log_print_format(VeskLogLevelError, TAG, "Failed to sync with the other side");
            intercom_unrecoverable_error();
        case IntercomStatusErrorFraming:
            vesk_log_print_format(VeskLogLevelError, TAG, "Corrupt frame received");
            intercom_unrecoverable_error();
        case IntercomStatusErrorTimeout:
            vesk_log_print_format(VeskLogLevelError, TAG, "Other side is not responding");
            intercom_unrecoverable_error();
        default:
            vesk_crash("Invalid IntercomStatus value");
    }
}

void intercom_custom_event_callback(uint32_t events, void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    if ((events & IntercomCustomEventStatusChanged) != 0) {
        intercom_handle_status(intercom);
    }
    if ((events & IntercomCustomEventFrameSent) != 0) {
        vesk_event_loop_timer_stop(intercom->tx_timer);
        // A failure on another thread may have released it already, to wake the senders.
        vesk_check(vesk_semaphore_release(intercom->tx_semaphore) == VeskStatusOk ||
                   intercom->failed.load());
    }
    if ((events & IntercomCustomEventDataAvailable) != 0) {
        vesk_event_loop_timer_start(intercom->tx_timer, vesk_ms_to_ticks(TX_STALL_TIMEOUT_MS));
        (void)intercom_start_dma(intercom, false);
    }
}

void intercom_state_callback(const void* item, void* context) {
    (void)item;
    vesk_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop,
                                     IntercomCustomEventStatusChanged);
}

void intercom_tx_timer_callback(void* context) {
    intercom_set_status(static_cast<Intercom*>(context), IntercomStatusErrorTimeout);
}

Intercom* intercom_alloc() {
    Intercom* intercom = new Intercom{};
    intercom->event_loop = vesk_event_loop_alloc();
    intercom->tx_semaphore = vesk_semaphore_alloc(1, 0);
    intercom->tx_timer = vesk_event_loop_timer_alloc(
        intercom->event_loop, intercom_tx_timer_callback, VeskEventLoopTimerTypeOnce, intercom);
    intercom->serial = vesk_hal_serial_control_acquire(VeskHalSerialIdUsart0);
    vesk_check(intercom->serial);
    intercom->state = vesk_state_alloc(sizeof(uint8_t));
    vesk_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event_callback,
                                              intercom);
    vesk_hal_serial_init(intercom->serial, LINK_BAUD_RATE);
    vesk_hal_serial_set_hw_flow_control(intercom->serial, VeskHalSerialHwFlowControlRtsCts);
    for (IntercomChannel& channel : intercom->channels) {
        intercom_channel_init(&channel, intercom);
    }
    intercom_set_status(intercom, IntercomStatusUnknown);
    // Delivers the current status at once, so synchronisation starts with the loop.
    vesk_state_subscribe(intercom->state, intercom_state_callback, intercom);
    vesk_record_create(RECORD_INTERCOM, intercom);
    return intercom;
}

}  // namespace

int32_t intercom_srv(void* context) {
    (void)context;
    Intercom* intercom = intercom_alloc();
    vesk_event_loop_run(intercom->event_loop);
    vesk_crash("Intercom event loop stopped");
}

VeskState* intercom_get_state(Intercom* intercom) {
    vesk_check(intercom);
    return intercom->state;
}

const char* intercom_get_version_string(void) {
    return version_get_githash(version_get());
}
