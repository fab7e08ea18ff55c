"""The "Ble" channel (5): the firmware's Bluetooth LE peripheral, run from this side.

Every frame is a 14-byte header, then `data_size` bytes (at most 1004 bytes in all):
result (1: true), command, service_index (u16), num (u32), source (1 System, 2 Service),
frame_type (1 Request, 2 Response), data_size (u32); little-endian, packed.

System commands (source System): Init 1, Deinit 2, Enable 3, Disable 4, GetStatus 5, SetStatus 6
(the firmware's report of a connection change: a Request carrying the 19-byte state, never
answered), ForgetPairing 7. The state is the status byte and the central's address as
"AA:BB:CC:DD:EE:FF" with its NUL (18 bytes, all zero when none).

Service frames (source Service) carry a pack: char_count (u32), then per characteristic an
entry: index (u16), data_size (u16), frame_type (1 Request: a new value follows; 2 Response: an
acknowledgement, no data), seq_num (u32), the value. A pack may end in zero bytes. Each
characteristic's sequence number grows by one with every acknowledgement sent or received, on
both sides: a value this side sets goes out as a Request entry with the current number and the
firmware's Response entry acknowledges it; a value the central wrote arrives as a Request entry
in an Update Request, and this side's Response entry (sent in an Update Request of its own) lets
the firmware confirm the write to the central.
"""

import enum
import queue
import struct
import threading
import time
from dataclasses import dataclass, field

from .codec import IntercomChannelId

BLE_CHANNEL = IntercomChannelId.Ble
HEADER = struct.Struct("<BBHIBBI")
ENTRY = struct.Struct("<HHBI")
COUNT = struct.Struct("<I")
FRAME_MAX = 1004
STATE_SIZE = 19
ADDRESS_SIZE = 18


class BleSource(enum.IntEnum):
    Unknown = 0
    System = 1
    Service = 2


class BleFrameType(enum.IntEnum):
    Unknown = 0
    Request = 1
    Response = 2


class BleSystemCommand(enum.IntEnum):
    Unknown = 0
    Init = 1
    Deinit = 2
    Enable = 3
    Disable = 4
    GetStatus = 5
    SetStatus = 6
    ForgetPairing = 7


class BleServiceCommand(enum.IntEnum):
    Unknown = 0
    Init = 1
    Deinit = 2
    Run = 3
    Update = 4


class BleStatus(enum.IntEnum):
    Reset = 0
    Initialization = 1
    Ready = 2
    Advertising = 3
    Connectable = 4
    Connected = 5
    Error = 6


# The firmware's six services in service_index order: console name, characteristics (name,
# value size: a fixed size, or the largest for a value of varying length).
SERVICES = [
    ("generic_access", "Generic Access", [("device_name", 64), ("appearance", 2)]),
    ("generic_attribute", "Generic Attribute", [("service_changed", 4)]),
    ("device_info", "Device Information", [("serial_number", 32), ("hardware_revision", 32),
                                            ("software_revision", 32)]),
    ("battery", "Battery Service", [("battery_level", 1), ("battery_status", 3)]),
    ("nordic_uart", "Nordic UART", [("rx", 237), ("tx", 237), ("cnt", 4)]),
    ("hm10_uart", "HM10 UART", [("rx", 237), ("tx", 237)]),
]

# What `ble init` gives each service: every characteristic a value.
DEFAULT_VALUES = [
    {0: b"ORNEL Pad", 1: struct.pack("<H", 0x0880)},
    {0: bytes(4)},
    {0: b"0000001", 1: b"1.0", 2: b"r1008"},
    {0: bytes([100]), 1: bytes(3)},
    {0: bytes(237), 1: bytes(237), 2: bytes(4)},
    {0: bytes(237), 1: bytes(237)},
]


@dataclass
class BleFrame:
    result: int
    command: int
    service_index: int
    num: int
    source: int
    frame_type: int
    data: bytes

    def encode(self):
        return HEADER.pack(self.result, self.command, self.service_index, self.num, self.source,
                           self.frame_type, len(self.data)) + self.data


@dataclass
class BleEntry:
    index: int
    frame_type: int
    seq_num: int
    value: bytes = b""


def decode_frame(payload):
    """The frame in a channel payload; ValueError when its length is not 14 + data_size."""
    payload = bytes(payload)
    if len(payload) < HEADER.size:
        raise ValueError(f"a Ble frame has a 14-byte header, got {len(payload)} bytes")
    fields = HEADER.unpack_from(payload)
    if len(payload) != HEADER.size + fields[6] or len(payload) > FRAME_MAX:
        raise ValueError(f"data_size {fields[6]} but {len(payload) - HEADER.size} data bytes")
    return BleFrame(*fields[:6], payload[HEADER.size:])


def encode_pack(entries):
    out = bytearray(COUNT.pack(len(entries)))
    for e in entries:
        out += ENTRY.pack(e.index, len(e.value), e.frame_type, e.seq_num) + bytes(e.value)
    return bytes(out)


def decode_pack(data):
    """The entries of a pack; the bytes after the last one are ignored. ValueError if it breaks."""
    if len(data) < COUNT.size:
        raise ValueError("a pack starts with a 4-byte count")
    (count,) = COUNT.unpack_from(data)
    entries, offset = [], COUNT.size
    for _ in range(count):
        if len(data) - offset < ENTRY.size:
            raise ValueError("pack entry truncated")
        index, size, frame_type, seq = ENTRY.unpack_from(data, offset)
        offset += ENTRY.size
        if len(data) - offset < size:
            raise ValueError("pack value truncated")
        entries.append(BleEntry(index, frame_type, seq, bytes(data[offset:offset + size])))
        offset += size
    return entries


def encode_state(status, address=""):
    raw = address.encode("ascii")[:ADDRESS_SIZE - 1]
    return bytes([status]) + raw.ljust(ADDRESS_SIZE, b"\0")


def decode_state(data):
    """(BleStatus or the raw byte, address text) of a 19-byte state."""
    if len(data) != STATE_SIZE:
        raise ValueError(f"a state is {STATE_SIZE} bytes, got {len(data)}")
    try:
        status = BleStatus(data[0])
    except ValueError:
        status = data[0]
    return status, data[1:].split(b"\0", 1)[0].decode("ascii", "replace")


def parse_service(text):
    key = text.strip().lower()
    for index, (name, title, _) in enumerate(SERVICES):
        if key in (name, title.lower(), str(index)):
            return index
    raise ValueError(f"unknown service {text!r}; one of: {', '.join(s[0] for s in SERVICES)}")


def parse_characteristic(service, text):
    key = text.strip().lower()
    for index, (name, _) in enumerate(SERVICES[service][2]):
        if key in (name, str(index)):
            return index
    names = ", ".join(c[0] for c in SERVICES[service][2])
    raise ValueError(f"unknown characteristic {text!r} of {SERVICES[service][0]}; one of: {names}")


def char_name(service, index):
    if service < len(SERVICES) and index < len(SERVICES[service][2]):
        return f"{SERVICES[service][0]}.{SERVICES[service][2][index][0]}"
    return f"service {service} char {index}"


def format_value(value):
    text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in value[:32])
    more = f" (+{len(value) - 32})" if len(value) > 32 else ""
    return f"{value[:32].hex(' ')}{more} |{text}|"


def describe_frame(payload):
    """One line for a Ble channel payload, for the monitor and the console."""
    try:
        f = decode_frame(payload)
    except ValueError as err:
        return f"malformed: {err}"
    kind = BleFrameType(f.frame_type).name if f.frame_type in (1, 2) else f"type {f.frame_type}"
    if f.source == BleSource.System:
        try:
            name = BleSystemCommand(f.command).name
        except ValueError:
            name = f"command {f.command}"
        text = f"System {name} {kind} result {f.result}"
        if f.command in (BleSystemCommand.GetStatus, BleSystemCommand.SetStatus) and len(f.data) == STATE_SIZE:
            status, address = decode_state(f.data)
            text += f": {getattr(status, 'name', status)} {address or '-'}"
        elif f.command == BleSystemCommand.Enable and len(f.data) == 1:
            text += f": {BleStatus(f.data[0]).name if f.data[0] < 7 else f.data[0]}"
        return text
    try:
        name = BleServiceCommand(f.command).name
    except ValueError:
        name = f"command {f.command}"
    service = SERVICES[f.service_index][1] if f.service_index < len(SERVICES) else f"service {f.service_index}"
    text = f"{service} {name} {kind} result {f.result} #{f.num}"
    if f.data:
        try:
            parts = []
            for e in decode_pack(f.data):
                what = "ack" if e.frame_type == BleFrameType.Response else format_value(e.value)
                parts.append(f"{char_name(f.service_index, e.index)} (seq {e.seq_num}) {what}")
            text += ": " + "; ".join(parts)
        except ValueError as err:
            text += f": malformed pack: {err}"
    return text


@dataclass
class BleWrite:
    """A value the central wrote, as the firmware forwarded it."""

    service: int
    index: int
    value: bytes
    seq_num: int

    def __str__(self):
        return f"{char_name(self.service, self.index)} = {format_value(self.value)}"


@dataclass
class _Characteristic:
    seq: int = 0
    value: bytes = b""
    waiting: bool = False  # a value was sent and its acknowledgement has not come


@dataclass
class _Service:
    chars: list = field(default_factory=list)


class BleClient:
    """The Ble channel of a Link. Frames arrive on the link's reader thread; the central's writes
    are acknowledged from a thread of this client's own, so that the reader never waits to send.
    Calls that wait for an answer return None (or False) after `timeout` seconds."""

    def __init__(self, link, open_channel=True, acknowledge_writes=True):
        self.link = link
        self.acknowledge_writes = acknowledge_writes
        self._cond = threading.Condition()
        self._received = []  # BleFrame, answers not yet taken
        self.malformed = []  # payloads that broke the frame format
        self.status_reports = []  # (status, address) from SetStatus
        self.writes = []  # BleWrite, in order
        self._writes_taken = 0  # by wait_write
        self.sequence_mismatches = []  # (service, index, received, expected)
        self.services = [_Service([_Characteristic() for _ in s[2]]) for s in SERVICES]
        self._acks = queue.Queue()
        self._closed = False
        threading.Thread(target=self._ack_loop, name="ble-acks", daemon=True).start()
        link.set_channel_handler(BLE_CHANNEL, self._on_payload)
        if open_channel:
            link.open_channel(BLE_CHANNEL)

    def close(self):
        self._closed = True
        self._acks.put(None)
        self.link.set_channel_handler(BLE_CHANNEL, None)

    # --- receiving (reader thread) ---

    def _on_payload(self, payload):
        try:
            f = decode_frame(payload)
        except ValueError:
            with self._cond:
                self.malformed.append(bytes(payload))
                self._cond.notify_all()
            return
        if f.source == BleSource.System and f.command == BleSystemCommand.SetStatus:
            if f.frame_type == BleFrameType.Request and len(f.data) == STATE_SIZE:
                with self._cond:
                    self.status_reports.append(decode_state(f.data))
                    self._cond.notify_all()
            return
        if f.source == BleSource.Service and f.service_index < len(SERVICES) and f.result == 1 and f.data:
            try:
                entries = decode_pack(f.data)
            except ValueError:
                entries = []
                with self._cond:
                    self.malformed.append(bytes(payload))
            self._apply(f.service_index, entries)
        with self._cond:
            self._received.append(f)
            self._cond.notify_all()

    def _apply(self, service_index, entries):
        chars = self.services[service_index].chars
        acks = []
        with self._cond:
            for e in entries:
                if e.index >= len(chars):
                    continue
                c = chars[e.index]
                if e.seq_num != c.seq:
                    self.sequence_mismatches.append((service_index, e.index, e.seq_num, c.seq))
                if e.frame_type == BleFrameType.Response:
                    c.seq += 1
                    c.waiting = False
                elif e.frame_type == BleFrameType.Request:
                    c.value = e.value
                    self.writes.append(BleWrite(service_index, e.index, e.value, e.seq_num))
                    acks.append(e.index)
            self._cond.notify_all()
        if acks and self.acknowledge_writes:
            self._acks.put((service_index, acks))

    def _ack_loop(self):
        while True:
            item = self._acks.get()
            if item is None or self._closed:
                return
            self.acknowledge(*item)

    def _wait(self, match, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, f in enumerate(self._received):
                    if match(f):
                        del self._received[i]
                        return f
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    # --- sending ---

    def send_frame(self, frame, timeout=5.0):
        payload = frame.encode()
        return self.link.send(BLE_CHANNEL, payload, timeout=timeout) == len(payload)

    def system(self, command, data=b"", result=1, timeout=5.0):
        """Sends a System Request; its Response (a BleFrame), or None."""
        with self._cond:
            self._received = [f for f in self._received
                              if not (f.source == BleSource.System and f.command == command)]
        if not self.send_frame(BleFrame(result, command, 0, 0, BleSource.System, BleFrameType.Request, data)):
            return None
        return self._wait(lambda f: f.source == BleSource.System and f.command == command
                          and f.frame_type == BleFrameType.Response, timeout)

    def init(self, timeout=5.0):
        answer = self.system(BleSystemCommand.Init, timeout=timeout)
        return answer is not None

    def deinit(self):
        """Deinit has no answer; True when the frame went out."""
        return self.send_frame(BleFrame(1, BleSystemCommand.Deinit, 0, 0, BleSource.System,
                                        BleFrameType.Request, b""))

    def enable(self, timeout=5.0):
        """(result, BleStatus) or None."""
        answer = self.system(BleSystemCommand.Enable, timeout=timeout)
        if answer is None or len(answer.data) != 1:
            return None
        return answer.result == 1, BleStatus(answer.data[0])

    def disable(self, timeout=5.0):
        answer = self.system(BleSystemCommand.Disable, timeout=timeout)
        return None if answer is None else answer.result == 1

    def get_status(self, timeout=5.0):
        """(BleStatus, address text) or None."""
        answer = self.system(BleSystemCommand.GetStatus, timeout=timeout)
        if answer is None or answer.result != 1 or len(answer.data) != STATE_SIZE:
            return None
        return decode_state(answer.data)

    def forget(self, timeout=5.0):
        answer = self.system(BleSystemCommand.ForgetPairing, timeout=timeout)
        return None if answer is None else answer.result == 1

    def _service_request(self, service_index, command, entries, timeout):
        with self._cond:
            self._received = [f for f in self._received
                              if not (f.source == BleSource.Service and f.service_index == service_index
                                      and f.command == command and f.frame_type == BleFrameType.Response)]
        frame = BleFrame(1, command, service_index, 0, BleSource.Service, BleFrameType.Request,
                         encode_pack(entries))
        if not self.send_frame(frame):
            return None
        return self._wait(lambda f: f.source == BleSource.Service and f.service_index == service_index
                          and f.command == command and f.frame_type == BleFrameType.Response, timeout)

    def init_service(self, service_index, values, timeout=5.0):
        """Initialises a service with {characteristic index: value}; every sequence number starts
        again from 0. True when the firmware acknowledged it with result 1."""
        with self._cond:
            for c in self.services[service_index].chars:
                c.seq, c.waiting = 0, False
            for index, value in values.items():
                self.services[service_index].chars[index].value = bytes(value)
        entries = [BleEntry(i, BleFrameType.Request, 0, bytes(v)) for i, v in sorted(values.items())]
        answer = self._service_request(service_index, BleServiceCommand.Init, entries, timeout)
        return answer is not None and answer.result == 1

    def set(self, service_index, index, value, timeout=5.0):
        """A new value for one characteristic; True when the firmware acknowledged it."""
        with self._cond:
            c = self.services[service_index].chars[index]
            c.waiting, c.value = True, bytes(value)
            entry = BleEntry(index, BleFrameType.Request, c.seq, bytes(value))
        answer = self._service_request(service_index, BleServiceCommand.Update, [entry], timeout)
        if answer is None or answer.result != 1:
            return False
        with self._cond:
            return not c.waiting

    def acknowledge(self, service_index, indexes, timeout=5.0):
        """Acknowledges the central's writes on these characteristics (an Update Request of
        Response entries; the firmware answers nothing)."""
        with self._cond:
            chars = self.services[service_index].chars
            entries = [BleEntry(i, BleFrameType.Response, chars[i].seq) for i in indexes]
            for i in indexes:
                chars[i].seq += 1
        return self.send_frame(BleFrame(1, BleServiceCommand.Update, service_index, 0, BleSource.Service,
                                        BleFrameType.Request, encode_pack(entries)), timeout)

    def sequence(self, service_index, index):
        with self._cond:
            return self.services[service_index].chars[index].seq

    def wait_write(self, timeout):
        """The next BleWrite not yet taken by this call, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._writes_taken >= len(self.writes):
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)
            self._writes_taken += 1
            return self.writes[self._writes_taken - 1]
