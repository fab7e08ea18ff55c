// Inside the simulated network processor: the BLE radio behind the rsi_ble_* calls. One BleHost
// (started by pelorix-sim's --ble-hci; silent without it) and the processor's own part of the
// radio that the controller does not do for it: the accept list and the resolving list, the
// advertising address, notification buffers, and the events delivered to the firmware. Never
// included by firmware.
#ifndef VESK_NWP_BLE_RADIO_H
#define VESK_NWP_BLE_RADIO_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ble_host.h"
#include "rsi_ble_events.h"
#include "rsi_ble_types.h"

namespace vesk_nwp::radio {

struct Callbacks {
    rsi_ble_on_disconnect_t disconnect = nullptr;
    rsi_ble_on_phy_update_complete_t phy_update = nullptr;
    rsi_ble_on_data_length_update_t data_length_update = nullptr;
    rsi_ble_on_enhance_connect_t enhance_connect = nullptr;
    rsi_ble_on_conn_update_complete_t conn_update_complete = nullptr;
    rsi_ble_on_remote_features_t remote_features = nullptr;
    rsi_ble_on_le_more_data_req_t more_data_request = nullptr;
    rsi_ble_on_gatt_write_event_t write_event = nullptr;
    rsi_ble_on_read_req_event_t read_request = nullptr;
    rsi_ble_on_mtu_event_t mtu = nullptr;
    rsi_ble_on_event_indication_confirmation_t indication_confirmation = nullptr;
    rsi_bt_on_smp_response_t smp_response = nullptr;
    rsi_bt_on_smp_failed_t smp_failed = nullptr;
    rsi_bt_on_encrypt_started_t encrypt_started = nullptr;
    rsi_bt_on_le_ltk_req_event_t ltk_request = nullptr;
    rsi_bt_on_le_security_keys_t security_keys = nullptr;
};

struct ResolvingEntry {
    ble::BleAddress identity;
    ble::Key128 peer_irk;  // as the keys record carries it
};

inline constexpr size_t kResolvingListSize = 8;
inline constexpr size_t kAcceptListSize = 8;

// Everything below is guarded by mutex, which is never held while calling into the host
// (whose events come with its own lock held and then take this one).
struct State {
    std::mutex mutex;
    Callbacks callbacks;
    // The connected central as its events name it: the identity address when resolved.
    bool connected = false;
    ble::BleAddress peer;
    std::vector<ble::BleAddress> accept_list;
    std::vector<ResolvingEntry> resolving_list;
    bool resolution = false;
    uint8_t filter_policy = 0;
    uint8_t own_address_type = 0;
    ble::BleAddress random_address;  // the firmware's, for own address type 0
    ble::Key128 local_irk{};
    std::vector<uint8_t> advertising;
    std::vector<uint8_t> scan_response;
    uint8_t notify_buffers = 2;
    uint16_t read_handle = 0;  // of the read request the firmware has to answer
    // The CCCD values in the database belong to this central from an earlier connection.
    bool subscriptions_kept = false;
    ble::BleAddress subscriptions_owner;
    std::atomic<bool> more_data_wanted{false};
};

State& state();
// Made on first use with its events wired to the firmware's callbacks; not running until
// start. The host heap is the caller's to enter.
ble::BleHost& host();
// Connects to the controller (tcp:HOST:PORT or unix:PATH).
bool start(const std::string& transport, std::string& error);
ble::BleHostEvents events();
// Whether address (six bytes) names the connected central.
bool is_peer(const uint8_t* address);
// A central's address resolved through the resolving list, or as it is; with mutex held.
ble::BleAddress resolve(const ble::BleAddress& address);

}  // namespace vesk_nwp::radio

#endif
