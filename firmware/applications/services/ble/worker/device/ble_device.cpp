// The device state machine: creation with the chip's address and the stored bond, advertising,
// the one connection and its tuning, disconnection, stop and forget. Worker thread, except
// creation (BLE service thread) and the getters.
#include "applications/services/ble/worker/device/ble_device.h"

#include <string.h>

#include "applications/services/ble/worker/device/ble_advertise.h"
#include "applications/services/ble/worker/device/ble_connection.h"
#include "applications/services/ble/worker/device/ble_device_i.h"
#include "applications/services/ble/worker/device/ble_security.h"
#include "applications/services/ble/worker/device/ble_service_registry.h"
#include "applications/services/ble/worker/transport/ble_receiver.h"
#include "applications/services/ble/worker/transport/ble_transmitter.h"
#include "core/check.h"
#include "core/log.h"
#include "rsi_ble_apis.h"
#include "rsi_bt_address.h"

#define TAG "BleDevice"

namespace {

// ATT_MTU of a link before the central exchanges MTUs.
constexpr uint16_t ATT_DEFAULT_MTU = 23;
// One opcode byte and a two-byte attribute handle, which precede the value in a notification or
// write.
constexpr uint16_t ATT_HEADER_SIZE = 3;

// The state is atomic because ble_device_get_state may read it from another thread.
void set_state(BleDevice* device, BleDeviceState state) {
    device->state.store(state);
}

// Frees what belongs to the connection; the device's state is the caller's.
void release_connection(BleDevice* device) {
    // Runs before the bond check at the end of this function, which decides whether the
    // subscriptions survive.
    ble_device_security_connection_closed(device);
    ble_transmitter_reset(device->transmitter);
    if (device->receiver != nullptr) {
        ble_receiver_free(device->receiver);
        device->receiver = nullptr;
    }
    if (device->connection != nullptr) {
        // Also frees the tuning timer, so ble_device_connection_update_done cannot fire for a link
        // that is gone.
        ble_connection_free(device->connection);
        device->connection = nullptr;
    }
    // It pointed into the connection just freed. An update still pending is dropped below without
    // its callback being called.
    device->peer = nullptr;
    device->update_done_cb = nullptr;
    device->update_done_context = nullptr;
    // The bonded central keeps its subscriptions for its next connection.
    if (!ble_device_is_paired(device)) {
        // Without a bond the next central may be a different one and must not inherit these
        // subscriptions.
        ble_service_registry_reset_cccds(device->registry);
    }
}

// A refusal is only logged: the callers go on to their next state either way.
void stop_advertising_set(BleDevice* device) {
    const int32_t status = ble_advertise_stop(device->advertise);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to stop advertising: 0x%08lX",
                              static_cast<unsigned long>(static_cast<uint32_t>(status)));
    }
}

// Runs when the tuning ends, also when it ran out of retries, so a central that never grants 2M
// still gets its receiver and notifications enabled. The stored callback is cleared before it is
// called, so that it finds no update pending.
void ble_device_connection_update_done(void* context) {
    BleDevice* device = static_cast<BleDevice*>(context);
    if (device->receiver != nullptr) {
        ble_receiver_enable(device->receiver);
    }
    ble_transmitter_enable_notifications(device->transmitter);
    BleDeviceUpdateDone done = device->update_done_cb;
    void* done_context = device->update_done_context;
    device->update_done_cb = nullptr;
    device->update_done_context = nullptr;
    if (done != nullptr) {
        done(done_context);
    }
}

}  // namespace

// Always returns a complete device. A failure with the address shows only in the state, which
// becomes Error, and a missing bond is merely logged.
BleDevice* ble_device_alloc(BleTransmitter* transmitter) {
    vesk_check(transmitter != nullptr);
    BleDevice* device = new BleDevice{};
    set_state(device, BleDeviceStateIdle);
    device->base.role = BleDeviceRoleRemote;
    device->registry = ble_service_registry_alloc();
    ble_device_set_mtu(device, BLE_DEVICE_DEFAULT_MTU);
    device->transmitter = transmitter;
    device->security_data = ble_security_alloc();
    if (!ble_security_init(device->security_data)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Device not paired");
    }

    uint8_t address[BLE_DEVICE_ADDRESS_SIZE] = {};
    const int32_t status = rsi_bt_get_local_device_address(address);
    if (status != RSI_SUCCESS) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Get local device address failed = 0x%08lx",
                              static_cast<unsigned long>(static_cast<uint32_t>(status)));
        // Error keeps ble_device_start from advertising, since it accepts only Idle, until
        // ble_device_clear_error is called.
        set_state(device, BleDeviceStateError);
    } else {
        device->base.addr_type = BleDeviceAddressTypeOrigin;
        memcpy(device->base.dev_addr, address, sizeof address);
        // The chip's address is a static random one: advertised as such.
        const int32_t set_status = rsi_ble_set_random_address_with_value(address);
        if (set_status != RSI_SUCCESS) {
            vesk_log_print_format(VeskLogLevelWarn, TAG, "Failed to set address: %08lX",
                                  static_cast<unsigned long>(static_cast<uint32_t>(set_status)));
            set_state(device, BleDeviceStateError);
        }
    }
    device->advertise = ble_advertise_alloc();
    return device;
}

// Starts only from Idle. A failed attempt leaves the device in Error rather than Idle, so a second
// call is refused until the error is cleared.
bool ble_device_start(BleDevice* device) {
    vesk_check(device != nullptr);
    if (device->state.load() != BleDeviceStateIdle) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "BLE not in Idle state, skip start");
        return false;
    }
    ble_device_start_advertise(device);
    return device->state.load() == BleDeviceStateAdvertising;
}

// Does not check the current state; that is up to the caller. The bond is looked up on each call,
// so a pairing made or deleted since the last start changes who can connect and which data is
// sent.
bool ble_device_start_advertise(BleDevice* device) {
    vesk_check(device != nullptr);
    const bool paired = ble_security_pairing_present(device->security_data);
    const bool started = ble_advertise_start(device->advertise, paired,
                                             ble_security_get_rpa_data(device->security_data));
    set_state(device, started ? BleDeviceStateAdvertising : BleDeviceStateError);
    return started;
}

// Leaves the state as it is: the caller must set the next one or start advertising again. True
// means advertising was told to stop or a connection has taken its place; in any other state
// nothing is done.
bool ble_device_stop_advertise(BleDevice* device) {
    vesk_check(device != nullptr);
    switch (device->state.load()) {
        case BleDeviceStateAdvertising:
            stop_advertising_set(device);
            return true;
        case BleDeviceStateConnected:
            vesk_log_print_format(VeskLogLevelWarn, TAG,
                                  "Skip stop advertising, device is connected");
            return true;
        default:
            return false;
    }
}

// True means stopped, false that the link has to go first. After a false with state Stopping,
// ble_device_connection_close releases the link and keeps that state; a further call then finds no
// connection and sets Idle.
bool ble_device_stop(BleDevice* device) {
    vesk_check(device != nullptr);
    if (device->connection == nullptr) {
        ble_device_stop_advertise(device);
        set_state(device, BleDeviceStateIdle);
        return true;
    }
    const bool requested = ble_device_disconnect(device);
    // A repeated call while the link is closing sends no second request, because
    // ble_device_disconnect simply returns true in Stopping.
    set_state(device, requested ? BleDeviceStateStopping : BleDeviceStateError);
    return false;
}

bool ble_device_connection_open(BleDevice* device, BleDeviceAddressType type,
                                const uint8_t address[BLE_DEVICE_ADDRESS_SIZE]) {
    vesk_check(device != nullptr && address != nullptr);
    // One central at a time, also while the last one is being disconnected.
    if (device->connection != nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Already connected with remote");
        return false;
    }
    device->connection = ble_connection_alloc(type, address);
    device->receiver = ble_receiver_alloc(address);
    // Borrowed from the connection, not a copy, so it must be cleared whenever the connection is
    // freed.
    device->peer = ble_connection_get_peer(device->connection);
    // Until the central exchanges MTUs the link carries the ATT default.
    ble_device_set_mtu(device, ATT_DEFAULT_MTU);
    set_state(device, BleDeviceStateConnected);
    return true;
}

// Ignored without a connection, as are the PHY, data length and feature setters below, so an event
// that arrives after the link was released does no harm.
void ble_device_connection_set_timings(BleDevice* device, uint16_t interval, uint16_t latency,
                                       uint16_t timeout) {
    vesk_check(device != nullptr);
    if (device->connection != nullptr) {
        ble_connection_set_timings(device->connection, {interval, latency, timeout});
    }
}

// Handles the end of a link. After an ordinary disconnection it goes back to advertising, and the
// result says whether that worked. In Idle there is nothing to close and it returns false.
bool ble_device_connection_close(BleDevice* device) {
    vesk_check(device != nullptr);
    if (device->state.load() == BleDeviceStateIdle) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Already disconnected");
        return false;
    }
    release_connection(device);
    const BleDeviceState state = device->state.load();
    if (state == BleDeviceStateStopping || state == BleDeviceStateForgetting) {
        // The state is kept so that the interrupted operation can be finished by calling it again:
        // ble_device_stop then sets Idle, and ble_device_forget_paired deletes the bond.
        return true;
    }
    // The set may still be enabled after a connection: off, then on again from Idle.
    stop_advertising_set(device);
    // ble_device_start refuses every state but Idle.
    set_state(device, BleDeviceStateIdle);
    return ble_device_start(device);
}

// Frees the link without changing the state or resuming advertising, unlike
// ble_device_connection_close.
void ble_device_connection_release(BleDevice* device) {
    vesk_check(device != nullptr);
    if (device->connection != nullptr) {
        release_connection(device);
    }
}

// Starts the tuning of the current link. False means that done will not be called for this
// request: there is no link, an update is already pending, or this link has been tuned before.
bool ble_device_connection_update(BleDevice* device, VeskEventLoop* loop, BleDeviceUpdateDone done,
                                  void* context) {
    vesk_check(device != nullptr && loop != nullptr && done != nullptr);
    if (device->connection == nullptr || device->update_done_cb != nullptr) {
        return false;
    }
    // Stored before the start because the tuning can finish inside that call, and
    // ble_device_connection_update_done reads these fields. In that case done has run before this
    // function returns true.
    device->update_done_cb = done;
    device->update_done_context = context;
    if (!ble_connection_start_update_parameters(device->connection, loop,
                                                ble_device_connection_update_done, device)) {
        // A re-encryption of a link whose tuning has run already.
        device->update_done_cb = nullptr;
        device->update_done_context = nullptr;
        return false;
    }
    return true;
}

// Passes on the event that the tuning's PHY step waits for; the data length setter below does the
// same for its step.
void ble_device_connection_set_phy(BleDevice* device, uint8_t tx_phy, uint8_t rx_phy) {
    vesk_check(device != nullptr);
    if (device->connection != nullptr) {
        ble_connection_set_phy(device->connection, tx_phy, rx_phy);
    }
}

void ble_device_connection_set_data_length(BleDevice* device, uint16_t max_tx_octets,
                                           uint16_t max_tx_time, uint16_t max_rx_octets,
                                           uint16_t max_rx_time) {
    vesk_check(device != nullptr);
    if (device->connection != nullptr) {
        ble_connection_set_data_length(device->connection,
                                       {max_tx_octets, max_tx_time, max_rx_octets, max_rx_time});
    }
}

// Has to come before ble_device_connection_update, which works out the expected tuning steps from
// these bits once.
void ble_device_set_peer_features(BleDevice* device,
                                  const uint8_t features[BLE_DEVICE_FEATURES_SIZE]) {
    vesk_check(device != nullptr && features != nullptr);
    if (device->peer != nullptr) {
        memcpy(device->peer->features, features, BLE_DEVICE_FEATURES_SIZE);
    }
}

// Only asks for the disconnection. The connection stays allocated until
// ble_device_connection_close or ble_device_connection_release. States with no open link, or with
// one already closing, return true without a request.
bool ble_device_disconnect(BleDevice* device) {
    vesk_check(device != nullptr);
    switch (device->state.load()) {
        case BleDeviceStateConnected: {
            const int32_t status = rsi_ble_disconnect(device->peer->dev_addr);
            if (status != RSI_SUCCESS) {
                vesk_log_print_format(VeskLogLevelWarn, TAG,
                                      "Failed to disconnect, error code : 0x%08lx",
                                      static_cast<unsigned long>(static_cast<uint32_t>(status)));
                return false;
            }
            return true;
        }
        case BleDeviceStateError:
            return false;
        default:
            return true;
    }
}

// Takes two calls when a central is connected: the first requests the disconnection, sets
// Forgetting and returns false; the second, after the link is closed, deletes the bond. False can
// also mean that the deletion failed, so the state has to be checked to tell them apart.
bool ble_device_forget_paired(BleDevice* device) {
    vesk_check(device != nullptr);
    const BleDeviceState state = device->state.load();
    if (state == BleDeviceStateConnected && ble_device_disconnect(device)) {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "Disconnect before forget");
        set_state(device, BleDeviceStateForgetting);
        return false;
    }
    // Forgetting counts as well, because the device was in use before the disconnection. From Idle
    // the bond is deleted and the device stays silent.
    const bool restart = state == BleDeviceStateAdvertising || state == BleDeviceStateForgetting;
    if (restart) {
        ble_device_stop_advertise(device);
    }
    ble_security_rpa_disable(device->security_data);
    const bool deleted = ble_security_delete_data(device->security_data);
    // The subscriptions the bonded central kept go with its bond.
    ble_service_registry_reset_cccds(device->registry);
    if (restart) {
        // Must follow the deletion: ble_device_start_advertise checks for a bond to choose between
        // advertising to anyone and to the bonded central only.
        ble_device_start_advertise(device);
    }
    if (deleted) {
        vesk_log_print_format(VeskLogLevelInfo, TAG, "Security data removed");
    }
    return deleted;
}

// While advertising, the set is stopped and started again around the change, and a failed restart
// leaves the device in Error. In other states the name is only stored for the next start.
void ble_device_set_name(BleDevice* device, const char* name) {
    vesk_check(device != nullptr && name != nullptr);
    const bool advertising = device->state.load() == BleDeviceStateAdvertising;
    if (advertising) {
        ble_device_stop_advertise(device);
    }
    ble_advertise_set_name(device->advertise, name);
    if (advertising) {
        ble_device_start_advertise(device);
    }
}

// Keeps the payload limit in step with the MTU. An MTU of 100 gives 97 bytes; a value of 10 is
// raised to 23 and gives 20, so the subtraction cannot wrap below zero.
void ble_device_set_mtu(BleDevice* device, uint16_t mtu) {
    vesk_check(device != nullptr);
    // No link carries less than the ATT default.
    device->mtu_size = mtu < ATT_DEFAULT_MTU ? ATT_DEFAULT_MTU : mtu;
    device->max_payload_size = static_cast<uint16_t>(device->mtu_size - ATT_HEADER_SIZE);
    vesk_log_print_format(VeskLogLevelInfo, TAG, "MTU size: %u, max payload size: %u",
                          device->mtu_size, device->max_payload_size);
}

BleDeviceState ble_device_get_state(const BleDevice* device) {
    vesk_check(device != nullptr);
    return device->state.load();
}

// Compares and sets in one atomic operation, so a state other than Error is left alone, even if
// another thread changes it at the same moment.
void ble_device_clear_error(BleDevice* device) {
    vesk_check(device != nullptr);
    BleDeviceState expected = BleDeviceStateError;
    device->state.compare_exchange_strong(expected, BleDeviceStateIdle);
}

// Null without a connection. The address lies inside the connection and must not be used after the
// link is released.
const uint8_t* ble_device_get_peer_address(const BleDevice* device) {
    vesk_check(device != nullptr);
    return device->peer != nullptr ? device->peer->dev_addr : nullptr;
}

// False without a connection. Only the address bytes are compared, not the address type.
bool ble_device_is_peer(const BleDevice* device, const uint8_t address[BLE_DEVICE_ADDRESS_SIZE]) {
    vesk_check(device != nullptr && address != nullptr);
    return device->peer != nullptr &&
           memcmp(device->peer->dev_addr, address, BLE_DEVICE_ADDRESS_SIZE) == 0;
}

BleServiceRegistry* ble_device_get_registry(BleDevice* device) {
    vesk_check(device != nullptr);
    return device->registry;
}

uint16_t ble_device_get_mtu(const BleDevice* device) {
    vesk_check(device != nullptr);
    return device->mtu_size;
}

uint16_t ble_device_get_max_payload(const BleDevice* device) {
    vesk_check(device != nullptr);
    return device->max_payload_size;
}

// Null without a connection. The device keeps ownership and frees it when the link is released, so
// callers should fetch it anew each time.
BleConnectionContext* ble_device_get_connection(BleDevice* device) {
    vesk_check(device != nullptr);
    return device->connection;
}
