// The BLE events: the host's reports turned into the processor's event records and delivered to
// the registered callbacks on the kit thread, in the order the radio produced them.
#include <string.h>

#include "ble_radio.h"
#include "nwp_private.h"
#include "rsi_ble_events.h"

// These sizes pin the layout of the records handed to the callbacks: a changed field or packing
// stops the build here instead of silently moving the fields behind it.
static_assert(sizeof(rsi_ble_event_enhance_conn_status_t) == 30);
static_assert(sizeof(rsi_ble_event_disconnect_t) == 7);
static_assert(sizeof(rsi_ble_event_phy_update_t) == 8);
static_assert(sizeof(rsi_ble_event_conn_update_t) == 12);
static_assert(sizeof(rsi_ble_event_data_length_update_t) == 14);
static_assert(sizeof(rsi_ble_event_remote_features_t) == 14);
static_assert(sizeof(rsi_ble_read_req_t) == 12);
static_assert(sizeof(rsi_ble_event_write_t) == 251);
static_assert(sizeof(rsi_ble_event_mtu_t) == 8);
static_assert(sizeof(rsi_bt_event_smp_resp_t) == 12);
static_assert(sizeof(rsi_bt_event_encryption_enabled_t) == 36);
static_assert(sizeof(rsi_bt_event_le_ltk_request_t) == 18);
static_assert(sizeof(rsi_bt_event_le_security_keys_t) == 80);
static_assert(sizeof(rsi_bt_event_smp_failed_t) == 6);

namespace vesk_nwp::radio {

namespace {

using ble::BleAddress;
using ble::Key128;

// Runs the callback that slot picks, on the kit thread, with its own copy of the record.
template <typename Record, typename Call>
void deliver(const Record& record, Call call) {
    // The task owns its copy, so the caller's record may go out of scope at once. It is mutable
    // because the callbacks take a pointer to a record they may write.
    kit_post([r = Record(record), call]() mutable {
        Callbacks callbacks;
        {
            // The callbacks are looked up at delivery, not at posting, so a registration made in
            // between takes effect. They are copied and the lock released before the call, which
            // lets a callback use functions that take the mutex, such as the registrations below.
            std::lock_guard<std::mutex> lock(state().mutex);
            callbacks = state().callbacks;
        }
        call(callbacks, &r);
    });
}

// Takes the mutex, which is not recursive, so it must not be called with the mutex held. The peer
// is still there after a disconnection, since disconnected leaves it in place.
BleAddress reported_peer() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().peer;
}

template <typename Record>
Record record_for_peer() {
    // Zeroed first, so a field that a caller leaves alone reads 0. The address keeps its order,
    // least significant octet first.
    Record r{};
    memcpy(r.dev_addr, reported_peer().bytes, 6);
    return r;
}

// With mutex held: whether the firmware has address on its resolving list, as it has its bond.
bool bonded(const BleAddress& identity) {
    for (const ResolvingEntry& e : state().resolving_list)
        if (e.identity == identity)
            return true;
    return false;
}

// Decides whether a connection is taken and, if so, makes its peer the one that later events name.
// A refusal returns before anything in the state has changed.
bool accept(const BleAddress& address) {
    State& s = state();
    bool stale_subscriptions = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The accept list and the bond are both compared with this result and not with the address
        // as it came. The call runs with the mutex held.
        const BleAddress peer = resolve(address);
        // Filter policies 2 and 3 take connections from the accept list only.
        if ((s.filter_policy & 0x02) != 0) {
            // With an empty accept list nothing matches, so policies 2 and 3 then refuse every
            // connection.
            bool listed = false;
            for (const BleAddress& a : s.accept_list)
                listed = listed || a == peer;
            if (!listed)
                return false;
        }
        s.peer = peer;
        s.connected = true;
        // Kept subscriptions are the bonded central's alone, and only while it stays bonded.
        stale_subscriptions =
            s.subscriptions_kept && !(s.subscriptions_owner == peer && bonded(peer));
        // If central A's subscriptions were kept and B connects, they are stale and the flag
        // drops. If A returns still bonded, the flag stays. If none were kept, stale_subscriptions
        // is false and nothing is cleared here.
        s.subscriptions_kept = s.subscriptions_kept && !stale_subscriptions;
    }
    // The host is called after the mutex is released; only the decision needed the state.
    if (stale_subscriptions)
        host().clear_subscriptions();
    return true;
}

// Tells the host whether the current peer's subscriptions outlive the connection, and notes their
// owner for accept to compare at the next one.
bool keep_subscriptions() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.subscriptions_kept = bonded(s.peer);
    // Set even for a peer without a bond, which has no effect because accept looks at
    // subscriptions_kept first.
    s.subscriptions_owner = s.peer;
    return s.subscriptions_kept;
}

// Relies on accept having stored the peer: address is the one the link uses, while reported_peer
// gives the one it resolved to.
void connected(const BleAddress& address) {
    const std::optional<ble::BleLink> link = host().link();
    rsi_ble_event_enhance_conn_status_t r{};
    const BleAddress peer = reported_peer();
    r.dev_addr_type = peer.type;
    memcpy(r.dev_addr, peer.bytes, 6);
    // The two differ when the address was resolved. The record then carries the identity in
    // dev_addr and the address used on air here; otherwise this field stays zero.
    if (!(peer == address))
        memcpy(r.peer_resolvlable_addr, address.bytes, 6);
    // Role 1 is the peripheral, as in HCI.
    r.role = 1;
    // If the link is already gone again the event is still delivered, with its connection
    // parameters at 0.
    if (link) {
        r.conn_interval = link->interval;
        r.conn_latency = link->latency;
        r.supervision_timeout = link->timeout;
        r.master_clock_accuracy = link->clock_accuracy;
    }
    deliver(r, [](const Callbacks& c, rsi_ble_event_enhance_conn_status_t* e) {
        if (c.enhance_connect)
            c.enhance_connect(e);
    });
}

// Copies the peer and clears the connection under one lock, so no other thread sees a mix of the
// two. The reason travels in the capture, since the callback takes it beside the record.
void disconnected(uint8_t reason) {
    rsi_ble_event_disconnect_t r{};
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        memcpy(r.dev_addr, s.peer.bytes, 6);
        r.dev_type = s.peer.type;
        s.connected = false;
        // A read still waiting for its answer ends with the link; 0 is no valid attribute handle
        // and so marks that none waits.
        s.read_handle = 0;
    }
    deliver(r, [reason](const Callbacks& c, rsi_ble_event_disconnect_t* e) {
        if (c.disconnect)
            c.disconnect(e, reason);
    });
}

// Reports every write to the firmware; the return value only decides who answers the central.
// kPending leaves the answer to the firmware and is used only for a write request to a deferred
// attribute, as a write command gets no response. An unknown handle counts as not deferred.
uint8_t write(uint16_t handle, const uint8_t* data, size_t length, bool with_response) {
    const bool deferred = host().with_database([handle](ble::GattDatabase& db) {
        const ble::Attribute* a = db.find(handle);
        return a != nullptr && a->deferred;
    });
    rsi_ble_event_write_t r = record_for_peer<rsi_ble_event_write_t>();
    r.pkt_type = with_response ? RSI_BLE_WRITE_REQUEST : RSI_BLE_WRITE_CMD;
    // Low octet first: handle 0x0123 is stored as 23 01.
    r.handle[0] = static_cast<uint8_t>(handle);
    r.handle[1] = static_cast<uint8_t>(handle >> 8);
    // A longer value is cut to what att_value holds, and the copy below uses the cut length.
    r.length = static_cast<uint8_t>(std::min<size_t>(length, RSI_BLE_MAX_ATT_DATA));
    memcpy(r.att_value, data, r.length);
    deliver(r, [](const Callbacks& c, rsi_ble_event_write_t* e) {
        if (c.write_event)
            c.write_event(0, e);
    });
    return deferred && with_response ? ble::AttDelegate::kPending : uint8_t{ble::att::kOk};
}

// A client characteristic configuration is answered from the database without an event. Every
// other read goes to the firmware and stays pending until it answers.
uint8_t read(uint16_t handle, uint16_t offset, bool blob) {
    const bool cccd = host().with_database([handle](ble::GattDatabase& db) {
        const ble::Attribute* a = db.find(handle);
        return a != nullptr && a->type.is16(ble::kUuidCccd);
    });
    if (cccd)
        return ble::att::kOk;  // the subscription the processor confirmed last
    rsi_ble_read_req_t r = record_for_peer<rsi_ble_read_req_t>();
    r.handle = handle;
    r.type = blob ? 1 : 0;
    r.offset = offset;
    {
        // The handle is stored before the event is posted, so it is in place by the time the
        // callback runs on the kit thread.
        std::lock_guard<std::mutex> lock(state().mutex);
        state().read_handle = handle;
    }
    deliver(r, [](const Callbacks& c, rsi_ble_read_req_t* e) {
        if (c.read_request)
            c.read_request(0, e);
    });
    return ble::AttDelegate::kPending;
}

// dev_addr names the peer as the connection reported it, while Identity_addr is what the pairing
// delivered. Without an exchanged identity, SmpResponder puts the connection address there.
void security_keys(const ble::SmpKeys& keys) {
    rsi_bt_event_le_security_keys_t r = record_for_peer<rsi_bt_event_le_security_keys_t>();
    {
        // Taken only after record_for_peer has returned, as that locks the same mutex.
        std::lock_guard<std::mutex> lock(state().mutex);
        memcpy(r.local_irk, state().local_irk.data(), 16);
        r.dev_addr_type = state().peer.type;
    }
    // Without a peer IRK the field keeps its zeros.
    if (keys.peer_irk_present)
        memcpy(r.remote_irk, keys.peer_irk.data(), 16);
    r.Identity_addr_type = keys.peer_identity.type;
    memcpy(r.Identity_addr, keys.peer_identity.bytes, 6);
    deliver(r, [](const Callbacks& c, rsi_bt_event_le_security_keys_t* e) {
        if (c.security_keys)
            c.security_keys(e);
    });
}

void encrypted() {
    rsi_bt_event_encryption_enabled_t r = record_for_peer<rsi_bt_event_encryption_enabled_t>();
    r.enabled = 1;
    r.sc_enable = 1;  // the only pairing this processor does
    // The event goes out even if the host has no key to give; localltk then stays zero.
    if (const std::optional<Key128> ltk = host().link_key())
        memcpy(r.localltk, ltk->data(), 16);
    r.dev_addr_type = reported_peer().type;
    deliver(r, [](const Callbacks& c, rsi_bt_event_encryption_enabled_t* e) {
        if (c.encrypt_started)
            c.encrypt_started(0, e);
    });
}

void pairing_requested() {
    // The host may have no request any more by now, and then no event is made.
    const auto request = host().pairing_request();
    if (!request)
        return;
    rsi_bt_event_smp_resp_t r = record_for_peer<rsi_bt_event_smp_resp_t>();
    // Octet 0 is the PDU code, so the fields start at 1. A request of 01 03 00 0D 10 02 02 gives
    // io_cap 3, auth_req 0x0D, a key size of 16 and both distributions 0x02.
    r.io_cap = (*request)[1];
    r.oob_data = (*request)[2];
    r.auth_req = (*request)[3];
    r.min_req_key_size = (*request)[4];
    r.ini_key_distribution = (*request)[5];
    r.resp_key_distribution = (*request)[6];
    deliver(r, [](const Callbacks& c, rsi_bt_event_smp_resp_t* e) {
        if (c.smp_response)
            c.smp_response(e);
    });
}

void ltk_requested(uint16_t ediv, uint64_t rand) {
    rsi_bt_event_le_ltk_request_t r = record_for_peer<rsi_bt_event_le_ltk_request_t>();
    r.localediv = ediv;
    // Copies the number as it lies in memory, so on a little-endian host the least significant
    // octet comes first.
    memcpy(r.localrand, &rand, 8);
    r.dev_addr_type = reported_peer().type;
    deliver(r, [](const Callbacks& c, rsi_bt_event_le_ltk_request_t* e) {
        if (c.ltk_request)
            c.ltk_request(e);
    });
}

}  // namespace

// Builds the table through which the host reports to this layer. The handlers capture nothing and
// reach everything through state() and host(); each fills a record at once and leaves the
// firmware's callback to deliver.
ble::BleHostEvents events() {
    ble::BleHostEvents e;
    e.accept = accept;
    e.connected = connected;
    e.disconnected = disconnected;
    e.write = write;
    e.read = read;
    e.mtu_changed = [](uint16_t mtu) {
        rsi_ble_event_mtu_t r = record_for_peer<rsi_ble_event_mtu_t>();
        r.mtu_size = mtu;
        deliver(r, [](const Callbacks& c, rsi_ble_event_mtu_t* ev) {
            if (c.mtu)
                c.mtu(ev);
        });
    };
    e.indication_confirmed = [](uint16_t status) {
        rsi_ble_set_att_resp_t r = record_for_peer<rsi_ble_set_att_resp_t>();
        // The status is captured because the callback takes it as an argument of its own and not
        // in the record.
        deliver(r, [status](const Callbacks& c, rsi_ble_set_att_resp_t* ev) {
            if (c.indication_confirmation)
                c.indication_confirmation(status, ev);
        });
    };
    e.keep_subscriptions = keep_subscriptions;
    e.pairing_requested = pairing_requested;
    e.paired = security_keys;
    e.pairing_failed = [](uint8_t reason) {
        rsi_bt_event_smp_failed_t r = record_for_peer<rsi_bt_event_smp_failed_t>();
        deliver(r, [reason](const Callbacks& c, rsi_bt_event_smp_failed_t* ev) {
            if (c.smp_failed)
                c.smp_failed(reason, ev);
        });
    };
    e.encrypted = encrypted;
    e.ltk_requested = ltk_requested;
    e.phy_updated = [](uint8_t tx, uint8_t rx) {
        rsi_ble_event_phy_update_t r = record_for_peer<rsi_ble_event_phy_update_t>();
        r.TxPhy = tx;
        r.RxPhy = rx;
        deliver(r, [](const Callbacks& c, rsi_ble_event_phy_update_t* ev) {
            if (c.phy_update)
                c.phy_update(ev);
        });
    };
    e.data_length_changed = [](uint16_t tx_octets, uint16_t tx_time, uint16_t rx_octets,
                               uint16_t rx_time) {
        rsi_ble_event_data_length_update_t r =
            record_for_peer<rsi_ble_event_data_length_update_t>();
        r.MaxTxOctets = tx_octets;
        r.MaxTxTime = tx_time;
        r.MaxRxOctets = rx_octets;
        r.MaxRxTime = rx_time;
        deliver(r, [](const Callbacks& c, rsi_ble_event_data_length_update_t* ev) {
            if (c.data_length_update)
                c.data_length_update(ev);
        });
    };
    e.connection_updated = [](uint16_t interval, uint16_t latency, uint16_t timeout) {
        rsi_ble_event_conn_update_t r = record_for_peer<rsi_ble_event_conn_update_t>();
        r.conn_interval = interval;
        r.conn_latency = latency;
        r.timeout = timeout;
        deliver(r, [](const Callbacks& c, rsi_ble_event_conn_update_t* ev) {
            // The 0 is the status argument: this handler only ever reports an update that took
            // place.
            if (c.conn_update_complete)
                c.conn_update_complete(ev, 0);
        });
    };
    e.remote_features = [](const uint8_t(&features)[8]) {
        rsi_ble_event_remote_features_t r = record_for_peer<rsi_ble_event_remote_features_t>();
        // features is a reference to the caller's array, so its 8 octets are copied now and not
        // when the event runs.
        memcpy(r.remote_features, features, 8);
        deliver(r, [](const Callbacks& c, rsi_ble_event_remote_features_t* ev) {
            if (c.remote_features)
                c.remote_features(ev);
        });
    };
    e.acl_drained = [] {
        // Reads and clears the wish in one atomic step, so one request for more data yields at
        // most one event however often the queue drains.
        if (!state().more_data_wanted.exchange(false))
            return;
        // This record names its address field differently, so record_for_peer does not fit and the
        // address is filled in by hand.
        rsi_ble_event_le_dev_buf_ind_t r{};
        uint8_t buffers;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            memcpy(r.remote_dev_bd_addr, state().peer.bytes, 6);
            buffers = state().notify_buffers;
        }
        r.no_of_buffers = buffers;
        deliver(r, [](const Callbacks& c, rsi_ble_event_le_dev_buf_ind_t* ev) {
            if (c.more_data_request)
                c.more_data_request(ev);
        });
    };
    return e;
}

}  // namespace vesk_nwp::radio

using vesk_nwp::radio::state;

// Parameters are matched by position; the unnamed ones are accepted and dropped. A call replaces
// all five callbacks kept here, so passing null for one turns its event off.
extern "C" void rsi_ble_gap_register_callbacks(
    rsi_ble_on_unused_event_t, rsi_ble_on_disconnect_t disconnect, rsi_ble_on_unused_event_t,
    rsi_ble_on_phy_update_complete_t phy_update, rsi_ble_on_data_length_update_t data_length_update,
    rsi_ble_on_enhance_connect_t enhance_connect, rsi_ble_on_unused_event_t,
    rsi_ble_on_conn_update_complete_t conn_update_complete, rsi_ble_on_unused_event_t) {
    vesk_nwp::kit_start();
    // The set is stored under the lock, so the copy that deliver takes holds either the old
    // callbacks or the new ones, never a mixture.
    std::lock_guard<std::mutex> lock(state().mutex);
    vesk_nwp::radio::Callbacks& c = state().callbacks;
    c.disconnect = disconnect;
    c.phy_update = phy_update;
    c.data_length_update = data_length_update;
    c.enhance_connect = enhance_connect;
    c.conn_update_complete = conn_update_complete;
}

// Sets just these two and leaves the callbacks of the other registrations as they are.
extern "C" void rsi_ble_gap_extended_register_callbacks(
    rsi_ble_on_remote_features_t remote_features, rsi_ble_on_le_more_data_req_t more_data_request) {
    vesk_nwp::kit_start();
    std::lock_guard<std::mutex> lock(state().mutex);
    state().callbacks.remote_features = remote_features;
    state().callbacks.more_data_request = more_data_request;
}

// Of the eighteen positions only the 8th, 11th, 12th and 18th are kept. With no read_request
// registered, a read that read() left pending brings no callback to answer it.
extern "C" void rsi_ble_gatt_register_callbacks(
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_gatt_write_event_t write_event, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_read_req_event_t read_request, rsi_ble_on_mtu_event_t mtu,
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t,
    rsi_ble_on_event_indication_confirmation_t indication_confirmation) {
    vesk_nwp::kit_start();
    std::lock_guard<std::mutex> lock(state().mutex);
    vesk_nwp::radio::Callbacks& c = state().callbacks;
    c.write_event = write_event;
    c.read_request = read_request;
    c.mtu = mtu;
    c.indication_confirmation = indication_confirmation;
}

// Keeps the five pairing callbacks at positions 2, 4, 5, 8 and 9. Events already queued use
// whatever is registered when they run.
extern "C" void rsi_ble_smp_register_callbacks(
    rsi_ble_on_unused_event_t, rsi_bt_on_smp_response_t smp_response, rsi_ble_on_unused_event_t,
    rsi_bt_on_smp_failed_t smp_failed, rsi_bt_on_encrypt_started_t encrypt_started,
    rsi_ble_on_unused_event_t, rsi_ble_on_unused_event_t, rsi_bt_on_le_ltk_req_event_t ltk_request,
    rsi_bt_on_le_security_keys_t security_keys, rsi_ble_on_unused_event_t,
    rsi_ble_on_unused_event_t) {
    vesk_nwp::kit_start();
    std::lock_guard<std::mutex> lock(state().mutex);
    vesk_nwp::radio::Callbacks& c = state().callbacks;
    c.smp_response = smp_response;
    c.smp_failed = smp_failed;
    c.encrypt_started = encrypt_started;
    c.ltk_request = ltk_request;
    c.security_keys = security_keys;
}
