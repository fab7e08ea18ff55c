// The BLE GAP and SMP calls (rsi_ble_apis.h). The controller does legacy advertising only and
// nothing with accept or resolving lists, so the processor does that part itself: extended
// parameters become legacy ones, private addresses are resolved here and connections from
// outside the accept list are refused at once.
#include <string.h>
#include <sys/random.h>

#include "ble_radio.h"
#include "nwp_private.h"
#include "rsi_ble_apis.h"
#include "smp_crypto.h"

namespace {

using vesk_nwp::HostHeap;
using vesk_nwp::radio::host;
using vesk_nwp::radio::is_peer;
using vesk_nwp::radio::state;
namespace ble = vesk_nwp::ble;

// An event property word must hold both of these bits: 0x0013 has 0x10 and 0x01 and passes, while
// 0x0010 alone, a legacy but not connectable event, is refused.
constexpr uint16_t ADV_EVENT_CONNECTABLE = 0x0001;
constexpr uint16_t ADV_EVENT_LEGACY = 0x0010;
// Advertising intervals count in units of 0.625 ms, so the range runs from 20 ms to 10.24 s. The
// upper bound also lets the 32-bit parameters be cast to 16 bits without loss.
constexpr uint32_t LEGACY_INTERVAL_MIN = 0x0020;
constexpr uint32_t LEGACY_INTERVAL_MAX = 0x4000;
// Compared with >=, since own address types 2 and 3 both ask for a resolvable private address.
constexpr uint8_t OWN_ADDRESS_RESOLVABLE = 2;
constexpr uint8_t HCI_OWN_ADDRESS_RANDOM = 0x01;
constexpr uint8_t HCI_REMOTE_USER_TERMINATED = 0x13;
constexpr int8_t CHOSEN_TX_POWER_DBM = 0;

// Only bit 0 of the type is kept, so the identity address types 2 (public) and 3 (random) become
// plain 0 and 1 and compare equal to the same address given with the plain type. bytes must point
// to six readable octets.
ble::BleAddress address_of(const uint8_t* bytes, uint8_t type) {
    ble::BleAddress a;
    a.type = type & 0x01;
    memcpy(a.bytes, bytes, 6);
    return a;
}

// A resolvable private address of ours: prand with the top bits 01, and its hash under the
// local IRK (kept least significant octet first, ah takes it the other way round).
ble::BleAddress resolvable_address(const ble::Key128& local_irk) {
    // getrandom may return fewer bytes or be interrupted, so it is asked again until all three
    // octets come from one full read.
    uint8_t random[3];
    while (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    }
    // Random octets 11 22 FF give (0xFF & 0x3F) | 0x40 = 0x7F on top, so prand is 0x7F2211. The
    // top bits must be 01, or a peer (and resolve() here) would not take the address for a
    // resolvable one.
    const uint32_t prand =
        static_cast<uint32_t>(random[0] | random[1] << 8 | (random[2] & 0x3F) << 16 | 0x40 << 16);
    ble::Key128 irk;
    for (size_t i = 0; i < irk.size(); ++i)
        irk[i] = local_irk[irk.size() - 1 - i];
    const uint32_t hash = ble::ah(irk, prand);
    ble::BleAddress a;
    a.type = 1;
    // Hash in octets 0 to 2 and prand in octets 3 to 5, least significant first: prand 0x7F2211 is
    // stored as 11 22 7F. resolve() reads the same layout back.
    for (int i = 0; i < 3; ++i) {
        a.bytes[i] = static_cast<uint8_t>(hash >> (8 * i));
        a.bytes[3 + i] = static_cast<uint8_t>(prand >> (8 * i));
    }
    return a;
}

}  // namespace

// Turns one extended set into legacy parameters and settles the address to advertise from.
// Everything is checked before any state changes, and sel_tx_pwr is written only on success. The
// local IRK or random address has to be set before this call to be used by it, as the address is
// picked here and not when advertising starts.
extern "C" int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* params,
                                         int8_t* sel_tx_pwr) {
    // With min at least 0x20, max at most 0x4000 and min not above max, both ends are in range
    // without two more tests. At least one of the three primary channels must be chosen.
    if (params == nullptr || sel_tx_pwr == nullptr || params->adv_handle != 0 ||
        (params->adv_event_prop & (ADV_EVENT_LEGACY | ADV_EVENT_CONNECTABLE)) !=
            (ADV_EVENT_LEGACY | ADV_EVENT_CONNECTABLE) ||
        params->primary_adv_intterval_min < LEGACY_INTERVAL_MIN ||
        params->primary_adv_intterval_max > LEGACY_INTERVAL_MAX ||
        params->primary_adv_intterval_min > params->primary_adv_intterval_max ||
        (params->primary_adv_chnl_map & 0x07) == 0) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    ble::BleAddress address;
    {
        // The lock covers only the state. It is let go before the host is called, as in the other
        // calls here, and the address is carried out in a local copy.
        std::lock_guard<std::mutex> lock(state().mutex);
        state().filter_policy = params->adv_filter_policy;
        state().own_address_type = params->own_addr_type;
        // Each set-up with a resolvable type draws a new prand, so repeating this call is what
        // changes the private address. The other types use the address last stored in
        // state().random_address.
        address = params->own_addr_type >= OWN_ADDRESS_RESOLVABLE
                      ? resolvable_address(state().local_irk)
                      : state().random_address;
    }
    // Advertised from a random address in every case: the processor has no public one.
    host().set_random_address(address);
    host().set_advertising_parameters(static_cast<uint16_t>(params->primary_adv_intterval_min),
                                      static_cast<uint16_t>(params->primary_adv_intterval_max),
                                      HCI_OWN_ADDRESS_RANDOM, params->primary_adv_chnl_map & 0x07);
    *sel_tx_pwr = CHOSEN_TX_POWER_DBM;
    return RSI_SUCCESS;
}

// Stores one of the two payloads and hands both to the host together. A length of 0 empties the
// payload named and leaves the other as it was.
extern "C" int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* data) {
    // Legacy PDUs carry 31 bytes.
    if (data == nullptr || data->adv_handle != 0 || data->data_len > 31 ||
        (data->type != RSI_BLE_AE_DATA_ADVERTISING &&
         data->type != RSI_BLE_AE_DATA_SCAN_RESPONSE)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    std::vector<uint8_t> advertising, scan_response;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        std::vector<uint8_t>& target =
            data->type == RSI_BLE_AE_DATA_ADVERTISING ? state().advertising : state().scan_response;
        target.assign(data->data, data->data + data->data_len);
        // The host takes the pair at once, so the payload not named in this call is sent along
        // from the state. Passing only the new one would lose what an earlier call set.
        advertising = state().advertising;
        scan_response = state().scan_response;
    }
    host().set_advertising_payload(advertising, scan_response);
    return RSI_SUCCESS;
}

// The parameters are only checked for null: nothing is stored or passed to the host.
extern "C" int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t* params) {
    return params == nullptr ? RSI_ERROR_INVALID_PARAM : RSI_SUCCESS;
}

// Exactly one set with handle 0 is accepted, the same handle that the parameter and data calls
// insist on. Any nonzero enable starts advertising.
extern "C" int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* enable) {
    if (enable == nullptr || enable->no_of_sets != 1 || enable->adv_handle != 0) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    // A silent radio advertises to nobody: success all the same.
    if (enable->enable != 0) {
        host().start_advertising();
    } else {
        host().stop_advertising();
    }
    return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_clear_acceptlist(void) {
    HostHeap heap;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().accept_list.clear();
    return RSI_SUCCESS;
}

// Adds one entry, or fails with RSI_ERROR_BLE_DATABASE when kAcceptListSize entries are held.
// Duplicates are not looked for, so an address added twice takes two places.
extern "C" int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_addr, uint8_t dev_addr_type) {
    if (dev_addr == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().accept_list.size() == vesk_nwp::radio::kAcceptListSize) {
        return RSI_ERROR_BLE_DATABASE;
    }
    state().accept_list.push_back(address_of(dev_addr, dev_addr_type));
    return RSI_SUCCESS;
}

// A null address is not a parameter error here: is_peer() is false for it, so it gives
// RSI_ERROR_BLE_NOT_CONNECTED like an address that is not the connected central's. The other calls
// that begin with is_peer() share this.
extern "C" int32_t rsi_ble_disconnect(const uint8_t* dev_addr) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    HostHeap heap;
    host().disconnect(HCI_REMOTE_USER_TERMINATED);
    return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_setphy(const uint8_t* dev_addr, uint8_t tx_phy, uint8_t rx_phy,
                                  uint16_t coded_phy) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    HostHeap heap;
    // Not waited for: a controller may never answer, and the firmware learns from the event.
    host().set_phy(tx_phy, rx_phy, coded_phy);
    return RSI_SUCCESS;
}

// Success means that the request was handed to the host, not that the link now uses these lengths.
extern "C" int32_t rsi_ble_set_data_len(const uint8_t* dev_addr, uint16_t tx_octets,
                                        uint16_t tx_time) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    HostHeap heap;
    host().set_data_length(tx_octets, tx_time);
    return RSI_SUCCESS;
}

// Sets the allowance that rsi_ble_notify_value measures its backlog against. Mode 1 takes
// buf_count, which may not be 0 as no notification with data would then fit. Mode 0 ignores
// buf_count and goes back to 2 buffers.
extern "C" int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode,
                                                       uint8_t buf_count) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    if (buf_mode > 1 || (buf_mode == 1 && buf_count == 0)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // Taken only after is_peer(), which locks the same non-recursive mutex and would deadlock if
    // called under it.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().notify_buffers = buf_mode == 1 ? buf_count : 2;
    return RSI_SUCCESS;
}

// The address is always stored, but goes to the host at once only while the own address type is
// not a resolvable one.
extern "C" int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr) {
    if (random_addr == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    const ble::BleAddress address = address_of(random_addr, 1);
    bool own;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().random_address = address;
        // Under a resolvable type the host holds a generated private address, which this static
        // one must not replace. The stored value then waits for a set-up with type 0 or 1.
        own = state().own_address_type < OWN_ADDRESS_RESOLVABLE;
    }
    if (own) {
        host().set_random_address(address);
    }
    return RSI_SUCCESS;
}

// Bonding and Secure Connections are asked for every time, and MITM protection is added for any
// nonzero mitm_req. A refusal by the host is reported as no connection.
extern "C" int32_t rsi_ble_smp_pair_request(const uint8_t* dev_addr, uint8_t io_capability,
                                            uint8_t mitm_req) {
    (void)io_capability;  // the Pairing Response that follows carries it
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    HostHeap heap;
    const uint8_t auth = static_cast<uint8_t>(ble::smp::kAuthBonding | ble::smp::kAuthSc |
                                              (mitm_req != 0 ? ble::smp::kAuthMitm : 0));
    return host().request_pairing(auth) ? RSI_SUCCESS : RSI_ERROR_BLE_NOT_CONNECTED;
}

// Answers a pairing that is already waiting. If the host has none to answer, the result is
// RSI_ERROR_BLE_NO_PENDING_REQUEST, and unlike in the request the IO capability is used.
extern "C" int32_t rsi_ble_smp_pair_response(const uint8_t* dev_addr, uint8_t io_capability,
                                             uint8_t mitm_req) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    HostHeap heap;
    return host().respond_pairing(io_capability, mitm_req != 0) ? RSI_SUCCESS
                                                                : RSI_ERROR_BLE_NO_PENDING_REQUEST;
}

// Bit 0 of reply_type decides: set, the 16 octets at ltk are the key; clear, the host gets an
// empty optional, which stands for having no key. ltk may therefore be null only for the negative
// reply.
extern "C" int32_t rsi_ble_ltk_req_reply(const uint8_t* dev_addr, uint8_t reply_type,
                                         const uint8_t* ltk) {
    if (!is_peer(dev_addr)) {
        return RSI_ERROR_BLE_NOT_CONNECTED;
    }
    if ((reply_type & 0x01) != 0 && ltk == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    std::optional<ble::Key128> key;
    if ((reply_type & 0x01) != 0) {
        key.emplace();
        memcpy(key->data(), ltk, key->size());
    }
    return host().reply_ltk(key) ? RSI_SUCCESS : RSI_ERROR_BLE_NO_PENDING_REQUEST;
}

// Replaces the IRK made at start-up. The copy in the state feeds resolvable_address() from the
// next rsi_ble_set_ae_params on, and the host is given the same key so that both agree.
extern "C" int32_t rsi_ble_set_local_irk_value(const uint8_t* local_irk) {
    if (local_irk == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    HostHeap heap;
    ble::Key128 irk;
    memcpy(irk.data(), local_irk, irk.size());
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().local_irk = irk;
    }
    host().set_irk(irk);
    return RSI_SUCCESS;
}

// Keeps at most one entry for an identity address. Clearing ignores the other arguments, so they
// may be null. Removing an identity that is not listed succeeds.
extern "C" int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type,
                                      const uint8_t* remote_dev_address, const uint8_t* peer_irk,
                                      const uint8_t* local_irk) {
    (void)local_irk;  // one local IRK serves every entry (rsi_ble_set_local_irk_value)
    HostHeap heap;
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<vesk_nwp::radio::ResolvingEntry>& list = state().resolving_list;
    if (process_type == RSI_BLE_RESOLVLIST_CLEAR) {
        list.clear();
        return RSI_SUCCESS;
    }
    if (remote_dev_address == nullptr ||
        (process_type != RSI_BLE_RESOLVLIST_ADD && process_type != RSI_BLE_RESOLVLIST_REMOVE) ||
        (process_type == RSI_BLE_RESOLVLIST_ADD && peer_irk == nullptr)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const ble::BleAddress identity = address_of(remote_dev_address, remote_dev_addr_type);
    // Erasing first serves both remove and add. An add for a known identity replaces its key, and
    // since the size is tested afterwards this works on a full list too: one entry goes, then one
    // comes.
    std::erase_if(list,
                  [&](const vesk_nwp::radio::ResolvingEntry& e) { return e.identity == identity; });
    if (process_type == RSI_BLE_RESOLVLIST_ADD) {
        if (list.size() == vesk_nwp::radio::kResolvingListSize) {
            return RSI_ERROR_BLE_DATABASE;
        }
        vesk_nwp::radio::ResolvingEntry entry{identity, {}};
        // Kept in the octet order given. resolve() reverses it for ah, just as
        // resolvable_address() does with the local IRK.
        memcpy(entry.peer_irk.data(), peer_irk, entry.peer_irk.size());
        list.push_back(entry);
    }
    return RSI_SUCCESS;
}

// Gives the capacity of the list, not the number of entries in it.
extern "C" int32_t rsi_ble_get_resolving_list_size(uint8_t* size) {
    if (size == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    *size = static_cast<uint8_t>(vesk_nwp::radio::kResolvingListSize);
    return RSI_SUCCESS;
}

// Switching resolution off leaves the list in place: resolve() just returns addresses unchanged
// until it is switched on again.
extern "C" int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t timeout) {
    (void)timeout;  // the local address is made new at each advertising set-up instead
    std::lock_guard<std::mutex> lock(state().mutex);
    state().resolution = enable != 0;
    return RSI_SUCCESS;
}

// Checks the arguments only. Modes 0 and 1 are accepted, and the address is not looked up in the
// resolving list.
extern "C" int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type,
                                            const uint8_t* remote_dev_address,
                                            uint8_t privacy_mode) {
    (void)remote_dev_addr_type;
    // Both modes take a listed central by its identity address as well as by its private ones.
    return remote_dev_address == nullptr || privacy_mode > 1 ? RSI_ERROR_INVALID_PARAM
                                                             : RSI_SUCCESS;
}
