"""Frames, check values and meta messages of the inter-chip link."""

import enum
import struct
import sys

FRAME_SIZE = 1024
FRAME_DATA_MAX = 1019
FRAME_HEADER_SIZE = 3
FRAME_CHECK_OFFSET = 1022

CHANNEL_COUNT = 11
META_CHANNEL_ID = 11


class IntercomChannelId(enum.IntEnum):
    Input = 0
    WifiControl = 1
    WifiData = 2
    StatusLights = 3
    Cli = 4
    Ble = 5
    CryptoBackup = 6
    TlsCrypto = 7
    Matter = 8
    SlInfo = 9
    Debug = 10


INTERCOM_CHANNEL_NAMES = (
    "Input",
    "Wifi",
    "WifiData",
    "StatusLights",
    "Cli",
    "Ble",
    "CryptoBackup",
    "TlsCrypto",
    "Matter",
    "SlInfo",
    "Debug",
)


def intercom_channel_get_name(channel_id):
    if not 0 <= channel_id < CHANNEL_COUNT:
        raise ValueError(f"channel id {channel_id} out of range")
    return INTERCOM_CHANNEL_NAMES[channel_id]


class IntercomStatus(enum.IntEnum):
    Ok = 0
    Unknown = 1
    ErrorSync = 2
    ErrorFraming = 3
    ErrorTimeout = 4


class IntercomMetaFrameType(enum.IntEnum):
    ChannelReady = 0
    Heartbeat = 1


META_FRAME_SIZE = 2


# The register after shifting one byte t through it: t * (x^16 mod P) for P = x^16 + x^2 + x + 1.
_CRC_BYTE_TABLE = tuple(t ^ (t << 1) ^ (t << 2) for t in range(256))
# The same for two bytes at once, indexed by a 16-bit word in the machine's order; built on first use.
_crc_word_table = None


def _swap16(x):
    return ((x & 0xFF) << 8) | (x >> 8)


def _build_crc_word_table():
    table = _CRC_BYTE_TABLE
    # Shifting 16 bits through the register leaves a value that depends only on (crc XOR word).
    by_value = []
    for w in range(0x10000):
        first = table[w >> 8]
        by_value.append(((first << 8) & 0xFFFF) ^ table[(first >> 8) ^ (w & 0xFF)])
    if sys.byteorder == "big":
        return tuple(by_value)
    # Little-endian words are byte-swapped, so the register is kept byte-swapped as well.
    return tuple(_swap16(by_value[_swap16(w)]) for w in range(0x10000))


def crc16(data, crc=0):
    """Polynomial 0x0007, initial 0, MSB first, no reflection, no final XOR."""
    global _crc_word_table
    if _crc_word_table is None:
        _crc_word_table = _build_crc_word_table()
    words = _crc_word_table
    view = memoryview(data).cast("B")
    even = len(view) & ~1
    little = sys.byteorder == "little"
    reg = _swap16(crc) if little else crc
    # Two bytes per lookup: the emulator checks every frame, and a byte-wise loop in Python costs
    # more than the frame's time on the wire.
    for w in view[:even].cast("H"):
        reg = words[reg ^ w]
    crc = _swap16(reg) if little else reg
    if even < len(view):
        crc = ((crc << 8) & 0xFFFF) ^ _CRC_BYTE_TABLE[(crc >> 8) ^ view[even]]
    return crc


def frame_data_size(frame):
    return frame[1] | (frame[2] << 8)


def frame_check(frame):
    return frame[FRAME_CHECK_OFFSET] | (frame[FRAME_CHECK_OFFSET + 1] << 8)


def intercom_frame_get_checksum(frame):
    # An oversized data_size must not pull the check bytes into the sum; such a frame is invalid anyway.
    covered = min(FRAME_HEADER_SIZE + frame_data_size(frame), FRAME_CHECK_OFFSET)
    return crc16(memoryview(frame)[:covered])


def intercom_frame_is_valid(frame):
    if len(frame) != FRAME_SIZE:
        return False
    if frame_data_size(frame) > FRAME_DATA_MAX:
        return False
    return intercom_frame_get_checksum(frame) == frame_check(frame)


def intercom_build_frame(frame, channel_id, data):
    """Builds in place into a 1024-byte buffer; bytes past the payload keep what the buffer held.

    Returns the number of payload bytes taken (at most 1019)."""
    if len(frame) != FRAME_SIZE:
        raise ValueError("frame buffer must be 1024 bytes")
    if not 0 <= channel_id <= 0xFF:
        raise ValueError("channel id must fit one byte")
    taken = min(len(data), FRAME_DATA_MAX)
    frame[0] = channel_id
    struct.pack_into("<H", frame, 1, taken)
    frame[FRAME_HEADER_SIZE : FRAME_HEADER_SIZE + taken] = data[:taken]
    struct.pack_into("<H", frame, FRAME_CHECK_OFFSET, intercom_frame_get_checksum(frame))
    return taken


def build_frame(channel_id, data, filler=0):
    """A fresh frame with uniform filler."""
    frame = bytearray([filler]) * FRAME_SIZE
    intercom_build_frame(frame, channel_id, data)
    return frame


def frame_payload(frame):
    size = min(frame_data_size(frame), FRAME_DATA_MAX)
    return bytes(frame[FRAME_HEADER_SIZE : FRAME_HEADER_SIZE + size])


def split_payload(data):
    """The frame payloads one send of data becomes, in order."""
    return [data[i : i + FRAME_DATA_MAX] for i in range(0, len(data), FRAME_DATA_MAX)]


def intercom_dump_frame(frame):
    """The text a side logs for a corrupt frame."""
    out = [f"chan : {frame[0]}\r\nsize : {frame_data_size(frame)}\r\ndata : \r\n"]
    for i in range(FRAME_DATA_MAX):
        if i and i % 32 == 0:
            out.append("\r\n")
        out.append(f"{frame[FRAME_HEADER_SIZE + i]:02X} ")
    out.append(f"\r\ncheck: 0x{frame_check(frame):04X}\r\n")
    return "".join(out)


def encode_meta(meta_type, channel_id=0):
    if meta_type == IntercomMetaFrameType.Heartbeat:
        channel_id = 0
    elif not 0 <= channel_id < CHANNEL_COUNT:
        raise ValueError(f"channel id {channel_id} out of range")
    return bytes([int(meta_type), channel_id])


class MetaFrameError(ValueError):
    """A meta frame that breaks the rules; it changes no channel's state."""


def decode_meta(channel_id, payload):
    """Returns (IntercomMetaFrameType, channel id) or raises MetaFrameError."""
    if channel_id != META_CHANNEL_ID:
        raise MetaFrameError(f"frame channel id {channel_id} above {META_CHANNEL_ID}")
    if len(payload) != META_FRAME_SIZE:
        raise MetaFrameError(f"meta frame of {len(payload)} bytes")
    meta_type, arg = payload[0], payload[1]
    if meta_type == IntercomMetaFrameType.ChannelReady:
        if arg >= CHANNEL_COUNT:
            raise MetaFrameError(f"ChannelReady for channel {arg}")
        return IntercomMetaFrameType.ChannelReady, arg
    if meta_type == IntercomMetaFrameType.Heartbeat:
        if arg != 0:
            raise MetaFrameError(f"heartbeat with argument {arg}")
        return IntercomMetaFrameType.Heartbeat, 0
    raise MetaFrameError(f"meta frame type {meta_type}")
