// The processor's control-socket commands (see vesk_nwp_control.h).
#include <string>

#include "vesk_chip_control_socket.h"
#include "vesk_nwp_control.h"

namespace {

using nlohmann::json;

// Handles two control-socket requests: one arms a simulated power cut in the flash, the other
// turns the crypto engine's key wrapping on or off. Both check their JSON fields first, so a
// refused request changes nothing.
json power_cut(const json& request) {
    const std::string point = request.value("point", "program");
    if (point != "program" && point != "erase") {
        return vesk_chip_control_error("\"point\" is program or erase");
    }
    if (!request.contains("count") || !request["count"].is_number_unsigned()) {
        return vesk_chip_control_error("\"count\" must be a number of bytes or sectors");
    }
    // The count is of events still allowed: with 3, three bytes are programmed and the process
    // exits before the fourth; with 0 it exits at the first.
    vesk_nwp_flash_arm_power_cut(
        point == "program" ? VeskNwpPowerCutPointProgram : VeskNwpPowerCutPointErase,
        request["count"].get<uint32_t>(), VeskNwpPowerCutActionExit);
    return {{"ok", true}, {"exit_status", VESK_NWP_POWER_CUT_EXIT_STATUS}};
}

json wrap_engine(const json& request) {
    if (!request.contains("supported") || !request["supported"].is_boolean()) {
        return vesk_chip_control_error("\"supported\" must be true or false");
    }
    vesk_nwp_crypto_set_wrap_supported(request["supported"].get<bool>());
    return {{"ok", true}};
}

}  // namespace

void vesk_nwp_control_add_commands(void) {
    vesk_chip_control_add_command("nwp_power_cut", power_cut);
    vesk_chip_control_add_command("nwp_wrap", wrap_engine);
}
