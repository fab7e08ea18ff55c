"""The Cli channel (4): a shell session with the firmware.

Payload: a status byte (type in bits 7..6, length in bits 5..0), then `length` terminal bytes; the
frame carries exactly 1 + length bytes. Spawn (0x00) asks for a shell, Disconnect (0x40) ends it
from either side, Data (0x80 + n) carries 1..63 bytes.
"""

import enum
import threading
import time

from .codec import IntercomChannelId

CLI_CHANNEL = IntercomChannelId.Cli
CLI_DATA_MAX = 63


class CliMessageType(enum.IntEnum):
    Spawn = 0
    Disconnect = 1
    Data = 2


class CliProtocolError(ValueError):
    pass


def encode_cli(message_type, data=b""):
    data = bytes(data)
    if message_type == CliMessageType.Data:
        if not 1 <= len(data) <= CLI_DATA_MAX:
            raise ValueError(f"Data carries 1..{CLI_DATA_MAX} bytes, not {len(data)}")
    elif data:
        raise ValueError(f"{CliMessageType(message_type).name} carries no payload")
    return bytes([(int(message_type) << 6) | len(data)]) + data


def decode_cli(payload):
    """(type, data) of one Cli frame payload; CliProtocolError for anything the format forbids."""
    if not payload:
        raise CliProtocolError("empty frame")
    message_type, length = payload[0] >> 6, payload[0] & 0x3F
    if len(payload) != 1 + length:
        raise CliProtocolError(f"{len(payload)} bytes for length {length}")
    if message_type == 3:
        raise CliProtocolError("type 3")
    message_type = CliMessageType(message_type)
    if (message_type == CliMessageType.Data) != (length > 0):
        raise CliProtocolError(f"{message_type.name} with {length} bytes")
    return message_type, bytes(payload[1:])


def split_keys(data):
    """Data payloads for a run of keys, in order."""
    data = bytes(data)
    return [encode_cli(CliMessageType.Data, data[i : i + CLI_DATA_MAX]) for i in range(0, len(data), CLI_DATA_MAX)]


class CliClient:
    """One end of shell sessions on a synchronised Link.

    Output of every session is collected in `output` (bytes); `messages` lists every message
    received as (type, data); anything that breaks the format is kept in `protocol_errors`.
    A session the firmware serves starts with Data (its banner) and ends with one Disconnect, so
    `sessions` counts the sessions begun: Data after the start or after a Disconnect.
    `on_output(data)` and `on_disconnect()`, when given, are called on the link's reader thread.
    """

    def __init__(self, link, on_output=None, on_disconnect=None):
        self._link = link
        self._cond = threading.Condition()
        self._on_output = on_output
        self._on_disconnect = on_disconnect
        self.output = bytearray()
        self.messages = []
        self.data_arrivals = []  # (time.monotonic(), len(output) after it) per Data message
        self.protocol_errors = []
        self.disconnects = 0
        self.sessions = 0
        self._in_session = False
        link.set_channel_handler(CLI_CHANNEL, self._on_frame)

    def _on_frame(self, payload):
        try:
            message_type, data = decode_cli(payload)
        except CliProtocolError as err:
            with self._cond:
                self.protocol_errors.append((str(err), bytes(payload)))
                self._cond.notify_all()
            return
        with self._cond:
            self.messages.append((message_type, data))
            if message_type == CliMessageType.Data:
                if not self._in_session:
                    self._in_session = True
                    self.sessions += 1
                self.output += data
                self.data_arrivals.append((time.monotonic(), len(self.output)))
            elif message_type == CliMessageType.Disconnect:
                self._in_session = False
                self.disconnects += 1
            else:
                self.protocol_errors.append(("Spawn from the firmware", bytes(payload)))
            self._cond.notify_all()
        if message_type == CliMessageType.Data and self._on_output:
            self._on_output(data)
        elif message_type == CliMessageType.Disconnect and self._on_disconnect:
            self._on_disconnect()

    def open(self, timeout=10.0):
        """Declares the channel and waits for the firmware's; returns whether both are ready."""
        return self._link.open_channel(CLI_CHANNEL) and self._link.wait_channel_ready(CLI_CHANNEL, timeout)

    def send_message(self, payload, timeout=10.0):
        """Sends one raw payload (well-formed or not); returns whether it was handed over."""
        return self._link.send(CLI_CHANNEL, payload, timeout=timeout) == len(payload)

    def spawn(self, timeout=10.0):
        return self.send_message(encode_cli(CliMessageType.Spawn), timeout)

    def disconnect(self, timeout=10.0):
        return self.send_message(encode_cli(CliMessageType.Disconnect), timeout)

    def send_keys(self, keys, timeout=10.0):
        """Types keys (bytes or text) in Data messages of at most 63 bytes; whether all went."""
        if isinstance(keys, str):
            keys = keys.encode()
        return all(self.send_message(message, timeout) for message in split_keys(keys))

    def mark(self):
        """Position in `output`, for reading only what comes after it."""
        with self._cond:
            return len(self.output)

    def wait_output(self, text, timeout=10.0, start=0):
        """Waits until `text` appears in the output after `start`; returns the output from `start`
        up to the end of its first occurrence, or None after `timeout` seconds."""
        if isinstance(text, str):
            text = text.encode()
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                at = self.output.find(text, start)
                if at >= 0:
                    return bytes(self.output[start : at + len(text)])
                left = deadline - time.monotonic()
                if left <= 0 or not self._link.connected:
                    return None
                self._cond.wait(min(left, 0.5))

    def wait_quiet(self, quiet=0.3, timeout=10.0):
        """Waits until no output has come for `quiet` seconds; returns the output length."""
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = len(self.output)
            last = time.monotonic()
            while time.monotonic() < deadline:
                self._cond.wait(quiet / 4)
                if len(self.output) != seen:
                    seen, last = len(self.output), time.monotonic()
                elif time.monotonic() - last >= quiet:
                    break
            return seen

    def wait_sessions(self, count=1, timeout=10.0):
        """Waits until `count` sessions have begun (a Spawn was served); returns whether."""
        with self._cond:
            return self._cond.wait_for(lambda: self.sessions >= count, timeout)

    def wait_disconnects(self, count=1, timeout=10.0):
        with self._cond:
            return self._cond.wait_for(lambda: self.disconnects >= count, timeout)

    def close(self):
        self._link.set_channel_handler(CLI_CHANNEL, None)
