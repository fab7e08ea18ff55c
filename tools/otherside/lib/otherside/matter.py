"""The "Matter" channel (8): the main controller's end of the firmware's Matter device.

Every frame is 538 bytes in both directions, little-endian, zero where unused. This side sends
Initialization (hardware version and the certification declaration), SwitchState, the start-up
mode, Commission and Reset; the firmware sends BackendReady, SwitchState, PairingCodes (the QR
text and the hyphenated manual code), CommissionStatus and FabricCountUpdate.
"""

import enum
import struct
import threading
import time
from dataclasses import dataclass

from .codec import IntercomChannelId

MATTER_FRAME_SIZE = 538
HW_VERSION_STR_FIELD = 20
CD_FIELD = 512
QR_FIELD = 256
MANUAL_CODE_FIELD = 27


class MatterFrameType(enum.IntEnum):
    Initialization = 0
    BackendReady = 1
    SwitchState = 2
    SwitchStartupMode = 3
    Reset = 4
    Commission = 5
    PairingCodes = 6
    CommissionStatus = 7
    FabricCountUpdate = 8


class MatterSwitchState(enum.IntEnum):
    Unknown = 0
    Off = 1
    On = 2


class MatterStartupMode(enum.IntEnum):
    Off = 0
    On = 1
    Toggle = 2
    Last = 3


class MatterCommissioningStatus(enum.IntEnum):
    NeverStarted = 0
    Started = 1
    Complete = 2
    Failed = 3


def _frame(kind, body=b""):
    payload = bytearray(MATTER_FRAME_SIZE)
    payload[0] = kind
    payload[2 : 2 + len(body)] = body
    return bytes(payload)


def encode_initialization(hw_version, hw_version_str, cd):
    """The Initialization frame; the text must leave room for its terminator."""
    text = hw_version_str.encode()
    if not 0 <= hw_version <= 0xFF:
        raise ValueError("the hardware version number is one byte")
    if len(text) >= HW_VERSION_STR_FIELD:
        raise ValueError(f"the hardware version text is at most {HW_VERSION_STR_FIELD - 1} bytes")
    if len(cd) > CD_FIELD:
        raise ValueError(f"the certification declaration is at most {CD_FIELD} bytes")
    payload = bytearray(_frame(MatterFrameType.Initialization))
    payload[2] = hw_version
    payload[3 : 3 + len(text)] = text
    payload[24 : 24 + len(cd)] = cd
    struct.pack_into("<H", payload, 536, len(cd))
    return bytes(payload)


def encode_switch_state(on):
    return _frame(MatterFrameType.SwitchState, bytes([MatterSwitchState.On if on else MatterSwitchState.Off]))


def encode_startup_mode(mode):
    return _frame(MatterFrameType.SwitchStartupMode, bytes([mode]))


def encode_reset():
    return _frame(MatterFrameType.Reset)


def encode_commission():
    return _frame(MatterFrameType.Commission)


def _text(field):
    end = field.find(b"\0")
    if end < 0:
        raise ValueError("text without terminator")
    return field[:end].decode("ascii", errors="replace")


@dataclass(frozen=True)
class MatterEvent:
    """One frame from the firmware: its type and what it carries (None for BackendReady)."""

    type: MatterFrameType
    value: object = None

    def __str__(self):
        if self.type == MatterFrameType.PairingCodes:
            success, qr, manual = self.value
            state = "" if success else " (failed)"
            return f"PairingCodes{state} QR {qr} manual {manual}"
        if self.value is None:
            return self.type.name
        name = getattr(self.value, "name", self.value)
        return f"{self.type.name} {name}"


def decode_event(payload):
    """A frame the firmware sends, decoded; ValueError for any other bytes."""
    if len(payload) != MATTER_FRAME_SIZE:
        raise ValueError(f"Matter frame of {len(payload)} bytes")
    try:
        kind = MatterFrameType(payload[0])
    except ValueError:
        raise ValueError(f"unknown Matter frame type {payload[0]}") from None
    if kind == MatterFrameType.BackendReady:
        return MatterEvent(kind)
    if kind == MatterFrameType.SwitchState:
        return MatterEvent(kind, MatterSwitchState(payload[2]))
    if kind == MatterFrameType.PairingCodes:
        return MatterEvent(kind, (payload[2] != 0, _text(payload[3:259]), _text(payload[259:286])))
    if kind == MatterFrameType.CommissionStatus:
        return MatterEvent(kind, MatterCommissioningStatus(payload[2]))
    if kind == MatterFrameType.FabricCountUpdate:
        return MatterEvent(kind, payload[2])
    raise ValueError(f"{kind.name} is not a frame the firmware sends")


class MatterClient:
    """The firmware's Matter device seen from the main controller. Frames are decoded on the
    link's reader thread into `events` (monotonic time, MatterEvent); undecodable ones go to
    `malformed`. The latest switch state, pairing codes, commissioning status and fabric count
    are kept as attributes."""

    def __init__(self, link, open_channel=True):
        self.link = link
        self._cond = threading.Condition()
        self.events = []
        self.malformed = []
        self.switch_state = None
        self.pairing_codes = None
        self.commission_status = None
        self.fabric_count = None
        self.backend_ready = 0
        link.set_channel_handler(IntercomChannelId.Matter, self._on_frame)
        if open_channel:
            link.open_channel(IntercomChannelId.Matter)

    def _on_frame(self, payload):
        try:
            event = decode_event(payload)
        except ValueError as err:
            with self._cond:
                self.malformed.append((str(err), bytes(payload)))
                self._cond.notify_all()
            return
        with self._cond:
            self.events.append((time.monotonic(), event))
            if event.type == MatterFrameType.BackendReady:
                self.backend_ready += 1
            elif event.type == MatterFrameType.SwitchState:
                self.switch_state = event.value
            elif event.type == MatterFrameType.PairingCodes:
                self.pairing_codes = event.value
            elif event.type == MatterFrameType.CommissionStatus:
                self.commission_status = event.value
            elif event.type == MatterFrameType.FabricCountUpdate:
                self.fabric_count = event.value
            self._cond.notify_all()

    def send_raw(self, payload, timeout=5.0):
        """Sends payload as it is; returns whether all of it was handed over."""
        return self.link.send(IntercomChannelId.Matter, payload, timeout=timeout) == len(payload)

    def init(self, hw_version=1, hw_version_str="1", cd=b""):
        return self.send_raw(encode_initialization(hw_version, hw_version_str, cd))

    def set_switch(self, on):
        return self.send_raw(encode_switch_state(on))

    def set_startup_mode(self, mode):
        return self.send_raw(encode_startup_mode(mode))

    def commission(self):
        return self.send_raw(encode_commission())

    def reset(self):
        return self.send_raw(encode_reset())

    def wait_event(self, frame_type, timeout, after=0):
        """The first event of frame_type among those from index `after` on, or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for _, event in self.events[after:]:
                    if event.type == frame_type:
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)
