// The network processor's BLE calls as the worker's security and transport tests see them: each
// call is recorded with what it was given and answers 0, or the statuses a test scripted for
// it (the next calls, or every call from now on), as a processor that is busy or refuses does.
// Registered callbacks are kept. Include in one source file per test executable: it defines every
// call of the processor's GAP, SMP and GATT families, so none of the real ones is linked.
#pragma once

#include <string.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rsi_ble_apis.h"
#include "rsi_ble_events.h"
#include "rsi_ble_gatt_apis.h"
#include "rsi_bt_address.h"
#include "vesk_host_kernel.h"

namespace ble_fake_nwp {

// Tests select and script calls by the short string each fake passes as name. It is not always the
// function name without its prefix: rsi_ble_set_random_address_with_value records
// "set_random_address".
struct Call {
    std::string name;
    std::vector<uint8_t> address;  // the device address given, when the call takes one
    uint16_t handle = 0;
    std::vector<uint8_t> data;     // value, key or record bytes given
    uint32_t a = 0, b = 0, c = 0;  // the call's other arguments, in order
};

// A test invokes these itself to play the processor's events. The register functions keep just
// these two and drop the other callbacks they are given.
struct Callbacks {
    rsi_ble_on_event_indication_confirmation_t indication_confirmation = nullptr;
    rsi_ble_on_le_more_data_req_t more_data_request = nullptr;
};

// The mutex covers calls, next and always. callbacks and local_address are read and written
// without it, so set them up before other threads use them.
struct Nwp {
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, std::deque<int32_t>> next;  // statuses of the next calls, by name
    std::map<std::string, int32_t> always;            // status of every later call, by name
    Callbacks callbacks;
    uint8_t local_address[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
};

inline Nwp& nwp() {
    static Nwp n;
    return n;
}

// Pairs enter with exit on every way out of a scope. Declare it before the lock guard: destruction
// runs in reverse, so the mutex is released before the heap is left.
class HostHeap {
  public:
    HostHeap() { vesk_host_heap_enter(); }
    ~HostHeap() { vesk_host_heap_exit(); }
};

// Picks the status in the order next, always, 0, and records the call even when the status is a
// failure. With script_next("disconnect", {5, 7}) and script_always("disconnect", 3), successive
// calls answer 5, 7, 3, 3.
inline int32_t record(Call call) {
    HostHeap host;
    Nwp& n = nwp();
    std::lock_guard<std::mutex> guard(n.mutex);
    int32_t status = 0;
    // A used-up queue stays in the map, so it must also be checked for being empty before falling
    // back to always.
    if (auto it = n.next.find(call.name); it != n.next.end() && !it->second.empty()) {
        status = it->second.front();
        it->second.pop_front();
    } else if (auto a = n.always.find(call.name); a != n.always.end()) {
        status = a->second;
    }
    // The move comes last because both lookups above still need call.name.
    n.calls.push_back(std::move(call));
    return status;
}

// A null pointer becomes an empty vector, so a test can tell that null was given. Otherwise n
// bytes must be readable at p.
inline std::vector<uint8_t> bytes(const void* p, size_t n) {
    if (p == nullptr) {
        return {};
    }
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Forgets calls and scripts.
inline void reset() {
    // Callbacks, local_address and the handle counter in rsi_ble_add_service keep their values, so
    // they carry over from one test to the next.
    HostHeap host;
    std::lock_guard<std::mutex> guard(nwp().mutex);
    nwp().calls.clear();
    nwp().next.clear();
    nwp().always.clear();
}

// Appends behind statuses still queued under the same name. The name is not checked: one that no
// fake records is simply never used.
inline void script_next(const std::string& name, std::initializer_list<int32_t> statuses) {
    HostHeap host;
    std::lock_guard<std::mutex> guard(nwp().mutex);
    for (int32_t s : statuses) {
        nwp().next[name].push_back(s);
    }
}

// Replaces an earlier lasting status for the name and holds until reset(). Statuses queued with
// script_next() are still used up first.
inline void script_always(const std::string& name, int32_t status) {
    HostHeap host;
    std::lock_guard<std::mutex> guard(nwp().mutex);
    nwp().always[name] = status;
}

// Returns copies in the order the calls were made, so the result stays valid while other threads
// go on recording. An empty name selects every call.
inline std::vector<Call> calls(const std::string& name = "") {
    HostHeap host;
    std::lock_guard<std::mutex> guard(nwp().mutex);
    std::vector<Call> out;
    for (const Call& c : nwp().calls) {
        if (name.empty() || c.name == name) {
            out.push_back(c);
        }
    }
    return out;
}

// Takes no lock of its own, because calls() locks the same mutex and std::mutex cannot be locked
// twice by one thread.
inline std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Call& c : calls()) {
        out.push_back(c.name);
    }
    return out;
}

}  // namespace ble_fake_nwp

// Copies the six address bytes, or gives an empty vector for a null address.
#define BLE_FAKE_ADDRESS(p) ble_fake_nwp::bytes((p), 6)

// --- GAP and SMP ---------------------------------------------------------------------------------

int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* params, int8_t* sel_tx_pwr) {
    // The power is written whatever status was scripted, so a scripted failure still changes the
    // output.
    if (sel_tx_pwr != nullptr) {
        *sel_tx_pwr = 0;
    }
    // sizeof does not evaluate its operand, so null params are recorded as empty data. Otherwise
    // the struct is kept as raw bytes, which a test can copy back into an rsi_ble_ae_adv_params_t.
    return ble_fake_nwp::record(
        {"set_ae_params", {}, 0, ble_fake_nwp::bytes(params, sizeof *params)});
}
int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* data) {
    return ble_fake_nwp::record({"set_ae_data", {}, 0, ble_fake_nwp::bytes(data, sizeof *data)});
}
// Only the fact of the call is recorded; the scan parameters are not.
int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t*) {
    return ble_fake_nwp::record({"ae_set_scan_params"});
}
// A null enable is recorded as 0 in a, the same as a struct whose enable field is 0.
int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* enable) {
    return ble_fake_nwp::record({"start_ae_advertising", {}, 0, {}, enable ? enable->enable : 0u});
}
int32_t rsi_ble_clear_acceptlist(void) {
    return ble_fake_nwp::record({"clear_acceptlist"});
}
// The 0 and {} fill handle and data, so that the address type lands in a. The fakes below use the
// same placeholders.
int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_addr, uint8_t dev_addr_type) {
    return ble_fake_nwp::record(
        {"addto_acceptlist", BLE_FAKE_ADDRESS(dev_addr), 0, {}, dev_addr_type});
}
int32_t rsi_ble_disconnect(const uint8_t* dev_addr) {
    return ble_fake_nwp::record({"disconnect", BLE_FAKE_ADDRESS(dev_addr)});
}
// The PHY arguments go to a, b and c in the order tx, rx, coded.
int32_t rsi_ble_setphy(const uint8_t* dev_addr, uint8_t tx_phy, uint8_t rx_phy,
                       uint16_t coded_phy) {
    return ble_fake_nwp::record(
        {"setphy", BLE_FAKE_ADDRESS(dev_addr), 0, {}, tx_phy, rx_phy, coded_phy});
}
int32_t rsi_ble_set_data_len(const uint8_t* dev_addr, uint16_t tx_octets, uint16_t tx_time) {
    return ble_fake_nwp::record(
        {"set_data_len", BLE_FAKE_ADDRESS(dev_addr), 0, {}, tx_octets, tx_time});
}
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode,
                                            uint8_t buf_count) {
    return ble_fake_nwp::record(
        {"set_wo_resp_notify_buf_info", BLE_FAKE_ADDRESS(dev_addr), 0, {}, buf_mode, buf_count});
}
int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr) {
    return ble_fake_nwp::record({"set_random_address", BLE_FAKE_ADDRESS(random_addr)});
}
int32_t rsi_ble_smp_pair_request(const uint8_t* dev_addr, uint8_t io_capability, uint8_t mitm_req) {
    return ble_fake_nwp::record(
        {"smp_pair_request", BLE_FAKE_ADDRESS(dev_addr), 0, {}, io_capability, mitm_req});
}
int32_t rsi_ble_smp_pair_response(const uint8_t* dev_addr, uint8_t io_capability,
                                  uint8_t mitm_req) {
    return ble_fake_nwp::record(
        {"smp_pair_response", BLE_FAKE_ADDRESS(dev_addr), 0, {}, io_capability, mitm_req});
}
// reply_type is in a. A null ltk leaves data empty, so a reply without a key differs from one that
// carries 16 bytes.
int32_t rsi_ble_ltk_req_reply(const uint8_t* dev_addr, uint8_t reply_type, const uint8_t* ltk) {
    return ble_fake_nwp::record(
        {"ltk_req_reply", BLE_FAKE_ADDRESS(dev_addr), 0, ble_fake_nwp::bytes(ltk, 16), reply_type});
}
int32_t rsi_ble_set_local_irk_value(const uint8_t* local_irk) {
    return ble_fake_nwp::record({"set_local_irk", {}, 0, ble_fake_nwp::bytes(local_irk, 16)});
}
// Both keys share data, peer first: bytes 0 to 15 are peer_irk and 16 to 31 are local_irk. If one
// pointer is null, data holds just the other 16 bytes, and the record does not show which key it
// was.
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type,
                           const uint8_t* remote_dev_address, const uint8_t* peer_irk,
                           const uint8_t* local_irk) {
    std::vector<uint8_t> keys = ble_fake_nwp::bytes(peer_irk, 16);
    const std::vector<uint8_t> local = ble_fake_nwp::bytes(local_irk, 16);
    keys.insert(keys.end(), local.begin(), local.end());
    return ble_fake_nwp::record({"resolvlist", BLE_FAKE_ADDRESS(remote_dev_address), 0, keys,
                                 process_type, remote_dev_addr_type});
}
// The size is a fixed 8, written whatever status is scripted and not affected by
// rsi_ble_resolvlist calls.
int32_t rsi_ble_get_resolving_list_size(uint8_t* size) {
    *size = 8;
    return ble_fake_nwp::record({"get_resolving_list_size"});
}
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t timeout) {
    return ble_fake_nwp::record({"set_addr_resolution_enable", {}, 0, {}, enable, timeout});
}
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address,
                                 uint8_t privacy_mode) {
    return ble_fake_nwp::record({"set_privacy_mode",
                                 BLE_FAKE_ADDRESS(remote_dev_address),
                                 0,
                                 {},
                                 remote_dev_addr_type,
                                 privacy_mode});
}
// resp must have room for six bytes. It is filled from local_address, which a test may change,
// even when a failure status is scripted.
int32_t rsi_bt_get_local_device_address(uint8_t* resp) {
    memcpy(resp, ble_fake_nwp::nwp().local_address, 6);
    return ble_fake_nwp::record({"get_local_device_address"});
}

// --- GATT ----------------------------------------------------------------------------------------

int32_t rsi_ble_add_service(uuid_t, rsi_ble_resp_add_serv_t* resp) {
    // Each service gets a block of 16 handles: 10, 26, 42 and so on. The counter lasts for the
    // whole process and advances on a scripted failure too, so tests should take handles from the
    // recorded calls instead of assuming them.
    static uint16_t next_handle = 10;
    resp->serv_handler = &next_handle;
    resp->start_handle = next_handle;
    next_handle = static_cast<uint16_t>(next_handle + 16);
    // The handle recorded here is the start handle given out, not something the caller passed in.
    return ble_fake_nwp::record({"add_service", {}, resp->start_handle});
}
// Keeps the handle, data_len bytes of the value and, in a, the config bitmap. Other fields of the
// request are not recorded.
int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* att) {
    return ble_fake_nwp::record({"add_attribute",
                                 {},
                                 att->handle,
                                 ble_fake_nwp::bytes(att->data, att->data_len),
                                 att->config_bitmap});
}
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* p_data) {
    return ble_fake_nwp::record(
        {"set_local_att_value", {}, handle, ble_fake_nwp::bytes(p_data, data_len)});
}
// read_type is in a and offset in b; data holds the length bytes of this response.
int32_t rsi_ble_gatt_read_response(const uint8_t* dev_addr, uint8_t read_type, uint16_t handle,
                                   uint16_t offset, uint16_t length, const uint8_t* data) {
    return ble_fake_nwp::record({"gatt_read_response", BLE_FAKE_ADDRESS(dev_addr), handle,
                                 ble_fake_nwp::bytes(data, length), read_type, offset});
}
int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t type) {
    return ble_fake_nwp::record({"gatt_write_response", BLE_FAKE_ADDRESS(dev_addr), 0, {}, type});
}
int32_t rsi_ble_indicate_confirm(const uint8_t* dev_addr) {
    return ble_fake_nwp::record({"indicate_confirm", BLE_FAKE_ADDRESS(dev_addr)});
}
// handle is the attribute the error is about; a holds the request opcode and b the error code.
int32_t rsi_ble_att_error_response(const uint8_t* dev_addr, uint16_t handle, uint8_t opcode,
                                   uint8_t error_code) {
    return ble_fake_nwp::record(
        {"att_error_response", BLE_FAKE_ADDRESS(dev_addr), handle, {}, opcode, error_code});
}
// The value is copied during the call, so a caller may reuse its buffer afterwards without
// altering the record.
int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len,
                             const uint8_t* data) {
    return ble_fake_nwp::record(
        {"notify_value", BLE_FAKE_ADDRESS(dev_addr), handle, ble_fake_nwp::bytes(data, data_len)});
}
// No confirmation follows by itself. A test that needs one calls
// callbacks.indication_confirmation.
int32_t rsi_ble_indicate_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len,
                               const uint8_t* data) {
    return ble_fake_nwp::record({"indicate_value", BLE_FAKE_ADDRESS(dev_addr), handle,
                                 ble_fake_nwp::bytes(data, data_len)});
}

// --- Events --------------------------------------------------------------------------------------

void rsi_ble_gap_register_callbacks(rsi_ble_on_unused_event_t, rsi_ble_on_disconnect_t,
                                    rsi_ble_on_unused_event_t, rsi_ble_on_phy_update_complete_t,
                                    rsi_ble_on_data_length_update_t, rsi_ble_on_enhance_connect_t,
                                    rsi_ble_on_unused_event_t, rsi_ble_on_conn_update_complete_t,
                                    rsi_ble_on_unused_event_t) {}
void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t,
                                             rsi_ble_on_le_more_data_req_t more_data_request) {
    // A later registration replaces the callback, and registering null clears it.
    ble_fake_nwp::nwp().callbacks.more_data_request = more_data_request;
}
// Parameters are matched by position, and many share one type, so a callback put in the wrong slot
// can still compile. The last slot is the one kept.
void rsi_ble_gatt_register_callbacks(
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_gatt_write_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_read_req_event_t, rsi_ble_on_mtu_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_event_indication_confirmation_t indication_confirmation) {
    ble_fake_nwp::nwp().callbacks.indication_confirmation = indication_confirmation;
}
// No SMP callback is stored, so a test cannot raise pairing events through Callbacks.
void rsi_ble_smp_register_callbacks(rsi_ble_on_unused_event_t, rsi_bt_on_smp_response_t,
                                    rsi_ble_on_unused_event_t, rsi_bt_on_smp_failed_t,
                                    rsi_bt_on_encrypt_started_t, rsi_ble_on_unused_event_t,
                                    rsi_ble_on_unused_event_t, rsi_bt_on_le_ltk_req_event_t,
                                    rsi_bt_on_le_security_keys_t, rsi_ble_on_unused_event_t,
                                    rsi_ble_on_unused_event_t) {}
