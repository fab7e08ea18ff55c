"""Client of pelorix-sim's control socket: one JSON object per line each way."""

import itertools
import json
import socket
import threading
import time

# The front-panel inputs as (bank, pin) of the board's pin table.
BUTTON_PINS = {"ok": ("uulp", 1), "back": ("uulp", 3), "start_pause": ("uulp", 2)}
SWITCH_PINS = {
    "busy": ("hp", 50),
    "status": ("ulp", 7),
    "off": ("uulp", 0),
    "apps": ("ulp", 6),
    "settings": ("hp", 51),
}


class ControlError(Exception):
    pass


class Control:
    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._sock.connect(str(path))
                break
            except OSError:
                self._sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
        self._file = self._sock.makefile("rwb")
        self._lock = threading.Lock()
        self._ids = itertools.count(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._file.close()
        self._sock.close()

    def request(self, cmd, **fields):
        """Sends one request and returns its reply; ControlError when the reply is not ok."""
        with self._lock:
            request = {"cmd": cmd, "id": next(self._ids), **fields}
            self._file.write(json.dumps(request).encode() + b"\n")
            self._file.flush()
            line = self._file.readline()
        if not line:
            raise ControlError("control socket closed")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise ControlError(reply.get("error", "request failed"))
        return reply

    # --- board inputs ------------------------------------------------------------------------------

    def button(self, name, pressed):
        return self.request("button", button=name, pressed=pressed)

    def switch(self, position):
        return self.request("switch", position=position)

    def pin(self, bank, pin, level):
        return self.request("pin", bank=bank, pin=pin, level=level)

    def pin_pattern(self, bank, pin, pattern):
        """Plays [(level, hold_ms), ...] on a pin (level 0, 1 or None for released); returns when done."""
        return self.request("pin", bank=bank, pin=pin, pattern=[[level, hold] for level, hold in pattern])

    def button_pattern(self, name, pattern):
        """A bouncing button: [(pressed, hold_ms), ...]; pressed drives the pin low."""
        bank, pin = BUTTON_PINS[name]
        return self.pin_pattern(bank, pin, [(0 if pressed else 1, hold) for pressed, hold in pattern])

    def encoder(self, steps):
        return self.request("encoder", steps=steps)

    def encoder_pattern(self, pattern):
        """Turns [(signed steps, hold_ms), ...]; the reply carries the decoder's events."""
        return self.request("encoder", pattern=[[steps, hold] for steps, hold in pattern])

    # --- link capture ------------------------------------------------------------------------------

    def capture(self, path=None, stop=False):
        """Starts a link capture to path (the simulator opens it: give an absolute path), stops it,
        or, with neither, reports it: {"active", "file", "records"}."""
        if path is not None:
            return self.request("capture", file=str(path))
        return self.request("capture", stop=True) if stop else self.request("capture")

    # --- the light ---------------------------------------------------------------------------------

    def rgb(self, clear=False):
        """(current (r, g, b), [(t_us, r, g, b), ...]) of the light."""
        reply = self.request("rgb", clear=clear)
        current = reply["current"]
        history = [(s["t_us"], s["r"], s["g"], s["b"]) for s in reply["history"]]
        return (current["r"], current["g"], current["b"]), history
