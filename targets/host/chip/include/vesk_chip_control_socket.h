// The control socket: one JSON object per line in each direction. A request names its command in
// "cmd" and may carry an "id", echoed in the reply. Replies carry "ok": true and the command's
// fields, or "ok": false and "error". Built-in commands:
//   {"cmd":"pin","bank":"hp|ulp|uulp","pin":N,"level":0|1|null}   drive (null: release) -> "level"
//   {"cmd":"pin",...,"pattern":[[0|1|null, hold_ms],...]}          bounce; replies when played
//   {"cmd":"pin_read","bank":...,"pin":N}                           -> "level"
//   {"cmd":"button","button":"ok|back|start_pause","pressed":true|false}
//   {"cmd":"switch","position":"busy|status|off|apps|settings"}
//   {"cmd":"encoder","steps":N}                                      signed quadrature steps
//   {"cmd":"encoder","pattern":[[steps, hold_ms],...],"settle_ms":1000}
//        timed turn; waits for the decoder's stop -> "events":[{"t_us","event":"start|rotation|
//        stop","position"},...], "position"
//   {"cmd":"rgb","clear":false}  -> "current":{"r","g","b"}, "history":[{"t_us","r","g","b"},...]
//   {"cmd":"capture","file":PATH}  start a link capture (pcap) -> "active","file","records"
//   {"cmd":"capture","stop":true}  stop it; {"cmd":"capture"} reports it ("error_seen" when a
//        write failed and ended it)
//   {"cmd":"help"}               -> "commands":[...]
// Host code only; firmware never includes it.
#ifndef VESK_CHIP_CONTROL_SOCKET_H
#define VESK_CHIP_CONTROL_SOCKET_H

#include <nlohmann/json.hpp>
#include <string>

/// Builds the reply fields of one command; report a bad request with vesk_chip_control_error.
using VeskChipControlHandler = nlohmann::json (*)(const nlohmann::json& request);

/// Adds a command (other simulated blocks add theirs at start-up); replaces one of the same name.
void vesk_chip_control_add_command(const char* name, VeskChipControlHandler handler);
/// A reply object that reports error text.
nlohmann::json vesk_chip_control_error(const std::string& text);
/// Handles one request line and returns the reply line (without its newline).
std::string vesk_chip_control_handle_line(const std::string& line);

#endif
