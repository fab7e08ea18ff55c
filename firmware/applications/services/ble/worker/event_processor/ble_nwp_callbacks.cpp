// The processor's BLE callbacks (kit thread): each event becomes a queued record for the worker
// thread; indication confirmations and free buffers go straight to the transmitter.
#include <stddef.h>

#include "applications/services/ble/worker/event_processor/ble_event_processor.h"
#include "applications/services/ble/worker/transport/ble_transmitter.h"
#include "core/check.h"
#include "core/log.h"
#include "rsi_ble_events.h"

#define TAG "BleNWP"

namespace {

// Set once at registration, before the first callback.
BleIncomingNwpEventProcessor* event_processor = nullptr;
// Used directly by the two callbacks that bypass the queue, which test it for null first.
BleTransmitter* transport = nullptr;

// The size comes from the record's type, and the handlers compare it with the size of the type
// they expect. A callback that paired an event type with the wrong record would therefore normally
// be refused on the worker thread. A null record is skipped without a log line. The result of the
// queueing is ignored, as the callbacks return nothing to the kit; a full queue can hold the kit
// thread here for up to 100 ms.
template <typename Record>
void spawn(BleIncomingNwpEventType type, const Record* record) {
    if (record != nullptr) {
        ble_incoming_nwp_event_processor_spawn_event(event_processor, type, sizeof *record, record);
    }
}

// The reason is not passed on: the queued record is the event alone, and the handler works from
// its address.
void on_disconnect(rsi_ble_event_disconnect_t* event, uint16_t reason) {
    (void)reason;
    spawn(BleIncomingNwpEventTypeDisconnected, event);
}

void on_phy_update(rsi_ble_event_phy_update_t* event) {
    spawn(BleIncomingNwpEventTypePhyUpdateComplete, event);
}

void on_data_length_update(rsi_ble_event_data_length_update_t* event) {
    spawn(BleIncomingNwpEventTypeDataLengthChange, event);
}

// Failed connections are queued as well. Their status is inside the record, so the worker's
// handler can check it, unlike the updates whose status comes as a separate argument.
void on_enhance_connect(rsi_ble_event_enhance_conn_status_t* event) {
    spawn(BleIncomingNwpEventTypeConnected, event);
}

void on_conn_update_complete(rsi_ble_event_conn_update_t* event, uint16_t status) {
    // A failed update leaves the parameters as they were.
    if (status != 0) {
        // The status has to be tested here because it is not part of the queued record; the worker
        // could not tell a failed update from a good one.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Connection update failed: 0x%04x", status);
        return;
    }
    spawn(BleIncomingNwpEventTypeConnUpdate, event);
}

void on_remote_features(rsi_ble_event_remote_features_t* event) {
    spawn(BleIncomingNwpEventTypeReceiveRemoteFeatures, event);
}

void on_more_data_request(rsi_ble_event_le_dev_buf_ind_t* event) {
    (void)event;
    // Only the arrival of the event matters, not its contents. It goes straight to the
    // transmitter, so it neither takes a queue entry nor waits behind other events for the worker.
    if (transport != nullptr) {
        ble_transmitter_need_more_data(transport);
    }
}

void on_write_event(uint16_t event_id, rsi_ble_event_write_t* event) {
    (void)event_id;
    // Write requests, commands and other packet types all take this path; the worker's handler
    // tells them apart by pkt_type.
    spawn(BleIncomingNwpEventTypeWrite, event);
}

void on_read_request(uint16_t event_id, rsi_ble_read_req_t* event) {
    (void)event_id;
    // The request is only queued here, so the central's read is handled when the worker reaches
    // it, after the events queued before it.
    spawn(BleIncomingNwpEventTypeReadRequest, event);
}

void on_mtu(rsi_ble_event_mtu_t* event) {
    spawn(BleIncomingNwpEventTypeMtu, event);
}

void on_indication_confirmation(uint16_t status, rsi_ble_set_att_resp_t* event) {
    (void)event;
    // A failed confirmation is logged but not dropped: the transmitter is told either way and gets
    // the status to judge by.
    if (status != 0) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Indicate_CB: %d", status);
    }
    if (transport != nullptr) {
        ble_transmitter_indication_done(transport, status);
    }
}

void on_smp_response(rsi_bt_event_smp_resp_t* event) {
    spawn(BleIncomingNwpEventTypeSmpResponse, event);
}

void on_smp_failed(uint16_t status, rsi_bt_event_smp_failed_t* event) {
    (void)status;
    // The status is left out, so the worker learns of the failure from the event type and its
    // record.
    spawn(BleIncomingNwpEventTypeSmpPairingFailed, event);
}

void on_encrypt_started(uint16_t status, rsi_bt_event_encryption_enabled_t* event) {
    // A link that did not get encrypted has nothing to store or to tune.
    if (status != 0) {
        // As with connection updates, the status is not in the record, so a failure must be
        // stopped here or the worker would take the link for encrypted.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Encryption failed: 0x%04x", status);
        return;
    }
    spawn(BleIncomingNwpEventTypeSmpEncryptStarted, event);
}

void on_ltk_request(rsi_bt_event_le_ltk_request_t* event) {
    // The reply is not made in the callback. The request waits its turn in the queue with the
    // other pairing events, which keeps them in the order the kit delivered them.
    spawn(BleIncomingNwpEventTypeSmpLtkRequest, event);
}

void on_security_keys(rsi_bt_event_le_security_keys_t* event) {
    spawn(BleIncomingNwpEventTypeSmpSecurityKeys, event);
}

// Events a peripheral without a GATT client, scanner or passkey method does not act on.
#define BLE_NWP_NOT_IMPLEMENTED(name)                                                 \
    void name(uint16_t status, void* event) {                                         \
        (void)status;                                                                 \
        (void)event;                                                                  \
        vesk_log_print_format(VeskLogLevelWarn, TAG, "%s - not implemented!", #name); \
    }

// Each line defines one function that logs its own name, such as "ble_on_adv_report - not
// implemented!". They give the registrations below a function for every position, and a call to
// one changes nothing but the log.
BLE_NWP_NOT_IMPLEMENTED(ble_on_adv_report)
BLE_NWP_NOT_IMPLEMENTED(ble_on_le_ping_timeout)
BLE_NWP_NOT_IMPLEMENTED(ble_on_directed_adv_report)
BLE_NWP_NOT_IMPLEMENTED(ble_on_remote_conn_params_request)
BLE_NWP_NOT_IMPLEMENTED(ble_on_prepare_write)
BLE_NWP_NOT_IMPLEMENTED(ble_on_execute_write)
BLE_NWP_NOT_IMPLEMENTED(ble_on_profiles_list)
BLE_NWP_NOT_IMPLEMENTED(ble_on_profile)
BLE_NWP_NOT_IMPLEMENTED(ble_on_char_services)
BLE_NWP_NOT_IMPLEMENTED(ble_on_inc_services)
BLE_NWP_NOT_IMPLEMENTED(ble_on_att_desc)
BLE_NWP_NOT_IMPLEMENTED(ble_on_read_resp)
BLE_NWP_NOT_IMPLEMENTED(ble_on_write_resp)
BLE_NWP_NOT_IMPLEMENTED(ble_on_error_resp)
BLE_NWP_NOT_IMPLEMENTED(ble_on_desc_value)
BLE_NWP_NOT_IMPLEMENTED(ble_on_read_by_type)
BLE_NWP_NOT_IMPLEMENTED(ble_on_event_write_resp)
BLE_NWP_NOT_IMPLEMENTED(ble_on_event_prepare_write_resp)
BLE_NWP_NOT_IMPLEMENTED(ble_on_smp_request)
BLE_NWP_NOT_IMPLEMENTED(ble_on_smp_passkey)
BLE_NWP_NOT_IMPLEMENTED(ble_on_smp_passkey_display)
BLE_NWP_NOT_IMPLEMENTED(ble_on_sc_passkey)
BLE_NWP_NOT_IMPLEMENTED(ble_on_client_smp_response)
BLE_NWP_NOT_IMPLEMENTED(ble_on_sc_method)

}  // namespace

void ble_nwp_core_config_callbacks(BleIncomingNwpEventProcessor* processor,
                                   BleTransmitter* transmitter) {
    vesk_check(processor != nullptr && transmitter != nullptr);
    // Both pointers are stored before anything is registered, because the kit may call back from
    // its own thread as soon as it has the functions.
    event_processor = processor;
    transport = transmitter;
    // The kit tells the callbacks apart by position alone. The placeholders share one signature,
    // so the compiler cannot notice two of them swapped.
    rsi_ble_gap_register_callbacks(ble_on_adv_report, on_disconnect, ble_on_le_ping_timeout,
                                   on_phy_update, on_data_length_update, on_enhance_connect,
                                   ble_on_directed_adv_report, on_conn_update_complete,
                                   ble_on_remote_conn_params_request);
    // Of these two, the first goes through the queue and the second straight to the transmitter.
    rsi_ble_gap_extended_register_callbacks(on_remote_features, on_more_data_request);
    // Four of these act: write, read request, MTU and indication confirmation. The others belong
    // mostly to the client role and only log.
    rsi_ble_gatt_register_callbacks(
        ble_on_profiles_list, ble_on_profile, ble_on_char_services, ble_on_inc_services,
        ble_on_att_desc, ble_on_read_resp, ble_on_write_resp, on_write_event, ble_on_prepare_write,
        ble_on_execute_write, on_read_request, on_mtu, ble_on_error_resp, ble_on_desc_value,
        ble_on_read_by_type, ble_on_event_write_resp, ble_on_event_prepare_write_resp,
        on_indication_confirmation);
    // Five of these queue an event: the pairing response, its failure, the start of encryption,
    // the key request and the security keys. The passkey callbacks only log.
    rsi_ble_smp_register_callbacks(ble_on_smp_request, on_smp_response, ble_on_smp_passkey,
                                   on_smp_failed, on_encrypt_started, ble_on_smp_passkey_display,
                                   ble_on_sc_passkey, on_ltk_request, on_security_keys,
                                   ble_on_client_smp_response, ble_on_sc_method);
}
