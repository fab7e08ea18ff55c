// The device's pairing: the central's pairing request, the LTK request of a reconnection, the
// encryption and key events, the one bond they make and the bonded central's subscriptions kept
// with it. Worker thread.
#include <string.h>

#include "applications/services/ble/service/ble_characteristic.h"
#include "applications/services/ble/worker/ble_status.h"
#include "applications/services/ble/worker/ble_worker_i.h"
#include "applications/services/ble/worker/device/ble_device_i.h"
#include "applications/services/ble/worker/device/ble_security.h"
#include "applications/services/ble/worker/device/ble_service_registry.h"
#include "applications/services/ble/worker/event_processor/ble_event_handlers.h"
#include "core/check.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "rsi_ble_apis.h"
#include "rsi_ble_gatt_apis.h"

#define TAG "BleDevice"
#define TAG_SMP "BleSMPEvent"

namespace {

constexpr uint8_t IO_CAPABILITY_NO_INPUT_NO_OUTPUT = 3;
// Just Works is all a device without input or output can do; asking for protection against a
// man in the middle that it cannot give makes a strict central give up on the pairing.
constexpr uint8_t MITM_NOT_REQUIRED = 0;
constexpr uint8_t LTK_REPLY_NEGATIVE = 0;
constexpr uint8_t LTK_REPLY_WITH_KEY = 0x01;
// Values and subscriptions need an encrypted link; a central that has not encrypted it by now (the
// security manager's own procedure time-out) is not going to use this device, and would keep
// others from connecting.
constexpr uint32_t ENCRYPTION_DEADLINE_MS = 30000;

// What the pairing under way has produced: the bond is stored once both halves are here (the
// keys come only when both sides asked for bonding). One device, one connection at a time.
struct PairingInProgress {
    bool keys;                                 // the peer keys are in the device's record
    bool encrypted;                            // record holds the pairing's encryption
    rsi_bt_event_encryption_enabled_t record;  // kept out of the bond until it is complete
};
PairingInProgress pairing;
// Runs out unless the connection is encrypted first; only while a central is connected.
VeskEventLoopTimer* encryption_deadline = nullptr;
// The bond could not be stored: it serves the running connection only.
bool bond_unsaved = false;
// The connected central is the bonded one: it made the stored bond on this link, or encrypted it
// with the bond's key from the bond's identity. Only its subscriptions are stored and restored.
bool bonded_central = false;

const uint8_t* peer_address(BleDevice* device) {
    return device->peer != nullptr ? device->peer->dev_addr : nullptr;
}

bool ble_device_response_pairing_capabilities(BleDevice* device) {
    const uint8_t* peer = peer_address(device);
    if (peer == nullptr) {
        return false;
    }
    const int32_t status =
        rsi_ble_smp_pair_response(peer, IO_CAPABILITY_NO_INPUT_NO_OUTPUT, MITM_NOT_REQUIRED);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to send pairing capabilities: %lX",
                              ble_status_hex(status));
        return false;
    }
    return true;
}

bool ble_device_request_pairing(BleDevice* device) {
    const uint8_t* peer = peer_address(device);
    if (peer == nullptr) {
        return false;
    }
    vesk_log_print_format(VeskLogLevelInfo, TAG, "Request pairing...");
    const int32_t status =
        rsi_ble_smp_pair_request(peer, IO_CAPABILITY_NO_INPUT_NO_OUTPUT, MITM_NOT_REQUIRED);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Request pairing failed: %08lX",
                              ble_status_hex(status));
        return false;
    }
    return true;
}

// The reply to the central's LTK request: the bond's key, or a refusal followed by a request to
// pair.
bool ble_device_send_encryption_response(BleDevice* device) {
    const uint8_t* peer = peer_address(device);
    if (peer == nullptr) {
        return false;
    }
    const bool paired = ble_device_is_paired(device);
    int32_t status;
    if (paired) {
        const rsi_bt_event_encryption_enabled_t* bond =
            ble_security_get_pairing_data(device->security_data);
        const uint8_t reply_type = static_cast<uint8_t>(
            bond->enabled | static_cast<uint8_t>(bond->sc_enable << 7) | LTK_REPLY_WITH_KEY);
        status = rsi_ble_ltk_req_reply(peer, reply_type, bond->localltk);
    } else {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "Not paired device");
        status = rsi_ble_ltk_req_reply(peer, LTK_REPLY_NEGATIVE, nullptr);
    }
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Encryption response failed: %08lX",
                              ble_status_hex(status));
        return false;
    }
    return paired || ble_device_request_pairing(device);
}

// The subscriptions in force become the stored ones; the flash is written only when they differ.
void store_subscriptions(BleDevice* device) {
    BleServiceRegistryCccd current[BLE_SECURITY_CCCD_MAX];
    size_t count = 0;
    if (!ble_service_registry_get_subscriptions(device->registry, current, BLE_SECURITY_CCCD_MAX,
                                                &count)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Subscriptions busy, not saved");
        return;
    }
    BleSecurityCccd wanted[BLE_SECURITY_CCCD_MAX] = {};
    for (size_t i = 0; i < count; i++) {
        wanted[i] = {current[i].handle, current[i].value};
    }
    BleSecurityCccd stored[BLE_SECURITY_CCCD_MAX];
    const size_t stored_count = ble_security_load_cccds(stored);
    if (stored_count == count && memcmp(stored, wanted, count * sizeof(BleSecurityCccd)) == 0) {
        return;
    }
    if (ble_security_save_cccds(wanted, count)) {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "Subscriptions saved: %u",
                              static_cast<unsigned>(count));
    } else {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to save subscriptions");
    }
}

// The stored subscriptions into the processor's database and the registry, all or none checked
// first: an object from another set of services names handles that are not subscriptions now.
void restore_subscriptions(BleDevice* device) {
    BleSecurityCccd stored[BLE_SECURITY_CCCD_MAX];
    const size_t count = ble_security_load_cccds(stored);
    const BleServiceRegistryEntry* entries[BLE_SECURITY_CCCD_MAX] = {};
    for (size_t i = 0; i < count; i++) {
        entries[i] = ble_service_registry_get_service_entry(device->registry, stored[i].handle);
        if (entries[i] == nullptr ||
            ble_characteristic_get_cccd_handle(ble_service_get_char(
                entries[i]->service, entries[i]->char_index)) != stored[i].handle) {
            vesk_log_print_format(VeskLogLevelWarn, TAG,
                                  "Stored subscription of unknown handle %04X, all ignored",
                                  stored[i].handle);
            return;
        }
    }
    size_t restored = 0;
    for (size_t i = 0; i < count; i++) {
        const uint8_t value[2] = {static_cast<uint8_t>(stored[i].value),
                                  static_cast<uint8_t>(stored[i].value >> 8)};
        const int32_t status = rsi_ble_set_local_att_value(stored[i].handle, sizeof value, value);
        if (status != RSI_SUCCESS) {
            vesk_log_print_format(VeskLogLevelWarn, TAG,
                                  "[%04X] - subscription not restored: %08lX", stored[i].handle,
                                  ble_status_hex(status));
            continue;
        }
        const BleWriteResult result = ble_service_write_char_data_or_cccd_by_handle(
            entries[i]->service, entries[i]->char_index, stored[i].handle, value, sizeof value);
        if (result.status != BleWriteStatusConfirmed) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "[%04X] - subscription not restored",
                                  stored[i].handle);
            continue;
        }
        restored++;
    }
    if (count != 0) {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "Subscriptions restored: %u",
                              static_cast<unsigned>(restored));
    }
}

// The encrypted link's central is the bond's: its identity, and the key the bond stores.
bool is_bonded_central(BleDevice* device, const rsi_bt_event_encryption_enabled_t* record) {
    const uint8_t* peer = peer_address(device);
    const BleSecurityData* security = device->security_data;
    const rsi_bt_event_encryption_enabled_t* bond = ble_security_get_pairing_data(security);
    return peer != nullptr &&
           memcmp(peer, ble_security_get_rpa_data(security)->Identity_addr, RSI_DEV_ADDR_LEN) ==
               0 &&
           memcmp(record->localltk, bond->localltk, sizeof bond->localltk) == 0;
}

void ble_device_store_bond(BleDevice* device) {
    ble_security_set_pairing_data(device->security_data, &pairing.record);
    pairing = PairingInProgress{};
    if (ble_security_save_data(device->security_data)) {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "Security data saved");
        vesk_log_print_format(VeskLogLevelInfo, TAG, "RPA keys saved");
        bonded_central = true;
        // What an earlier bond left goes; what this central subscribed to while pairing stays.
        store_subscriptions(device);
    } else {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to save Security");
        bond_unsaved = true;
    }
}

void ble_device_encryption_deadline_expired(void* context) {
    BleDevice* device = static_cast<BleDevice*>(context);
    vesk_log_print_format(VeskLogLevelWarn, TAG, "Link not encrypted in %lu ms, disconnect",
                          static_cast<unsigned long>(ENCRYPTION_DEADLINE_MS));
    ble_device_disconnect(device);
}

void ble_device_cancel_encryption_deadline() {
    if (encryption_deadline != nullptr) {
        vesk_event_loop_timer_stop(encryption_deadline);
        vesk_event_loop_timer_free(encryption_deadline);
        encryption_deadline = nullptr;
    }
}

bool ble_device_handle_encryption_start(BleDevice* device, BleWorker* worker,
                                        const rsi_bt_event_encryption_enabled_t* record) {
    ble_device_cancel_encryption_deadline();
    if (ble_device_is_paired(device)) {
        vesk_log_print_format(VeskLogLevelInfo, TAG,
                              "Encryption start with previously paired device");
        // Once per link: a key refresh finds the subscriptions in place.
        if (!bonded_central && is_bonded_central(device, record)) {
            bonded_central = true;
            restore_subscriptions(device);
        }
    } else {
        pairing.record = *record;
        pairing.encrypted = true;
        if (pairing.keys) {
            ble_device_store_bond(device);
        } else {
            vesk_log_print_format(VeskLogLevelInfo, TAG, "Encrypted, no bond keys yet");
        }
    }
    // A second encryption (key refresh, re-encryption) finds the tuning started already.
    if (!ble_worker_connection_update(worker)) {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "Connection tuning already started");
    }
    return true;
}

template <typename Record>
const Record* event_record(size_t data_size, const void* data) {
    return data_size == sizeof(Record) && data != nullptr ? static_cast<const Record*>(data)
                                                          : nullptr;
}

BleDevice* worker_device(BleWorker* worker) {
    vesk_check(worker != nullptr && worker->device != nullptr);
    return worker->device;
}

}  // namespace

void ble_device_security_connection_opened(BleDevice* device, VeskEventLoop* loop) {
    vesk_check(device != nullptr && loop != nullptr);
    ble_device_cancel_encryption_deadline();
    pairing = PairingInProgress{};
    bonded_central = false;
    encryption_deadline = vesk_event_loop_timer_alloc(loop, ble_device_encryption_deadline_expired,
                                                      VeskEventLoopTimerTypeOnce, device);
    vesk_event_loop_timer_start(encryption_deadline, vesk_ms_to_ticks(ENCRYPTION_DEADLINE_MS));
}

void ble_device_security_connection_closed(BleDevice* device) {
    vesk_check(device != nullptr);
    ble_device_cancel_encryption_deadline();
    pairing = PairingInProgress{};
    bonded_central = false;
    if (bond_unsaved) {
        // Nothing is stored to delete; the record in memory goes back to no bond.
        ble_security_delete_data(device->security_data);
        bond_unsaved = false;
    }
}

void ble_device_security_subscription_written(BleDevice* device) {
    vesk_check(device != nullptr);
    if (bonded_central && ble_device_is_paired(device)) {
        store_subscriptions(device);
    }
}

bool ble_device_is_paired(BleDevice* device) {
    vesk_check(device != nullptr && device->security_data != nullptr);
    return ble_security_pairing_present(device->security_data);
}

bool ble_event_handler_smp_response(size_t data_size, const void* data, BleWorker* worker) {
    vesk_log_print_format(VeskLogLevelInfo, TAG_SMP, "SmpResponse");
    BleDevice* device = worker_device(worker);
    if (event_record<rsi_bt_event_smp_resp_t>(data_size, data) == nullptr) {
        return false;
    }
    if (ble_device_is_paired(device)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Device is paired, remove previous pairing!");
        ble_device_disconnect(device);
        return true;
    }
    pairing = PairingInProgress{};
    return ble_device_response_pairing_capabilities(device);
}

bool ble_event_handler_smp_ltk_request(size_t data_size, const void* data, BleWorker* worker) {
    vesk_log_print_format(VeskLogLevelInfo, TAG_SMP, "SmpLtkRequest");
    BleDevice* device = worker_device(worker);
    if (event_record<rsi_bt_event_le_ltk_request_t>(data_size, data) == nullptr) {
        return false;
    }
    return ble_device_send_encryption_response(device);
}

bool ble_event_handler_smp_encrypt_started(size_t data_size, const void* data, BleWorker* worker) {
    vesk_log_print_format(VeskLogLevelInfo, TAG_SMP, "SmpEncryptStarted");
    BleDevice* device = worker_device(worker);
    const auto* record = event_record<rsi_bt_event_encryption_enabled_t>(data_size, data);
    if (record == nullptr) {
        return false;
    }
    return ble_device_handle_encryption_start(device, worker, record);
}

bool ble_event_handler_smp_security_keys(size_t data_size, const void* data, BleWorker* worker) {
    vesk_log_print_format(VeskLogLevelInfo, TAG_SMP, "SmpSecurityKeys");
    BleDevice* device = worker_device(worker);
    const auto* keys = event_record<rsi_bt_event_le_security_keys_t>(data_size, data);
    if (keys == nullptr) {
        return false;
    }
    if (ble_device_is_paired(device)) {
        // Only a new pairing hands out keys, and a bonded device never gets that far.
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Keys while paired, ignored");
        return false;
    }
    ble_security_set_rpa_data(device->security_data, keys);
    if (!ble_security_rpa_enable(device->security_data)) {
        return false;
    }
    pairing.keys = true;
    if (pairing.encrypted) {
        ble_device_store_bond(device);
    }
    return true;
}

bool ble_event_handler_smp_pairing_failed(size_t data_size, const void* data, BleWorker* worker) {
    (void)data_size;
    (void)data;
    vesk_log_print_format(VeskLogLevelInfo, TAG_SMP, "SmpPairingFailed");
    BleDevice* device = worker_device(worker);
    pairing = PairingInProgress{};
    return ble_device_disconnect(device);
}
