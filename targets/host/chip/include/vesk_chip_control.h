// Outside-world control of the simulated chip, for pelorix-sim, the control socket and tests.
// Firmware never includes this header. Every function may be called from any host thread.
#ifndef VESK_CHIP_CONTROL_H
#define VESK_CHIP_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// --- Link wire (USART0) -------------------------------------------------------------------------

/// Listens on a Unix stream socket at path (a stale socket there is replaced); one peer at a time,
/// a peer that connects while another is plugged in is disconnected at once. False with errno set.
bool vesk_chip_link_listen(const char* path);
/// Plugs in an already connected stream socket (e.g. one end of a socketpair); the chip closes it.
void vesk_chip_link_attach(int fd);
/// Paces the wire at 10 bits per byte of USART0's programmed baud (on) or as fast as possible.
void vesk_chip_link_set_wire_speed(bool paced);
/// Whether a peer is plugged in.
bool vesk_chip_link_connected(void);
/// Waits up to timeout_ms for the peer to be unplugged; true once it is.
bool vesk_chip_link_wait_disconnected(uint32_t timeout_ms);
/// Why the wire was last closed by this side ("" while nothing was rejected).
std::string vesk_chip_link_last_fault(void);

/// The two directions of the link wire, as a capture records them.
typedef enum {
    VeskChipLinkDirectionToOtherSide = 0,    // sent by the chip
    VeskChipLinkDirectionFromOtherSide = 1,  // received from the other side
} VeskChipLinkDirection;

/// Starts writing what crosses the link wire to a pcap file at path (created or truncated, mode
/// 0600): handshake bytes and whole frames, both directions, time-stamped; the format is in
/// link_capture.cpp. False with the reason in *error, also while another capture runs.
bool vesk_chip_link_capture_start(const std::string& path, std::string* error);
/// Stops the capture (a frame not yet complete is left out); nothing happens without one.
void vesk_chip_link_capture_stop(void);

struct VeskChipLinkCaptureState {
    bool active;        // a capture file is open
    std::string path;   // the current or last capture file
    uint64_t records;   // records written to it so far
    std::string error;  // why the last capture stopped by itself ("" if it did not)
};
VeskChipLinkCaptureState vesk_chip_link_capture_state(void);

// --- UARTs ---------------------------------------------------------------------------------------

/// Collects what the port transmits in memory instead of passing it on (ULP UART: stdout).
void vesk_chip_uart_capture(int uart, bool on);
/// Takes what was captured so far.
std::string vesk_chip_uart_capture_take(int uart);
/// Raises receive line errors (VESK_CHIP_UART_LSR_OVERRUN, _FRAMING, _BREAK, _PARITY) on the port.
void vesk_chip_uart_inject_line_status(int uart, uint32_t lsr_bits);
/// Writes out what the log port (ULP UART) has sent and not yet passed on; for a clean stop.
void vesk_chip_log_flush(void);
/// The port's programmed baud rate, 0 while it is unclocked or its divisor is 0.
uint32_t vesk_chip_uart_baud(int uart);
/// Whether the port's automatic RTS/CTS flow control is on.
bool vesk_chip_uart_flow_control(int uart);

// --- Pins and the board --------------------------------------------------------------------------

#define VESK_CHIP_PIN_RELEASE (-1)

/// Drives a pin from outside: 0 low, 1 high, VESK_CHIP_PIN_RELEASE leaves it to its pull.
void vesk_chip_pin_drive(int bank, uint32_t pin, int level);
/// The level on the pin as the outside sees it (receiver or not).
bool vesk_chip_pin_level(int bank, uint32_t pin);

typedef enum {
    VeskChipButtonOk,
    VeskChipButtonBack,
    VeskChipButtonStartPause,
    VeskChipButtonCount
} VeskChipButton;
typedef enum {
    VeskChipSwitchBusy,
    VeskChipSwitchStatus,
    VeskChipSwitchOff,
    VeskChipSwitchApps,
    VeskChipSwitchSettings,
    VeskChipSwitchCount
} VeskChipSwitchPosition;

/// Presses (pin low) or releases (pin high, the board's pull-up) a front button.
void vesk_chip_button_set(VeskChipButton button, bool pressed);
/// Moves the slide switch: the new position's pin goes low, the old one's high. Starts at Off.
void vesk_chip_switch_set(VeskChipSwitchPosition position);
/// Turns the rotary encoder by signed quadrature steps, one count each.
void vesk_chip_encoder_turn(int32_t steps);
/// Manual velocity windows: they end only through vesk_chip_qei_elapse_window (tests).
void vesk_chip_qei_set_manual_window(bool manual);
/// Ends the current velocity window now.
void vesk_chip_qei_elapse_window(void);

/// One decoder event raised to the processor (an enabled VESK_CHIP_QEI_EVENT_* bit).
struct VeskChipQeiEvent {
    uint64_t time_us;   // microseconds since the chip model started
    uint32_t event;     // VESK_CHIP_QEI_EVENT_MOTION, _VELOCITY_WINDOW or _VELOCITY_LESS
    uint16_t position;  // the position counter when it was raised
};
/// Decoder events raised, oldest first (at most the last 1024); clear forgets them.
std::vector<VeskChipQeiEvent> vesk_chip_qei_event_history(bool clear);

// --- PWM and the RGB light -----------------------------------------------------------------------

/// The light seen at the RGB pins: 16-bit fractions of full brightness, from when on.
struct VeskChipRgbSample {
    uint64_t time_us;  // microseconds since the chip model started
    uint16_t red;
    uint16_t green;
    uint16_t blue;
};

/// The light now.
VeskChipRgbSample vesk_chip_rgb_current(void);
/// Every change of the light, oldest first (at most the last 4096); clear forgets them.
std::vector<VeskChipRgbSample> vesk_chip_rgb_history(bool clear);
/// Register read-back of one PWM channel.
uint32_t vesk_chip_mcpwm_duty(uint32_t channel);
uint32_t vesk_chip_mcpwm_period(uint32_t channel);
bool vesk_chip_mcpwm_running(uint32_t channel);

// --- State directory ----------------------------------------------------------------------------

/// Sets the directory that holds what survives a restart (pelorix-sim's --state, or its temporary
/// one); set once, before any block reads its state.
void vesk_chip_state_set_dir(const char* path);
/// The state directory ("" until set).
std::string vesk_chip_state_dir(void);
/// Path of a file (or subdirectory) of the state directory; the name must be a plain relative
/// name without "..".
std::string vesk_chip_state_path(const char* name);
/// Replaces a state file whole: the bytes go to a temporary file beside it, are flushed, and the
/// file is renamed over the old one and the directory flushed, so a crash or a power loss leaves
/// either the old or the new content. Mode 0600. False with errno set.
bool vesk_chip_state_write_file(const char* name, const void* data, size_t size);
/// Reads a whole state file into out; false with errno set when it is missing or unreadable.
/// These allocate: a firmware thread calls them inside vesk_host_heap_enter/exit.
bool vesk_chip_state_read_file(const char* name, std::string& out);
/// Removes a state file and flushes its directory, so the removal survives a power loss; a file
/// that is not there counts as removed. False with errno set.
bool vesk_chip_state_remove_file(const char* name);
/// Makes a subdirectory of the state directory (mode 0700) and flushes its parent; true also when
/// it is a directory already. False with errno set (ENOTDIR: something else has the name).
bool vesk_chip_state_make_dir(const char* name);

// --- Boot record ---------------------------------------------------------------------------------

/// Replaces the boot record (exactly VESK_CHIP_BOOT_RECORD_SIZE bytes, else false) and keeps it
/// in the state directory's "boot-record" file when there is one.
bool vesk_chip_boot_record_set(const void* data, size_t size);
/// Adds the control-socket command {"cmd":"boot_record","hex":"..."} (496 bytes in hex; without
/// "hex" it only reads) -> "hex": the record now.
void vesk_chip_boot_record_add_command(void);

// --- Control socket ------------------------------------------------------------------------------

/// Serves the control socket (JSON lines, see vesk_chip_control_socket.h) at path. False with
/// errno.
bool vesk_chip_control_listen(const char* path);

#endif
