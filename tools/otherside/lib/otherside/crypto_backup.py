"""The "CryptoBackup" channel: the other side's copy of the device's key area (common flash
0x0000-0x4FFF): read it out, write it back, erase it."""

import enum
import struct

from .channel_frames import ChannelFrames
from .codec import IntercomChannelId

CRYPTO_BACKUP_PACKET_SIZE = 524
CRYPTO_BACKUP_DATA_MAX = 512
KEY_AREA_SIZE = 0x5000


class CryptoBackupCmd(enum.IntEnum):
    Read = 0
    Write = 1
    NwpInit = 2
    NwpDeinit = 3
    UserDataWipe = 4
    Ask = 5
    Nack = 6
    Error = 0xFFFFFFFF


def encode_packet(cmd, address=0, data=b"", data_size=None):
    """524 bytes: cmd, address, data size (default: the data's own), 512 data bytes."""
    if len(data) > CRYPTO_BACKUP_DATA_MAX:
        raise ValueError(f"a packet carries at most {CRYPTO_BACKUP_DATA_MAX} bytes")
    size = len(data) if data_size is None else data_size
    return struct.pack("<III512s", cmd, address, size, data)


def decode_packet(payload):
    """(cmd, data) of a server packet; ValueError for another size or a size past the field."""
    if len(payload) != CRYPTO_BACKUP_PACKET_SIZE:
        raise ValueError(f"a packet is {CRYPTO_BACKUP_PACKET_SIZE} bytes, got {len(payload)}")
    cmd, _address, size = struct.unpack_from("<III", payload)
    if size > CRYPTO_BACKUP_DATA_MAX:
        raise ValueError(f"data size {size} is past the packet")
    return cmd, bytes(payload[12 : 12 + size])


class CryptoBackupError(Exception):
    pass


class CryptoBackupClient:
    """Commands on a Link , one at a time."""

    def __init__(self, link, open_channel=True):
        self.link = link
        if open_channel:
            link.open_channel(IntercomChannelId.CryptoBackup)
        self.frames = ChannelFrames(link, IntercomChannelId.CryptoBackup)

    def send_raw(self, payload, timeout=10.0):
        return self.link.send(IntercomChannelId.CryptoBackup, payload, timeout=timeout) == len(payload)

    def wait_packet(self, timeout=10.0):
        payload = self.frames.take(timeout)
        return None if payload is None else decode_packet(payload)

    def command(self, cmd, address=0, data=b"", timeout=10.0):
        """The server's reply command to one request, or None if none came in time."""
        if not self.send_raw(encode_packet(cmd, address, data), timeout):
            return None
        packet = self.wait_packet(timeout)
        return None if packet is None else packet[0]

    def read_all(self, timeout=20.0):
        """The whole key area (20480 bytes). CryptoBackupError if the server refuses or stops."""
        reply = self.command(CryptoBackupCmd.Read, timeout=timeout)
        if reply != CryptoBackupCmd.Ask:
            raise CryptoBackupError(f"read answered {reply!r}")
        area = b""
        while len(area) < KEY_AREA_SIZE:
            packet = self.wait_packet(timeout)
            if packet is None:
                raise CryptoBackupError(f"read stopped after {len(area)} bytes")
            cmd, data = packet
            if cmd != CryptoBackupCmd.Read:
                raise CryptoBackupError(f"read ended with {cmd!r} after {len(area)} bytes")
            area += data
        return area

    def write_area(self, data, address=0, skip_erased=True, timeout=10.0):
        """Writes data from address in 512-byte packets (all-0xFF packets skipped: erased flash
        already holds them). CryptoBackupError on the first Nack."""
        for at in range(0, len(data), CRYPTO_BACKUP_DATA_MAX):
            chunk = data[at : at + CRYPTO_BACKUP_DATA_MAX]
            if skip_erased and chunk == b"\xff" * len(chunk):
                continue
            reply = self.command(CryptoBackupCmd.Write, address + at, chunk, timeout)
            if reply != CryptoBackupCmd.Ask:
                raise CryptoBackupError(f"write at 0x{address + at:04x} answered {reply!r}")

    def wipe(self, timeout=10.0):
        return self.command(CryptoBackupCmd.UserDataWipe, timeout=timeout) == CryptoBackupCmd.Ask
