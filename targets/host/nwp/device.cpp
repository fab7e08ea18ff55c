// The processor's identity. The MAC is made once per device (a locally administered unicast
// address from the host's random source) and kept in the state directory, so it survives a
// restart as the chip's programmed address does.
#include <string.h>
#include <sys/random.h>

#include <mutex>
#include <string>

#include "nwp_private.h"
#include "sl_wifi_device.h"
#include "vesk_chip_control.h"

namespace {

constexpr char IDENTITY_FILE[] = "nwp-mac";

// The firmware this simulated processor reports: 1b11.2.10.1.0.4.36 in the report's format.
constexpr sl_wifi_firmware_version_t FIRMWARE_VERSION = {0x1B, 0x11, 2, 10, 1, 0, 4, 36};

sl_mac_address_t device_mac() {
    static std::once_flag once;
    static sl_mac_address_t mac;
    std::call_once(once, [] {
        vesk_nwp::HostHeap host;
        std::string stored;
        if (!vesk_chip_state_dir().empty() && vesk_chip_state_read_file(IDENTITY_FILE, stored) &&
            stored.size() == sizeof mac.octet) {
            memcpy(mac.octet, stored.data(), sizeof mac.octet);
            return;
        }
        while (getrandom(mac.octet, sizeof mac.octet, 0) != sizeof mac.octet) {
        }
        mac.octet[0] = static_cast<uint8_t>((mac.octet[0] & 0xFC) | 0x02);
        if (!vesk_chip_state_dir().empty()) {
            vesk_chip_state_write_file(IDENTITY_FILE, mac.octet, sizeof mac.octet);
        }
    });
    return mac;
}

}  // namespace

extern "C" sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface,
                                               sl_mac_address_t* mac) {
    if (mac == nullptr || (interface & SL_WIFI_CLIENT_INTERFACE) == 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    *mac = device_mac();
    return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    if (version == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    *version = FIRMWARE_VERSION;
    return SL_STATUS_OK;
}
