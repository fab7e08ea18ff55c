"""The "SlInfo" channel: the device information report, one 259-byte frame per property, sent
once when the link is up."""

from dataclasses import dataclass

from .channel_frames import ChannelFrames
from .codec import IntercomChannelId

SL_INFO_FRAME_SIZE = 259
SL_INFO_TEXT_SIZE = 129


@dataclass(frozen=True)
class SlInfoProperty:
    key: str
    value: str
    is_last: bool


def _text(field):
    end = field.find(b"\x00")
    if end < 0:
        raise ValueError("a text without its NUL")
    return field[:end].decode("utf-8", errors="replace")


def decode_sl_info(payload):
    """One property; ValueError for another size or a text that is not NUL-terminated."""
    if len(payload) != SL_INFO_FRAME_SIZE:
        raise ValueError(f"an SlInfo frame is {SL_INFO_FRAME_SIZE} bytes, got {len(payload)}")
    return SlInfoProperty(_text(payload[:SL_INFO_TEXT_SIZE]),
                          _text(payload[SL_INFO_TEXT_SIZE : 2 * SL_INFO_TEXT_SIZE]),
                          payload[258] == 1)


class SlInfoClient:
    """Collects the report from a Link; declares the channel if asked (the firmware then sends)."""

    def __init__(self, link, open_channel=True):
        self.frames = ChannelFrames(link, IntercomChannelId.SlInfo)
        self.properties = []
        if open_channel:
            link.open_channel(IntercomChannelId.SlInfo)

    def wait_report(self, timeout=30.0):
        """Every property up to the last one, or None if the report did not end in time."""
        while not (self.properties and self.properties[-1].is_last):
            payload = self.frames.take(timeout)
            if payload is None:
                return None
            self.properties.append(decode_sl_info(payload))
        return list(self.properties)
