// Control-socket request lines, as a client writes them, through the parser, the built-in
// commands and the flash store's (a power cut armed here never strikes: nothing writes the store).
// Every line gets one reply line that is a JSON object with "ok". Requests that would hold the
// board longer than a few milliseconds (timed patterns, the encoder's settle wait) are skipped:
// playing them is waiting, not parsing.

#include <stdint.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_expect.h"
#include "vesk_chip_control_socket.h"
#include "vesk_nvm_control.h"

namespace {

using nlohmann::json;

constexpr int64_t HOLD_MS_MAX = 5;

bool holds_long(const std::string& line) {
    // Deep lines are refused before any parsing; the limit is what this guards.
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("pattern")) {
        return false;
    }
    if (request.value("cmd", json()) == "encoder" &&
        (!request.contains("settle_ms") || !request["settle_ms"].is_number_integer() ||
         request["settle_ms"].get<int64_t>() > HOLD_MS_MAX)) {
        return true;
    }
    const json& pattern = request["pattern"];
    if (!pattern.is_array()) {
        return false;
    }
    int64_t total = 0;
    for (const json& step : pattern) {
        if (step.is_array() && step.size() == 2 && step[1].is_number_integer()) {
            const int64_t hold = step[1].get<int64_t>();
            total += hold > 0 ? std::min<int64_t>(hold, HOLD_MS_MAX + 1) : 0;
        }
    }
    return total > HOLD_MS_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vesk_nvm_control_add_commands();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string::npos || holds_long(line)) {
        return 0;
    }
    const json reply = json::parse(vesk_chip_control_handle_line(line), nullptr, false);
    EXPECT(reply.is_object());
    EXPECT(reply.contains("ok") && reply["ok"].is_boolean());
    EXPECT(reply["ok"] == true || reply["error"].is_string());
    return 0;
}
