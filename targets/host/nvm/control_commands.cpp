// The object store's control-socket commands (see vesk_nvm_control.h).
#include <stdint.h>

#include <string>

#include "vesk_chip_control_socket.h"
#include "vesk_nvm_control.h"

namespace {

using nlohmann::json;

// The key range of a request: first_key and last_key, every key by default.
bool key_range(const json& request, uint32_t& first, uint32_t& last, json& error) {
    // Both bounds are set before any check, so a request with only "first_key": 5 covers 5 to
    // UINT32_MAX.
    first = 0;
    last = UINT32_MAX;
    for (const char* name : {"first_key", "last_key"}) {
        if (!request.contains(name)) {
            continue;
        }
        const json& value = request[name];
        // Negative numbers, fractions and strings are refused. The value is compared as 64 bits
        // before it is narrowed, so 4294967296 is an error and does not wrap to key 0.
        if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
            error = vesk_chip_control_error(std::string("\"") + name + "\" must be a 32-bit key");
            return false;
        }
        (name[0] == 'f' ? first : last) = value.get<uint32_t>();
    }
    // Checked after the loop, when both bounds are final. Equal bounds are valid and select one
    // key.
    if (first > last) {
        error = vesk_chip_control_error("\"first_key\" is above \"last_key\"");
        return false;
    }
    return true;
}

// A count of 0 is accepted and strikes at the very next change in the range. The reply names the
// exit status that the client should then expect from the process.
json power_cut(const json& request) {
    if (!request.contains("count") || !request["count"].is_number_unsigned() ||
        request["count"].get<uint64_t>() > UINT32_MAX) {
        return vesk_chip_control_error("\"count\" must be a number of changes");
    }
    uint32_t first, last;
    json error;
    if (!key_range(request, first, last, error)) {
        return error;
    }
    vesk_nvm_arm_power_cut(request["count"].get<uint32_t>(), first, last);
    return {{"ok", true}, {"exit_status", VESK_NVM_POWER_CUT_EXIT_STATUS}};
}

json changes(const json& request) {
    uint32_t first, last;
    json error;
    if (!key_range(request, first, last, error)) {
        return error;
    }
    const VeskNvmChanges c = vesk_nvm_changes(first, last);
    return {{"ok", true}, {"writes", c.writes}, {"deletes", c.deletes}};
}

}  // namespace

void vesk_nvm_control_add_commands(void) {
    vesk_chip_control_add_command("nvm_power_cut", power_cut);
    vesk_chip_control_add_command("nvm_changes", changes);
}
