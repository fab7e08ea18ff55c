// The kit's network manager: boot through the interface's init operation, the station profile,
// the credential slots, and up/down through the firmware's station operations. Credentials stay
// in the processor's memory only, wiped when replaced; nothing of them reaches the state
// directory.
#include <string.h>

#include <map>

#include "nwp_private.h"
#include "sl_net.h"
#include "wifi_private.h"

namespace vesk_nwp::wifi {

namespace {

// The same limit parse_access_point sets for a passphrase, so each key an access point can have
// fits a credential slot.
constexpr uint32_t CREDENTIAL_MAX_BYTES = 64;

// Guarded by the shared lock(). profile_set tells a stored profile from the zeroed one the struct
// starts with.
struct Manager {
    bool profile_set = false;
    sl_net_wifi_client_profile_t profile{};
    std::map<uint32_t, std::string> credentials;
};

// Built on the first call and never deleted, so the reference stays valid until the process ends.
Manager& manager() {
    static Manager* const m = [] {
        HostHeap host;
        return new Manager();
    }();
    return *m;
}

// The writes go through a volatile pointer because the text is cleared right after; plain writes
// to it could be optimised away as having no effect.
void wipe(std::string& text) {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); i++) {
        p[i] = 0;
    }
    text.clear();
}

}  // namespace

// Takes no lock; the caller holds it, as sl_wifi_connect does. When the id is unknown, key keeps
// its old content, so the caller has to clear it.
bool credential_get(uint32_t id, std::string& key) {
    const auto it = manager().credentials.find(id);
    if (it == manager().credentials.end()) {
        return false;
    }
    key = it->second;
    return true;
}

// Each key is overwritten before the map is emptied, since clearing the map only frees the
// strings' memory. Like credential_get, it takes no lock.
void credentials_clear() {
    for (auto& [id, key] : manager().credentials) {
        wipe(key);
    }
    manager().credentials.clear();
}

}  // namespace vesk_nwp::wifi

using namespace vesk_nwp;
using namespace vesk_nwp::wifi;

// Only routes by interface and hands back the status of the chosen init operation; an interface
// other than these two is refused.
extern "C" sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration,
                                   void* network_context, sl_wifi_event_handler_t event_handler) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_init(interface, configuration, network_context,
                                           event_handler);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_init(interface, configuration, network_context, event_handler);
        default:
            return SL_STATUS_NOT_SUPPORTED;
    }
}

extern "C" sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                                          const sl_net_wifi_client_profile_t* profile) {
    // The null test stands before the length test, which reads through the pointer. The length
    // must not exceed the ssid array, so that readers of the stored profile can rely on it.
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE ||
        id != SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID || profile == nullptr ||
        profile->config.ssid.length > sizeof profile->config.ssid.value) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    // Copies the whole struct, so the caller's profile need not outlive the call. A second call
    // replaces the first.
    manager().profile = *profile;
    manager().profile_set = true;
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t id,
                                          sl_net_wifi_client_profile_t* profile) {
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE ||
        id != SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID || profile == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    // Without a stored profile the caller's struct is left untouched and the status says so,
    // instead of handing out zeroes.
    if (!manager().profile_set) {
        return SL_STATUS_NOT_AVAILABLE;
    }
    *profile = manager().profile;
    return SL_STATUS_OK;
}

// Accepts only a pre-shared key of 1 to 64 bytes, under an id other than the one that means no
// credential.
extern "C" sl_status_t sl_net_set_credential(sl_net_credential_id_t id,
                                             sl_net_credential_type_t type, const void* credential,
                                             uint32_t credential_length) {
    if (id == SL_NET_NO_CREDENTIAL_ID || type != SL_NET_WIFI_PSK || credential == nullptr ||
        credential_length == 0 || credential_length > CREDENTIAL_MAX_BYTES) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    HostHeap host;
    std::lock_guard<std::mutex> guard(lock());
    // Indexing creates an empty slot for a new id, and wiping that does nothing.
    std::string& slot = manager().credentials[id];
    // Has to come before the assign. If a 20-byte key were replaced by an 8-byte one in the same
    // buffer, the assign would write 8 bytes and a terminator and leave the old key's last 11 in
    // memory.
    wipe(slot);
    // Takes the given length and looks for no terminator, so the key may contain zero bytes.
    slot.assign(static_cast<const char*>(credential), credential_length);
    return SL_STATUS_OK;
}

// Holds no lock while the interface's operation runs and passes its status on unchanged.
extern "C" sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_up(interface, profile_id);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_up(interface, profile_id);
        default:
            return SL_STATUS_NOT_SUPPORTED;
    }
}

// The counterpart of sl_net_up, with the same choice of interfaces. The stored profile and
// credentials are not touched here.
extern "C" sl_status_t sl_net_down(sl_net_interface_t interface) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_down(interface);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_down(interface);
        default:
            return SL_STATUS_NOT_SUPPORTED;
    }
}
