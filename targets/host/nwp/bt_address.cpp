// The processor's Bluetooth device address: a random static address made once per device and
// kept in the state directory ("nwp-bt-address"), as the MAC is.
#include <string.h>
#include <sys/random.h>

#include <mutex>
#include <string>

#include "nwp_private.h"
#include "rsi_bt_address.h"
#include "vesk_chip_control.h"

namespace {

constexpr char ADDRESS_FILE[] = "nwp-bt-address";
constexpr size_t ADDRESS_SIZE = 6;

void device_address(uint8_t* out) {
    static std::once_flag once;
    static uint8_t address[ADDRESS_SIZE];
    std::call_once(once, [] {
        vesk_nwp::HostHeap host;
        std::string stored;
        if (!vesk_chip_state_dir().empty() && vesk_chip_state_read_file(ADDRESS_FILE, stored) &&
            stored.size() == ADDRESS_SIZE) {
            memcpy(address, stored.data(), ADDRESS_SIZE);
            return;
        }
        while (getrandom(address, ADDRESS_SIZE, 0) != static_cast<ssize_t>(ADDRESS_SIZE)) {
        }
        address[ADDRESS_SIZE - 1] |= 0xC0;  // random static: the two top bits of the MSB set
        if (!vesk_chip_state_dir().empty()) {
            vesk_chip_state_write_file(ADDRESS_FILE, address, ADDRESS_SIZE);
        }
    });
    memcpy(out, address, ADDRESS_SIZE);
}

}  // namespace

extern "C" int32_t rsi_bt_get_local_device_address(uint8_t* resp) {
    if (resp == nullptr) {
        return -2;
    }
    device_address(resp);
    return 0;
}
