// The control socket: JSON lines in, JSON lines out, for the board's inputs and outputs and for
// whatever other simulated blocks register. Built without exceptions: every field is checked for
// presence and type before it is read.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "periph_private.h"
#include "vesk_chip_control.h"
#include "vesk_chip_control_socket.h"
#include "vesk_chip_qei.h"

using nlohmann::json;

namespace {

constexpr size_t REQUEST_LINE_MAX = 65536;
// Requests are flat objects with short lists; the parser, the copy and the dump of a value all
// recurse once per level, so a deeper line is refused before it reaches them.
constexpr size_t REQUEST_NESTING_MAX = 16;

// Commands can be added from other threads while the socket thread looks them up, so access to the
// map after its construction holds the mutex. The map is sorted, so "help" lists the names in
// order.
struct Registry {
    std::mutex mutex;
    std::map<std::string, VeskChipControlHandler> commands;
};

Registry& registry();

// A JSON integer that fits int64_t: an unsigned one above INT64_MAX would read as negative.
bool as_integer(const json& value, int64_t* out) {
    // 9223372036854775808 parses as unsigned and is refused here instead of turning negative; 1.0
    // is a float and is refused as well.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX})) {
        return false;
    }
    *out = value.get<int64_t>();
    return true;
}

// Like the two getters below, this returns false for a missing key or a wrong type and then leaves
// *out as it was.
bool get_integer(const json& request, const char* key, int64_t* out) {
    const auto it = request.find(key);
    return it != request.end() && as_integer(*it, out);
}

bool get_string(const json& request, const char* key, std::string* out) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) {
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

bool get_bool(const json& request, const char* key, bool* out) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_boolean()) {
        return false;
    }
    *out = it->get<bool>();
    return true;
}

// The index into this list is used as the bank number, so the order must follow the bank
// constants, as in BANK_PINS.
constexpr const char* BANK_NAMES[VESK_CHIP_GPIO_BANK_COUNT] = {"hp", "ulp", "uulp"};
constexpr uint32_t BANK_PINS[VESK_CHIP_GPIO_BANK_COUNT] = {
    VESK_CHIP_GPIO_HP_PINS, VESK_CHIP_GPIO_ULP_PINS, VESK_CHIP_GPIO_UULP_PINS};
// The index that find_name() returns is cast straight to the button or switch enum, so both lists
// must stay in enum order.
constexpr const char* BUTTON_NAMES[VeskChipButtonCount] = {"ok", "back", "start_pause"};
constexpr const char* SWITCH_NAMES[VeskChipSwitchCount] = {"busy", "status", "off", "apps",
                                                           "settings"};

template <size_t N>
int find_name(const char* const (&names)[N], const std::string& name) {
    for (size_t i = 0; i < N; i++) {
        if (name == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Bank and pin of a request, or an error text.
std::string get_pin(const json& request, int* bank, uint32_t* pin) {
    std::string name;
    int64_t number = 0;
    // The bank comes first because the pin's upper limit depends on it. After a failure *bank may
    // be -1, so callers must test the returned text before they use either value.
    if (!get_string(request, "bank", &name) || (*bank = find_name(BANK_NAMES, name)) < 0) {
        return "\"bank\" must be \"hp\", \"ulp\" or \"uulp\"";
    }
    if (!get_integer(request, "pin", &number) || number < 0 || number >= BANK_PINS[*bank]) {
        return "\"pin\" must be a pin number of the bank";
    }
    *pin = static_cast<uint32_t>(number);
    return "";
}

// A timed pattern, [[value, hold_ms], ...]: what bouncing contacts and a turning knob do.
struct PatternStep {
    int64_t value;  // pin level (0, 1, VESK_CHIP_PIN_RELEASE for null) or encoder steps
    int64_t hold_ms;
};

// Long enough for any bounce or turn; short enough not to hold the socket's one thread for long.
constexpr int64_t PATTERN_TOTAL_MS_MAX = 30000;
constexpr size_t PATTERN_STEPS_MAX = 4096;

// Validates the whole list and fills steps; an empty string means success. The caller must have
// checked that "pattern" exists, because the iterator is not compared with end(). After an error
// steps may hold the entries read so far and must not be played. With levels true,
// [[0,5],[1,3],[null,0]] gives three steps lasting 8 ms in total: low, high, released.
std::string get_pattern(const json& request, bool levels, std::vector<PatternStep>* steps) {
    const auto it = request.find("pattern");
    const char* shape = levels ? "\"pattern\" must be a list of [level 0|1|null, hold_ms]"
                               : "\"pattern\" must be a list of [steps, hold_ms]";
    if (!it->is_array() || it->empty() || it->size() > PATTERN_STEPS_MAX) {
        return shape;
    }
    int64_t total_ms = 0;
    for (const json& entry : *it) {
        PatternStep step = {0, 0};
        if (!entry.is_array() || entry.size() != 2 || !as_integer(entry[1], &step.hold_ms)) {
            return shape;
        }
        // null is not an integer, so it has to be caught before as_integer() rejects it.
        if (levels && entry[0].is_null()) {
            step.value = VESK_CHIP_PIN_RELEASE;
        } else if (!as_integer(entry[0], &step.value)) {
            return shape;
        }
        // Limiting each hold also keeps the sum small: at most 4096 * 30000 = 122880000 ms, far
        // inside int64_t, so the total can be tested once after the loop.
        if ((levels && step.value != 0 && step.value != 1 && step.value != VESK_CHIP_PIN_RELEASE) ||
            (!levels && (step.value < -65536 || step.value > 65536)) || step.hold_ms < 0 ||
            step.hold_ms > PATTERN_TOTAL_MS_MAX) {
            return shape;
        }
        total_ms += step.hold_ms;
        steps->push_back(step);
    }
    if (total_ms > PATTERN_TOTAL_MS_MAX) {
        return "a pattern lasts at most 30000 ms";
    }
    return "";
}

void hold(int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

json command_pin(const json& request) {
    int bank = 0;
    uint32_t pin = 0;
    const std::string problem = get_pin(request, &bank, &pin);
    if (!problem.empty()) {
        return vesk_chip_control_error(problem);
    }
    if (request.contains("pattern")) {
        std::vector<PatternStep> steps;
        const std::string bad = get_pattern(request, true, &steps);
        if (!bad.empty()) {
            return vesk_chip_control_error(bad);
        }
        // The pattern is fully checked by now, so a bad entry leaves the pin untouched. Each drive
        // takes and releases the chip's mutex itself, and the sleep does not hold it, so the model
        // keeps running between steps.
        for (const PatternStep& step : steps) {
            vesk_chip_pin_drive(bank, pin, static_cast<int>(step.value));
            hold(step.hold_ms);
        }
        // Read back rather than echoed: the level can differ from the last drive, for example on
        // the knob's pads, which follow the encoder.
        return {{"level", vesk_chip_pin_level(bank, pin) ? 1 : 0}};
    }
    const auto level = request.find("level");
    int64_t value = 0;
    if (level != request.end() && level->is_null()) {
        vesk_chip_pin_drive(bank, pin, VESK_CHIP_PIN_RELEASE);
    } else if (get_integer(request, "level", &value) && (value == 0 || value == 1)) {
        vesk_chip_pin_drive(bank, pin, static_cast<int>(value));
    } else {
        return vesk_chip_control_error("\"level\" must be 0, 1 or null");
    }
    return {{"level", vesk_chip_pin_level(bank, pin) ? 1 : 0}};
}

json command_pin_read(const json& request) {
    int bank = 0;
    uint32_t pin = 0;
    const std::string problem = get_pin(request, &bank, &pin);
    if (!problem.empty()) {
        return vesk_chip_control_error(problem);
    }
    return {{"level", vesk_chip_pin_level(bank, pin) ? 1 : 0}};
}

json command_button(const json& request) {
    std::string name;
    bool pressed = false;
    int button = -1;
    if (!get_string(request, "button", &name) || (button = find_name(BUTTON_NAMES, name)) < 0) {
        return vesk_chip_control_error("\"button\" must be \"ok\", \"back\" or \"start_pause\"");
    }
    if (!get_bool(request, "pressed", &pressed)) {
        return vesk_chip_control_error("\"pressed\" must be true or false");
    }
    vesk_chip_button_set(static_cast<VeskChipButton>(button), pressed);
    // handle() adds "ok": true to this empty object.
    return json::object();
}

json command_switch(const json& request) {
    std::string name;
    int position = -1;
    if (!get_string(request, "position", &name) || (position = find_name(SWITCH_NAMES, name)) < 0) {
        return vesk_chip_control_error(
            "\"position\" must be \"busy\", \"status\", \"off\", \"apps\" or \"settings\"");
    }
    vesk_chip_switch_set(static_cast<VeskChipSwitchPosition>(position));
    return json::object();
}

constexpr const char* QEI_EVENT_NAMES[] = {"start", "rotation", "stop"};

json qei_events_json(const std::vector<VeskChipQeiEvent>& events) {
    json out = json::array();
    for (const VeskChipQeiEvent& e : events) {
        // A code other than the first two is named "stop".
        const int index = e.event == VESK_CHIP_QEI_EVENT_MOTION            ? 0
                          : e.event == VESK_CHIP_QEI_EVENT_VELOCITY_WINDOW ? 1
                                                                           : 2;
        out.push_back(
            {{"t_us", e.time_us}, {"event", QEI_EVENT_NAMES[index]}, {"position", e.position}});
    }
    return out;
}

// A timed turn: each step turns the knob, then holds. The reply waits (up to settle_ms, default
// 1000) for the decoder to report the knob stopped and lists the events it raised meanwhile:
// "start" (motion), "rotation" (a velocity window with movement), "stop" (one without).
json command_encoder_pattern(const json& request) {
    std::vector<PatternStep> steps;
    const std::string bad = get_pattern(request, false, &steps);
    if (!bad.empty()) {
        return vesk_chip_control_error(bad);
    }
    int64_t settle_ms = 1000;
    if (request.contains("settle_ms") &&
        (!get_integer(request, "settle_ms", &settle_ms) || settle_ms < 0 || settle_ms > 10000)) {
        return vesk_chip_control_error("\"settle_ms\" must be 0..10000");
    }
    vesk_chip_qei_event_history(true);
    for (const PatternStep& step : steps) {
        vesk_chip_encoder_turn(static_cast<int32_t>(step.value));
        hold(step.hold_ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
    std::vector<VeskChipQeiEvent> events = vesk_chip_qei_event_history(false);
    // Wait until the newest event is the stop or the deadline passes. An empty history counts as
    // still waiting, and testing it first also protects back(). With settle_ms 0 the deadline is
    // already reached, so the list is read once.
    while ((events.empty() || events.back().event != VESK_CHIP_QEI_EVENT_VELOCITY_LESS) &&
           std::chrono::steady_clock::now() < deadline) {
        hold(1);
        events = vesk_chip_qei_event_history(false);
    }
    return {{"events", qei_events_json(events)}, {"position", vesk_chip_qei_position()}};
}

json command_encoder(const json& request) {
    if (request.contains("pattern")) {
        return command_encoder_pattern(request);
    }
    int64_t steps = 0;
    // A knob turns a few hundred steps at most; the limit keeps one request short.
    if (!get_integer(request, "steps", &steps) || steps < -65536 || steps > 65536) {
        return vesk_chip_control_error("\"steps\" must be an integer from -65536 to 65536");
    }
    vesk_chip_encoder_turn(static_cast<int32_t>(steps));
    return json::object();
}

json sample(const VeskChipRgbSample& s, bool with_time) {
    json out = {{"r", s.red}, {"g", s.green}, {"b", s.blue}};
    if (with_time) {
        out["t_us"] = s.time_us;
    }
    return out;
}

json command_rgb(const json& request) {
    bool clear = false;
    if (request.contains("clear") && !get_bool(request, "clear", &clear)) {
        return vesk_chip_control_error("\"clear\" must be true or false");
    }
    json history = json::array();
    // The history is taken before the current colour, in a separate call, so the colour may be
    // newer than the last entry.
    for (const VeskChipRgbSample& s : vesk_chip_rgb_history(clear)) {
        history.push_back(sample(s, true));
    }
    return {{"current", sample(vesk_chip_rgb_current(), false)}, {"history", history}};
}

json command_help(const json&) {
    json names = json::array();
    Registry& r = registry();
    // This locks the registry mutex itself, which is why handle() must have released it before it
    // calls a handler.
    std::lock_guard<std::mutex> guard(r.mutex);
    for (const auto& entry : r.commands) {
        names.push_back(entry.first);
    }
    return {{"commands", names}};
}

Registry& registry() {
    // Built on first use, so that other blocks can register commands during static initialisation,
    // and not destroyed, because the detached socket thread may still use it while the process
    // exits.
    static Registry* const r = [] {
        Registry* made = new Registry();
        made->commands = {
            {"pin", command_pin},       {"pin_read", command_pin_read}, {"button", command_button},
            {"switch", command_switch}, {"encoder", command_encoder},   {"rgb", command_rgb},
            {"help", command_help},
        };
        return made;
    }();
    return *r;
}

json handle(const json& request) {
    if (!request.is_object()) {
        return vesk_chip_control_error("a request is a JSON object");
    }
    std::string name;
    if (!get_string(request, "cmd", &name)) {
        return vesk_chip_control_error("\"cmd\" must name a command");
    }
    // The handler is copied out and the lock dropped before the call: std::mutex is not recursive,
    // so "help" would lock it twice, and a long pattern would keep other threads from registering
    // commands.
    VeskChipControlHandler handler = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        const auto it = r.commands.find(name);
        if (it != r.commands.end()) {
            handler = it->second;
        }
    }
    if (handler == nullptr) {
        return vesk_chip_control_error("unknown command \"" + name + "\"");
    }
    json reply = handler(request);
    // The JSON library treats adding a key to an array or a number as an error, so the reply must
    // be an object before "ok" and "id" are written.
    if (!reply.is_object()) {
        return vesk_chip_control_error("command \"" + name + "\" gave no reply object");
    }
    // Errors already carry "ok": false and keep it; an empty object turns into {"ok": true}.
    if (!reply.contains("ok")) {
        reply["ok"] = true;
    }
    return reply;
}

bool send_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // send() may take part of the text, so the rest is offered again from done onwards: if 60
        // of 100 bytes are accepted, the next call offers 40. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The buffer keeps what was received after the last complete line. The descriptor is closed in
// serve_main() when the client is removed.
struct Client {
    int fd;
    std::string buffer;
};

// Serves every client from one thread: requests are short and handled in arrival order.
void serve_main(int listen_fd) {
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt each round. Entry 0 is the listener and entry i + 1 belongs to clients[i], so
        // clients must not change size until the events have been read.
        std::vector<pollfd> fds;
        fds.push_back({listen_fd, POLLIN, 0});
        for (const Client& client : clients) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        // A failed poll, for instance one interrupted by a signal, leaves no events to read, so
        // the round starts again.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        std::vector<bool> closed(clients.size(), false);
        for (size_t i = 0; i < clients.size(); i++) {
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            Client& client = clients[i];
            char chunk[4096];
            const ssize_t n = recv(client.fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // 0 is an orderly close by the peer, and an unfinished line is dropped with it.
                // EINTR and EAGAIN mean no data this time, so the client stays.
                closed[i] = n == 0 || (errno != EINTR && errno != EAGAIN);
                continue;
            }
            client.buffer.append(chunk, static_cast<size_t>(n));
            size_t newline;
            // One chunk can hold several requests or part of one. With two complete lines and a
            // fragment in the buffer, the two are answered in order and the fragment waits for the
            // rest of its line.
            while ((newline = client.buffer.find('\n')) != std::string::npos) {
                const std::string line = client.buffer.substr(0, newline);
                client.buffer.erase(0, newline + 1);
                if (!send_all(client.fd, vesk_chip_control_handle_line(line) + "\n")) {
                    closed[i] = true;
                    break;
                }
            }
            // Tested after the complete lines are gone, so it limits the unfinished one. The
            // client is dropped because the start of its next request is unknown.
            if (client.buffer.size() > REQUEST_LINE_MAX) {
                send_all(client.fd, vesk_chip_control_error("request line too long").dump() + "\n");
                closed[i] = true;
            }
        }
        // Backwards, so that an erase does not shift entries still to be visited: with 1 and 3
        // closed, 3 goes first and index 1 stays right.
        for (size_t i = clients.size(); i-- > 0;) {
            if (closed[i]) {
                close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }
        }
        // Accepted last, because a new client has no entry in fds or closed. One is taken per
        // round; poll() reports any others again at once.
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, {}});
            }
        }
    }
}

}  // namespace

// Registering a name again replaces the earlier handler, built-in ones included. Handlers reached
// through the socket run on its one thread, so a slow one delays the other clients.
void vesk_chip_control_add_command(const char* name, VeskChipControlHandler handler) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.commands[name] = handler;
}

json vesk_chip_control_error(const std::string& text) {
    return {{"ok", false}, {"error", text}};
}

namespace {

// Deepest bracket nesting of the line outside strings; stops counting past the limit.
size_t nesting_depth(const std::string& line) {
    // Brackets inside strings do not count: [{"a": "]]"}] gives 2.
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            // A backslash covers just the next character, so an escaped quote does not end the
            // string, while a quote after an escaped backslash does.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > REQUEST_NESTING_MAX) {
                break;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned, so a stray closing bracket at 0 would wrap it without the
            // test above. Unbalanced text is left for the parser to refuse.
            depth--;
        }
    }
    return deepest;
}

}  // namespace

std::string vesk_chip_control_handle_line(const std::string& line) {
    // Must come before the parse. This error carries no id, since nothing has been parsed yet.
    if (nesting_depth(line) > REQUEST_NESTING_MAX) {
        return vesk_chip_control_error("request nested too deeply").dump();
    }
    // The last argument turns exceptions off: bad input gives a discarded value, which is tested
    // below.
    const json request = json::parse(line, nullptr, false);
    // Only a scalar id is echoed: it names the request, it is not a value to copy back.
    const bool has_id = request.is_object() && request.contains("id");
    json reply;
    if (request.is_discarded()) {
        reply = vesk_chip_control_error("not JSON");
    } else if (has_id && !request["id"].is_primitive()) {
        reply = vesk_chip_control_error("\"id\" must be a number, string, boolean or null");
    } else {
        reply = handle(request);
    }
    // has_id also protects the lookup, since operator[] on a const object requires the key to
    // exist. A null id is primitive and is echoed as null.
    if (has_id && request["id"].is_primitive()) {
        reply["id"] = request["id"];
    }
    // Replacement characters instead of an abort for invalid UTF-8 in echoed text.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace vesk_chip {
int unix_socket_listen(const char* path, int backlog) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path as long as the array is refused. A
    // null path reports the same errno.
    if (path == nullptr || strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);
    struct stat st;
    // bind() fails on a path that exists. lstat() does not follow links, so a symbolic link or a
    // regular file stays in place and bind() reports the conflict.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(path);  // left behind by an earlier run
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        // close() may overwrite errno, and the caller should see why bind() or listen() failed.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
}  // namespace vesk_chip

bool vesk_chip_control_listen(const char* path) {
    const int fd = vesk_chip::unix_socket_listen(path, 8);
    if (fd < 0) {
        return false;
    }
    // serve_main() does not return, so the thread keeps the descriptor for the rest of the process
    // and there is nothing to join.
    std::thread(serve_main, fd).detach();
    return true;
}
