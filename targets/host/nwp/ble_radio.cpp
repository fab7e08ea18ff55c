// The BLE radio's state and its host (see ble_radio.h).
#include "ble_radio.h"

#include <string.h>
#include <sys/random.h>

#include "nwp_private.h"
#include "rsi_bt_address.h"
#include "smp_crypto.h"
#include "vesk_nwp_control.h"

namespace vesk_nwp::radio {

// Built on first use by placement new into static storage. Only the pointer is a static object, so
// no destructor is registered, and the language makes the first call thread-safe.
State& state() {
    // Never destroyed: the kit task may still deliver events during static destruction.
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* const instance = [] {
        HostHeap heap;
        State* s = new (storage) State();
        // Until the firmware gives one, an identity key of the processor's own making.
        while (getrandom(s->local_irk.data(), s->local_irk.size(), 0) !=
               static_cast<ssize_t>(s->local_irk.size())) {
        }
        return s;
    }();
    return *instance;
}

// Kept in static storage like state(), so it too is never destroyed. The host is built around
// events() on first use, but runs only after start().
ble::BleHost& host() {
    alignas(ble::BleHost) static unsigned char storage[sizeof(ble::BleHost)];
    static ble::BleHost* const instance = [] {
        HostHeap heap;
        return new (storage) ble::BleHost(events());
    }();
    return *instance;
}

// The device address, marked random, serves as both the identity and the first random address. It
// holds until rsi_ble_set_random_address_with_value replaces the latter.
bool start(const std::string& transport, std::string& error) {
    HostHeap heap;
    ble::BleAddress identity;
    identity.type = 1;
    (void)rsi_bt_get_local_device_address(identity.bytes);
    ble::Key128 irk;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().random_address = identity;
        irk = state().local_irk;
    }
    return host().start(transport, identity, irk, error);
}

// Takes the state's mutex, so it must not be called with that held. Only the six octets are
// compared, not the address type.
bool is_peer(const uint8_t* address) {
    if (address == nullptr)
        return false;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.connected && memcmp(s.peer.bytes, address, 6) == 0;
}

// Maps a private address to the first listed identity whose key gives its hash, otherwise returns
// it unchanged. It takes no lock itself.
ble::BleAddress resolve(const ble::BleAddress& address) {
    State& s = state();
    // Resolvable private addresses: random, the two top bits 01.
    if (!s.resolution || address.type != 1 || (address.bytes[5] >> 6) != 0x01)
        return address;
    // Octets 3 to 5 of 11 22 7F give prand 0x7F2211, and octets 0 to 2 give the hash likewise.
    const uint32_t prand = address.bytes[3] | address.bytes[4] << 8 | address.bytes[5] << 16;
    const uint32_t hash = address.bytes[0] | address.bytes[1] << 8 | address.bytes[2] << 16;
    for (const ResolvingEntry& entry : s.resolving_list) {
        ble::Key128 irk;
        for (size_t i = 0; i < irk.size(); ++i)
            irk[i] = entry.peer_irk[irk.size() - 1 - i];
        if (ble::ah(irk, prand) == hash)
            return entry.identity;
    }
    return address;
}

}  // namespace vesk_nwp::radio

// transport must not be null, as it becomes a std::string. The reason for a failure is cut to
// error_size and always terminated.
bool vesk_nwp_ble_start(const char* transport, char* error, size_t error_size) {
    std::string why;
    if (vesk_nwp::radio::start(transport, why))
        return true;
    if (error != nullptr && error_size > 0)
        snprintf(error, error_size, "%s", why.c_str());
    return false;
}

// Once connected is cleared, is_peer() fails for every address. The lists and keys in the state
// are kept.
void vesk_nwp_ble_stop(void) {
    vesk_nwp::HostHeap heap;
    vesk_nwp::radio::host().stop();
    std::lock_guard<std::mutex> lock(vesk_nwp::radio::state().mutex);
    vesk_nwp::radio::state().connected = false;
}
