"""The "StatusLights" channel: commands for the firmware's RGB status light."""

import enum

from .codec import IntercomChannelId

STATUS_LIGHTS_COMMAND_SIZE = 6


class StatusLightsPreset(enum.IntEnum):
    Off = 0
    StaticColor = 1
    Fade = 2
    RainbowGradient = 3
    Blink = 4
    Notification = 5


class StatusLightsCommandId(enum.IntEnum):
    RunPreset = 0
    SetBrightness = 1


PRESET_NAMES = {
    "off": StatusLightsPreset.Off,
    "static": StatusLightsPreset.StaticColor,
    "fade": StatusLightsPreset.Fade,
    "rainbow": StatusLightsPreset.RainbowGradient,
    "blink": StatusLightsPreset.Blink,
    "notification": StatusLightsPreset.Notification,
}


def parse_preset(text):
    """A preset from its short name (see PRESET_NAMES), its enumerator name or its number."""
    key = text.strip().lower()
    if key in PRESET_NAMES:
        return PRESET_NAMES[key]
    for preset in StatusLightsPreset:
        if preset.name.lower() == key:
            return preset
    try:
        return StatusLightsPreset(int(key))
    except ValueError:
        raise ValueError(f"unknown preset {text!r}") from None


def parse_color(text):
    """(r, g, b) from "rrggbb" (optionally with #) or "r,g,b"."""
    text = text.strip().lstrip("#")
    if "," in text:
        parts = [int(p) for p in text.split(",")]
    elif len(text) == 6:
        parts = [int(text[i : i + 2], 16) for i in (0, 2, 4)]
    else:
        raise ValueError(f"a color is rrggbb or r,g,b, not {text!r}")
    if len(parts) != 3 or not all(0 <= p <= 255 for p in parts):
        raise ValueError(f"color components are 0..255: {text!r}")
    return tuple(parts)


def encode_run_preset(preset, color=(0, 0, 0), alpha=0xFF):
    """RunPreset: id, preset, then the color as b, g, r, a."""
    r, g, b = color
    return bytes([StatusLightsCommandId.RunPreset, preset, b, g, r, alpha])


def encode_set_brightness(percent):
    """SetBrightness: id, percent, four bytes without meaning."""
    return bytes([StatusLightsCommandId.SetBrightness, percent, 0, 0, 0, 0])


class StatusLightsClient:
    """Sends light commands on a Link; every call returns whether the whole command was handed over."""

    def __init__(self, link, open_channel=True):
        self.link = link
        if open_channel:
            link.open_channel(IntercomChannelId.StatusLights)

    def send_raw(self, payload, timeout=5.0):
        return self.link.send(IntercomChannelId.StatusLights, payload, timeout=timeout) == len(payload)

    def run_preset(self, preset, color=(0, 0, 0), timeout=5.0):
        return self.send_raw(encode_run_preset(preset, color), timeout)

    def set_brightness(self, percent, timeout=5.0):
        return self.send_raw(encode_set_brightness(percent), timeout)
