/*
 * Keeps the state of one link to a central and, after a start call, tunes it by sending commands
 * to the radio processor in a fixed rotation. Each pass of the step function sends what is still
 * missing, compares the achieved status bits with the expected ones and rearms a one-shot timer if
 * they differ. PHY and data length count as achieved only when their events reach the setters,
 * which just record a bit; the next timer pass notices it. The end callback runs once, on success
 * or when the passes run out. The peer's feature bits must be filled in before the start.
 */
#include "applications/services/ble/worker/device/ble_connection.h"

#include <string.h>

#include "core/check.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "rsi_ble_apis.h"

#define TAG "BleConnection"

// Zeroed on allocation, so status bits, peer features, timer and callback all start empty. The PHY
// and data length bits of current_status come from the radio's events, while dle_done is set by
// run_command as soon as the processor accepts the buffer setting.
struct BleConnectionContext {
    BleConnectionTimings timings;                // as the connection and its updates set them
    BleConnectionDataLength data_length_params;  // from the data length event
    uint8_t TxPhy;                               // BlePhy bits
    uint8_t RxPhy;
    BleDeviceBase peer;       // the central
    uint8_t current_status;   // BleConnectionUpdateStatus achieved
    uint8_t expected_status;  // BleConnectionUpdateStatus the peer allows
    // Moves on only when a command was skipped or accepted. A refused command stays here and is
    // sent again in the next step.
    BleConnectionCommand next_update_command;
    uint8_t update_param_retry_count;        // steps that did not finish the tuning
    bool update_started;                     // the tuning runs once per connection
    VeskEventLoopTimer* update_param_timer;  // one-shot, on the worker's loop; null until used
    BleDeviceUpdateDone done_cb;             // null once called
    void* done_ctx;
};

namespace {

// HCI PHY values.
constexpr uint8_t HCI_PHY_1M = 1;
constexpr uint8_t HCI_PHY_2M = 2;
constexpr uint8_t HCI_PHY_CODED = 3;
// LE Set PHY: both directions on 2M, no coding preference.
constexpr uint8_t PHY_REQUEST_2M = phy_le_2m;
constexpr uint16_t PHY_CODED_OPTIONS = 0;
// The largest LE packet and its time on the 1M PHY.
constexpr uint16_t DATA_LENGTH_OCTETS = 251;
constexpr uint16_t DATA_LENGTH_TIME_US = 17040;
// Notification buffers the processor keeps for the link.
constexpr uint8_t NOTIFY_BUFFER_MODE = 1;
constexpr uint8_t NOTIFY_BUFFER_COUNT = 10;
// Limits a step to one round. With all the work done every command returns true, so update_step
// would otherwise circle through them forever.
constexpr uint8_t COMMAND_COUNT = 3;

// Turns an HCI number into a BlePhy bit. The two must not be mixed: Coded is 3 in HCI but 1 << 2 =
// 4 here, and 3 read as bits would mean 1M and 2M together. An unknown value gives 0, no PHY at
// all.
uint8_t phy_bits(uint8_t hci_value) {
    switch (hci_value) {
        case HCI_PHY_1M:
            return phy_le_1m;
        case HCI_PHY_2M:
            return phy_le_2m;
        case HCI_PHY_CODED:
            return phy_le_coded;
        default:
            return 0;
    }
}

// The features are a little-endian bit array: feature number 11, for example, is bit 3 of byte 1.
// Until the features are copied into the peer record every bit is 0 and nothing counts as
// supported.
bool supports(const BleConnectionContext* context, BleDeviceFeatures feature) {
    return (context->peer.features[feature / 8] & (1u << (feature % 8))) != 0;
}

// Runs one command; true when it finished at once (skipped or done) so that the next one need
// not wait for the radio, false when it asked the central or failed and is kept for a retry.
bool run_command(BleConnectionContext* context) {
    const uint8_t* peer = context->peer.dev_addr;
    switch (context->next_update_command) {
        case BleConnectionCommandUpdatePhy: {
            bool finished = true;
            if (!supports(context, BleDeviceFeaturesLE2MPhy)) {
                vesk_log_print_format(VeskLogLevelWarn, TAG, "2MPhy not supported, skip");
            } else if ((context->current_status & phy_2m_update_done) != 0) {
                // The rotation returns here after the buffer command, so a PHY that has changed in
                // the meantime must not be requested again.
                vesk_log_print_format(VeskLogLevelInfo, TAG, "2MPhy already, skip");
            } else {
                const int32_t status =
                    rsi_ble_setphy(peer, PHY_REQUEST_2M, PHY_REQUEST_2M, PHY_CODED_OPTIONS);
                if (status != RSI_SUCCESS) {
                    // The signed status goes through uint32_t so that a negative code prints as
                    // its 32-bit pattern: -2 shows as fffffffe, also where long is 64 bits wide.
                    vesk_log_print_format(
                        VeskLogLevelWarn, TAG, "Failed to set phy, error code : 0x%08lx",
                        static_cast<unsigned long>(static_cast<uint32_t>(status)));
                    return false;
                }
                // Accepted only means that the request is on its way. The status bit waits for the
                // PHY event in ble_connection_set_phy, and returning false ends this step so that
                // the next command goes out after the timer.
                finished = false;
            }
            context->next_update_command = BleConnectionCommandUpdateDataLength;
            return finished;
        }
        case BleConnectionCommandUpdateDataLength: {
            bool finished = true;
            // A central without the extension gets no request and the rotation moves straight on;
            // ble_connection_start_update_parameters does not expect the bit from it either.
            if (supports(context, BleDeviceFeaturesLEDataPacketLengthExtension)) {
                if ((context->current_status & length_update_done) != 0) {
                    vesk_log_print_format(VeskLogLevelInfo, TAG, "Length already set, skip");
                } else {
                    const int32_t status =
                        rsi_ble_set_data_len(peer, DATA_LENGTH_OCTETS, DATA_LENGTH_TIME_US);
                    if (status != RSI_SUCCESS) {
                        vesk_log_print_format(
                            VeskLogLevelWarn, TAG,
                            "\n Set data length cmd failed with error code = %lx \n",
                            static_cast<unsigned long>(static_cast<uint32_t>(status)));
                        return false;
                    }
                    finished = false;
                }
            }
            context->next_update_command = BleConnectionCommandEnableNwpDLE;
            return finished;
        }
        case BleConnectionCommandEnableNwpDLE: {
            if ((context->current_status & dle_done) != 0) {
                vesk_log_print_format(VeskLogLevelInfo, TAG, "Dle already set, goto start");
            } else {
                const int32_t status = rsi_ble_set_wo_resp_notify_buf_info(peer, NOTIFY_BUFFER_MODE,
                                                                           NOTIFY_BUFFER_COUNT);
                if (status != RSI_SUCCESS) {
                    vesk_log_print_format(
                        VeskLogLevelWarn, TAG,
                        "Failed to set the buffer configuration mode, error: 0x%08lx",
                        static_cast<unsigned long>(static_cast<uint32_t>(status)));
                    return false;
                }
                vesk_log_print_format(VeskLogLevelInfo, TAG,
                                      "Buffer configuration done for notify and set_att cmds buf "
                                      "mode = %d , max buff count =%d",
                                      NOTIFY_BUFFER_MODE, NOTIFY_BUFFER_COUNT);
                // This setting is local to the processor and no event confirms it, so the bit is
                // set here and the command counts as finished at once.
                context->current_status |= dle_done;
            }
            // Back to the start of the rotation: a PHY or data length request whose event has not
            // arrived is sent again in a later round.
            context->next_update_command = BleConnectionCommandUpdatePhy;
            return true;
        }
    }
    vesk_crash("Unknown connection command");
}

// The callback is cleared before it is called, so it cannot run twice. Nothing touches the context
// after the call.
void finish(BleConnectionContext* context) {
    BleDeviceUpdateDone done = context->done_cb;
    context->done_cb = nullptr;
    if (done != nullptr) {
        done(context->done_ctx);
    }
}

void update_step(void* ctx) {
    BleConnectionContext* context = static_cast<BleConnectionContext*>(ctx);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "%s", "connection_update_callback");
    // Commands that need nothing from the radio do not wait a retry for the next one; one round
    // of the three at most.
    for (uint8_t i = 0; i < COMMAND_COUNT && run_command(context); ++i) {
    }
    // With a central that supports both features, the first step sends the PHY request, the second
    // the data length request, and the third sets the buffers. If both events have arrived by
    // then, the status is 1 + 2 + 4 = 7 and the tuning ends about a second after it began.
    if (context->current_status == context->expected_status) {
        finish(context);
        return;
    }
    // The step run directly by the start call counts too, so ten steps have nine 500 ms waits
    // between them and the tuning gives up after about 4.5 s.
    context->update_param_retry_count++;
    if (context->update_param_retry_count >= BLE_CONNECTION_UPDATE_RETRIES) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Max retry count exceeded");
        finish(context);
        return;
    }
    vesk_event_loop_timer_start(context->update_param_timer,
                                vesk_ms_to_ticks(BLE_CONNECTION_UPDATE_RETRY_MS));
}

}  // namespace

BleConnectionContext* ble_connection_alloc(BleDeviceAddressType type,
                                           const uint8_t address[BLE_DEVICE_ADDRESS_SIZE]) {
    vesk_check(address != nullptr);
    BleConnectionContext* context = new BleConnectionContext{};
    context->peer.role = BleDeviceRoleCentral;
    context->peer.addr_type = type;
    memcpy(context->peer.dev_addr, address, BLE_DEVICE_ADDRESS_SIZE);
    // The link is taken to run on 1M in both directions until a PHY event says otherwise.
    context->TxPhy = phy_le_1m;
    context->RxPhy = phy_le_1m;
    return context;
}

void ble_connection_free(BleConnectionContext* context) {
    vesk_check(context != nullptr);
    // The loop applies the free before any later firing: the step never runs on a freed context.
    if (context->update_param_timer != nullptr) {
        vesk_event_loop_timer_free(context->update_param_timer);
    }
    delete context;
}

// Points into the context, so it is valid only until ble_connection_free.
BleDeviceBase* ble_connection_get_peer(BleConnectionContext* context) {
    vesk_check(context != nullptr);
    return &context->peer;
}

void ble_connection_set_timings(BleConnectionContext* context, BleConnectionTimings timings) {
    vesk_check(context != nullptr);
    context->timings = timings;
}

BleConnectionTimings ble_connection_get_timings(const BleConnectionContext* context) {
    vesk_check(context != nullptr);
    return context->timings;
}

void ble_connection_set_phy(BleConnectionContext* context, uint8_t tx_phy, uint8_t rx_phy) {
    vesk_check(context != nullptr);
    context->TxPhy = phy_bits(tx_phy);
    context->RxPhy = phy_bits(rx_phy);
    // A value, not a bit set: Coded (3) is not 2M.
    if (tx_phy == HCI_PHY_2M) {
        context->current_status |= phy_2m_update_done;
        vesk_log_print_format(VeskLogLevelInfo, TAG, "PHY set done");
    }
}

void ble_connection_set_data_length(BleConnectionContext* context,
                                    BleConnectionDataLength data_length) {
    vesk_check(context != nullptr);
    context->data_length_params = data_length;
    // Any data length event completes the step, whatever sizes the central settled on.
    context->current_status |= length_update_done;
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Length set done");
}

BleConnectionDataLength ble_connection_get_data_length(const BleConnectionContext* context) {
    vesk_check(context != nullptr);
    return context->data_length_params;
}

uint8_t ble_connection_get_tx_phy(const BleConnectionContext* context) {
    vesk_check(context != nullptr);
    return context->TxPhy;
}

uint8_t ble_connection_get_rx_phy(const BleConnectionContext* context) {
    vesk_check(context != nullptr);
    return context->RxPhy;
}

bool ble_connection_start_update_parameters(BleConnectionContext* context, VeskEventLoop* loop,
                                            BleDeviceUpdateDone done, void* done_ctx) {
    vesk_check(context != nullptr && loop != nullptr && done != nullptr);
    if (context->update_started) {
        return false;
    }
    context->update_started = true;
    if (context->update_param_timer == nullptr) {
        context->update_param_timer =
            vesk_event_loop_timer_alloc(loop, update_step, VeskEventLoopTimerTypeOnce, context);
    }
    context->done_cb = done;
    context->done_ctx = done_ctx;
    // The expected set is fixed here from the features known now. The buffer setting needs nothing
    // from the central and is always expected.
    context->expected_status = dle_done;
    if (supports(context, BleDeviceFeaturesLE2MPhy)) {
        context->expected_status |= phy_2m_update_done;
    }
    if (supports(context, BleDeviceFeaturesLEDataPacketLengthExtension)) {
        context->expected_status |= length_update_done;
    }
    context->next_update_command = BleConnectionCommandUpdatePhy;
    context->update_param_retry_count = 0;
    // The first step runs inside this call. With a central that supports neither feature, all
    // three commands finish at once and done is called before this function returns.
    update_step(context);
    return true;
}

uint8_t ble_connection_get_current_status(const BleConnectionContext* context) {
    vesk_check(context != nullptr);
    return context->current_status;
}

uint8_t ble_connection_get_expected_status(const BleConnectionContext* context) {
    vesk_check(context != nullptr);
    return context->expected_status;
}
