"""The "Input" channel: button, slide-switch and encoder events from the firmware."""

import enum
import struct
import time
from dataclasses import dataclass

from .codec import IntercomChannelId

INPUT_EVENT_SIZE = 4


class InputDevice(enum.IntEnum):
    Button = 0
    Switch = 1
    Encoder = 2


class InputButton(enum.IntEnum):
    Ok = 0
    Back = 1
    Start = 2


class InputAction(enum.IntEnum):
    Press = 0
    Release = 1


class InputSwitchPosition(enum.IntEnum):
    Busy = 0
    Status = 1
    Off = 2
    Apps = 3
    Settings = 4


@dataclass(frozen=True)
class InputEvent:
    """One InputCommonEvent; only the fields of its device are set."""

    device: InputDevice
    button: InputButton = None
    action: InputAction = None
    position: InputSwitchPosition = None
    delta: int = None

    def __str__(self):
        if self.device == InputDevice.Button:
            return f"Button {self.button.name} {self.action.name}"
        if self.device == InputDevice.Switch:
            return f"Switch {self.position.name}"
        return f"Encoder {self.delta:+d}"


def decode_input_event(payload):
    """The event in a 4-byte payload; ValueError for another size or a value outside the tables.
    Byte 1 is reserved, and byte 3 means nothing for a switch event: both are ignored."""
    if len(payload) != INPUT_EVENT_SIZE:
        raise ValueError(f"an input event is {INPUT_EVENT_SIZE} bytes, got {len(payload)}")
    device = InputDevice(payload[0])
    if device == InputDevice.Button:
        return InputEvent(device, button=InputButton(payload[2]), action=InputAction(payload[3]))
    if device == InputDevice.Switch:
        return InputEvent(device, position=InputSwitchPosition(payload[2]))
    return InputEvent(device, delta=struct.unpack_from("<h", payload, 2)[0])


def encode_input_event(event):
    """The firmware's bytes for event (reserved and undefined bytes 0), for tests of receivers."""
    if event.device == InputDevice.Button:
        return bytes([event.device, 0, event.button, event.action])
    if event.device == InputDevice.Switch:
        return bytes([event.device, 0, event.position, 0])
    return bytes([event.device, 0]) + struct.pack("<h", event.delta)


class InputClient:
    """Reads the Input channel of a Link (which must keep frames). Declares the channel if asked."""

    def __init__(self, link, open_channel=True):
        self.link = link
        if open_channel:
            link.open_channel(IntercomChannelId.Input)

    def wait_event(self, timeout):
        """The next event, or None after `timeout` seconds."""
        payload = self.link.wait_frame(IntercomChannelId.Input, timeout)
        return None if payload is None else decode_input_event(payload)

    def collect(self, quiet=0.5, limit=30.0):
        """Events until none arrives for `quiet` seconds (or `limit` seconds have passed)."""
        events = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            event = self.wait_event(min(quiet, max(0.0, deadline - time.monotonic())))
            if event is None:
                break
            events.append(event)
        return events
