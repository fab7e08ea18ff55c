"""The interactive console: this terminal becomes the firmware shell's terminal.

While attached the terminal is in raw mode and every key goes to the shell byte for byte (Ctrl+C
included). The escape key (Ctrl+] unless --escape says otherwise) opens the command mode for the
other channels and the board (the monitor's board commands, written without their "/"); an empty
line returns to the shell. The console ends when the shell ends ("exit", Ctrl+D: the firmware
disconnects), on `quit`, or when the link fails; the terminal is restored in every case.
"""

import collections
import os
import select
import sys
import termios
import threading
import time
import tty

from .board_commands import Commands, control_path, decode_frame, format_payload
from .cli import CliClient
from .wifi_data import start_bridge
from .usage import UsageError
from .codec import CHANNEL_COUNT, IntercomChannelId, IntercomStatus, intercom_channel_get_name

DEFAULT_ESCAPE = "^]"
RECENT_FRAMES = 50
LOG_LINES = 20
DISCONNECT_WAIT_S = 2.0

COMMAND_HELP = """\
commands:
  (empty line)          back to the shell
  status                link status and the channels the firmware has declared
  frames                frames received on the other channels (latest {recent})
  input                 the Input events received, decoded (latest {recent})
  send CHANNEL HEX      one frame with this payload on a channel (0-9)
  log                   the last lines of pelorix-sim's log (with --sim-log)
  quit                  disconnect the shell and leave
board (the light on StatusLights; buttons, switch, encoder and link capture through --control;
wifi on WifiControl):
{board}
"""


def command_help(board):
    lines = "\n".join(f"  {line}" for line in board.usage_lines(skip=("help",)))
    return COMMAND_HELP.format(recent=RECENT_FRAMES, board=lines)


def parse_escape(text):
    """The byte of a key written as ^X (a control key) or as one character."""
    if len(text) == 2 and text[0] == "^":
        code = ord(text[1].upper()) ^ 0x40
        if 0 <= code < 0x20 or code == 0x7F:
            return code
    if len(text) == 1 and ord(text) < 0x80:
        return ord(text)
    raise UsageError(f"--escape takes ^X or one ASCII character, not {text!r}")


class Terminal:
    """Raw mode on a tty for the life of the object; nothing on anything else."""

    def __init__(self, fd):
        self.fd = fd
        self._saved = termios.tcgetattr(fd) if os.isatty(fd) else None

    def raw(self):
        if self._saved is not None:
            tty.setraw(self.fd, termios.TCSANOW)

    def cooked(self):
        if self._saved is not None:
            termios.tcsetattr(self.fd, termios.TCSANOW, self._saved)


class Console:
    def __init__(self, link, args, stdin_fd, stdout_fd):
        self.link = link
        self.args = args
        self.stdin_fd = stdin_fd
        self.stdout_fd = stdout_fd
        self.escape = parse_escape(args.escape)
        self.ended = threading.Event()
        self._lock = threading.Lock()
        self._paused = False
        self._held = bytearray()
        self._frames_lock = threading.Lock()
        self.recent = collections.deque(maxlen=RECENT_FRAMES)
        self.inputs = collections.deque(maxlen=RECENT_FRAMES)
        self.board = Commands(link, control_path(args), prefix="")
        # Taken as they arrive, so that events caused from the command mode carry their own time.
        link.set_channel_handler(IntercomChannelId.Input, lambda data: self._record(IntercomChannelId.Input, data))
        self._typed = bytearray()  # typed in the command mode, not yet read as a line
        self.cli = CliClient(link, on_output=self._on_output, on_disconnect=self.ended.set)

    def write(self, data):
        view = memoryview(data)
        while view:
            written = os.write(self.stdout_fd, view)
            view = view[written:]

    def _on_output(self, data):
        with self._lock:
            if self._paused:
                self._held += data
                return
        self.write(data)

    def _pause(self, paused):
        with self._lock:
            self._paused = paused
            held, self._held = bytes(self._held), bytearray()
        if not paused and held:
            self.write(held)

    def _record(self, channel, payload):
        stamp = time.strftime("%H:%M:%S")
        with self._frames_lock:
            self.recent.append((stamp, channel, payload))
            if channel == IntercomChannelId.Input:
                text = decode_frame(channel, payload)
                self.inputs.append((stamp, text or f"malformed, {len(payload)} bytes: {format_payload(payload)}"))

    def _collect_frames(self):
        """Moves the frames waiting on the link into `recent`; returns copies of recent and inputs."""
        while True:
            item = self.link.wait_any_frame(0)
            if item is None:
                break
            self._record(*item)
        with self._frames_lock:
            return list(self.recent), list(self.inputs)

    def link_alive(self):
        return self.link.connected and self.link.status == IntercomStatus.Ok

    def run(self, terminal):
        if not self.cli.open(self.args.connect_timeout):
            return 1, f"the firmware did not declare the Cli channel (link {self.link.status.name})"
        if not self.cli.spawn():
            return 1, "could not send Spawn"
        terminal.raw()
        try:
            return self._attached(terminal)
        finally:
            terminal.cooked()

    def _attached(self, terminal):
        while not self.ended.is_set():
            self._collect_frames()
            if not self.link_alive():
                return 1, f"link ended, status {self.link.status.name}"
            readable, _, _ = select.select([self.stdin_fd], [], [], 0.1)
            if not readable:
                continue
            keys = os.read(self.stdin_fd, 1024)
            if not keys:
                # End of input: hang up like a closed terminal.
                self.cli.disconnect()
                self.ended.wait(DISCONNECT_WAIT_S)
                return 0, "input ended, shell disconnected"
            while keys:
                at = keys.find(bytes([self.escape]))
                before, keys = (keys, b"") if at < 0 else (keys[:at], keys[at + 1 :])
                if before and not self.cli.send_keys(before):
                    return 1, "keys could not be sent"
                if at >= 0:
                    # What was typed after the escape key belongs to the command mode, and what
                    # follows the line that ends it to the shell again.
                    self._typed = bytearray(keys)
                    left = self._command_mode(terminal)
                    if left is not None:
                        return left
                    keys, self._typed = bytes(self._typed), bytearray()
        return 0, "shell ended"

    def _command_mode(self, terminal):
        """Returns (code, text) to leave the console, or None to go back to the shell."""
        self._pause(True)
        terminal.cooked()
        try:
            self.write(b"\r\n[otherside] command mode, `help` lists commands, an empty line goes back\n")
            while True:
                self.write(b"otherside> ")
                line = self._read_line()
                if line is None or line == "quit":
                    self.cli.disconnect()
                    self.ended.wait(DISCONNECT_WAIT_S)
                    return 0, "left by quit"
                if line == "":
                    return None
                self._command(line)
        finally:
            if not self.ended.is_set():
                terminal.raw()
            self._pause(False)

    def _read_line(self):
        while b"\n" not in self._typed and b"\r" not in self._typed:
            chunk = os.read(self.stdin_fd, 1024)
            if not chunk:
                return None
            self._typed += chunk
        end = min(i for i in (self._typed.find(b"\n"), self._typed.find(b"\r")) if i >= 0)
        line = bytes(self._typed[:end])
        del self._typed[: end + 1]
        return line.decode(errors="replace").strip()

    def _command(self, line):
        words = line.split()
        name = words[0]
        if name == "help":
            self.write(command_help(self.board).encode())
        elif name == "status":
            self._collect_frames()
            ready = [intercom_channel_get_name(c) for c in range(CHANNEL_COUNT) if self.link.channel_ready(c)]
            self.write(
                f"link {self.link.status.name}, frames received {self.link.frames_received}, "
                f"sent {self.link.frames_sent}\nfirmware channels ready: {' '.join(ready) or 'none'}\n".encode()
            )
        elif name == "frames":
            recent, _ = self._collect_frames()
            for stamp, channel, payload in recent:
                decoded = decode_frame(channel, payload)
                text = decoded if decoded is not None else f"{len(payload)} bytes: {format_payload(payload)}"
                self.write(f"{stamp} [{intercom_channel_get_name(channel)}] {text}\n".encode())
            if not recent:
                self.write(b"no frames on the other channels\n")
        elif name == "input":
            _, inputs = self._collect_frames()
            for stamp, text in inputs:
                self.write(f"{stamp} {text}\n".encode())
            if not inputs:
                self.write(b"no Input events\n")
        elif name == "send" and len(words) == 3:
            self._send(words[1], words[2])
        elif name == "log":
            self._show_log()
        elif self.board.handles(name):
            self.write(self.board.execute(line).encode() + b"\n")
        else:
            self.write(f"unknown command {line!r}; `help` lists commands\n".encode())

    def _send(self, channel_text, hex_text):
        try:
            channel = int(channel_text, 0)
            payload = bytes.fromhex(hex_text)
        except ValueError:
            self.write(b"send CHANNEL HEX, e.g. send 3 0102\n")
            return
        if not 0 <= channel < CHANNEL_COUNT or channel in (IntercomChannelId.Cli, IntercomChannelId.Debug):
            self.write(b"channel 0-9 except Cli (4)\n")
            return
        if not payload:
            self.write(b"empty payload\n")
            return
        sent = self.link.send(channel, payload, timeout=2.0)
        self.write(f"{sent} of {len(payload)} bytes sent on {intercom_channel_get_name(channel)}\n".encode())

    def _show_log(self):
        path = getattr(self.args, "sim_log", None)
        if not path:
            self.write(b"no log file given (--sim-log)\n")
            return
        try:
            with open(path, "rb") as log:
                lines = log.read().splitlines()[-LOG_LINES:]
        except OSError as err:
            self.write(f"cannot read {path}: {err}\n".encode())
            return
        for line in lines:
            self.write(line.rstrip(b"\r") + b"\n")


def run_console(args, connect, stdin=None, stdout=None):
    stdin_fd = (stdin or sys.stdin).fileno()
    stdout_fd = (stdout or sys.stdout).fileno()
    try:
        escape_text = args.escape
        parse_escape(escape_text)
        link, error = connect(args)
    except UsageError as err:
        print(f"otherside: {err}", file=sys.stderr)
        return 2
    if link is None:
        print(f"otherside: {error}", file=sys.stderr)
        return 1
    console = None
    try:
        os.write(stdout_fd, f"otherside: attached to the shell; {escape_text} opens the command mode, "
                 "Ctrl+D or `exit` ends the shell\n".encode())
        console = Console(link, args, stdin_fd, stdout_fd)
        if getattr(args, "tap", None):
            bridge, error = start_bridge(link, console.board.wifi, args.tap, args.tap_netns, args.connect_timeout)
            if bridge is None:
                os.write(stdout_fd, f"otherside: no bridge: {error}\n".encode())
                return 1
            console.board.bridge = bridge
            os.write(stdout_fd, f"otherside: WifiData bridged to {args.tap}\n".encode())
        code, reason = console.run(Terminal(stdin_fd))
        os.write(stdout_fd, f"\r\notherside: {reason}\n".encode())
        return code
    except KeyboardInterrupt:
        if console is not None and not console.ended.is_set():
            console.cli.disconnect(timeout=1.0)
        return 0
    finally:
        if console is not None:
            if console.board.bridge is not None:
                console.board.bridge.stop()
            console.board.close()
        link.close()
