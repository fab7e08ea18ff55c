"""The "WifiData" channel: Ethernet II frames (no FCS) between the firmware's station and this
side's own IP stack, and a bridge that gives that stack a Linux TAP device.

Towards the firmware each channel frame is one Ethernet frame, so nothing longer than 1019 bytes
can go (this side's MTU is at most 1005). From the firmware a frame longer than 1019 bytes comes as
consecutive channel frames, each full but the last, with no other marking; `EthernetJoiner` puts
them together again. IPv4 frames carry their own length, so a frame of exactly 1019 bytes is told
from the first part of a longer one; for other EtherTypes a full channel frame means "more".
"""

import ctypes
import fcntl
import os
import select
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from .codec import FRAME_DATA_MAX, IntercomChannelId
from .wifi import format_mac

ETH_HEADER_SIZE = 14
ETH_MIN_FRAME = 60
ETH_MAX_FRAME = 1518  # with one VLAN tag
ETHERTYPE_IPV4 = 0x0800
ETHERTYPE_ARP = 0x0806
ETHERTYPE_IPV6 = 0x86DD
# The parts of one frame leave the firmware back to back; a part that comes later than this after
# the previous one cannot belong to it (the rest was dropped on the way).
JOIN_GAP_S = 0.5


def ethertype(frame):
    return struct.unpack_from(">H", frame, 12)[0] if len(frame) >= ETH_HEADER_SIZE else None


def expected_length(frame):
    """The whole frame's length as its first part tells it (IPv4 total length), else None."""
    if ethertype(frame) == ETHERTYPE_IPV4 and len(frame) >= ETH_HEADER_SIZE + 4:
        return ETH_HEADER_SIZE + struct.unpack_from(">H", frame, ETH_HEADER_SIZE + 2)[0]
    return None


@dataclass
class JoinStats:
    frames: int = 0
    parts: int = 0
    dropped: int = 0  # parts that made no whole frame (too long, or their rest never came)


class EthernetJoiner:
    """Feed it the WifiData payloads in order; it returns the whole Ethernet frames."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._pending = bytearray()
        self._expected = None
        self._last = 0.0
        self.stats = JoinStats()

    def _drop_pending(self):
        if self._pending:
            self.stats.dropped += 1
        self._pending = bytearray()
        self._expected = None

    def feed(self, part):
        """Returns the list of frames this part completed (zero or one)."""
        now = self._clock()
        self.stats.parts += 1
        if self._pending and now - self._last > JOIN_GAP_S:
            self._drop_pending()
        self._last = now
        if not self._pending:
            self._expected = expected_length(part)
        self._pending += part
        if len(self._pending) > ETH_MAX_FRAME:
            self._drop_pending()
            return []
        if len(part) < FRAME_DATA_MAX:
            return self._done(bytes(self._pending))
        if self._expected is not None and len(self._pending) >= self._expected:
            return self._done(bytes(self._pending))
        return []

    def _done(self, frame):
        self._pending = bytearray()
        self._expected = None
        self.stats.frames += 1
        return [frame]


# --- TAP device ------------------------------------------------------------------------------------

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
NETNS_DIR = "/run/netns"


def run_in_netns(netns, work):
    """Runs work() on a thread of its own inside the named network namespace (setns changes only
    the calling thread's), so the TAP is looked up there while this process stays where it is."""
    if not netns or "/" in netns or netns in (".", ".."):
        raise ValueError(f"not a network namespace name: {netns!r}")
    result = {}

    def run():
        libc = ctypes.CDLL(None, use_errno=True)
        try:
            fd = os.open(os.path.join(NETNS_DIR, netns), os.O_RDONLY)
        except OSError as err:
            result["error"] = err
            return
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                errno = ctypes.get_errno()
                result["error"] = OSError(errno, f"setns {netns}: {os.strerror(errno)}")
                return
            result["value"] = work()
        except OSError as err:
            result["error"] = err
        finally:
            os.close(fd)

    thread = threading.Thread(target=run, name=f"netns-{netns}")
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class TapDevice:
    """An existing TAP device (made with `ip tuntap add NAME mode tap`), without packet info."""

    def __init__(self, name, netns=None):
        if not name or len(name.encode()) > 15:
            raise ValueError(f"an interface name is 1 to 15 bytes: {name!r}")
        self.name = name
        self.netns = netns

        def attach():
            fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
            try:
                fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
            except OSError:
                os.close(fd)
                raise
            return fd

        self.fd = run_in_netns(netns, attach) if netns else attach()
        self._closed = False

    def read(self, timeout):
        """One frame, or None after `timeout` seconds (or once closed)."""
        if self._closed:
            return None
        readable, _, _ = select.select([self.fd], [], [], timeout)
        if not readable or self._closed:
            return None
        try:
            return os.read(self.fd, 65536)
        except OSError:
            return None

    def write(self, frame):
        os.write(self.fd, frame)

    def close(self):
        if not self._closed:
            self._closed = True
            os.close(self.fd)


# --- bridge ----------------------------------------------------------------------------------------


@dataclass
class BridgeStats:
    to_tap: int = 0  # whole frames written to the TAP
    from_tap: int = 0  # frames handed to the link
    oversize: int = 0  # frames from the TAP longer than one channel frame, dropped
    not_sent: int = 0  # frames the link did not take in time
    tap_errors: int = 0
    join: JoinStats = field(default_factory=JoinStats)

    def __str__(self):
        return (f"to TAP {self.to_tap}, from TAP {self.from_tap}, dropped: oversize {self.oversize}, "
                f"not sent {self.not_sent}, unjoined {self.join.dropped}, TAP errors {self.tap_errors}")


class WifiBridge:
    """Moves frames between the WifiData channel of a Link and a TAP device until stopped.

    Frames from the firmware are joined and written on the link's reader thread; frames from the
    TAP are sent from a thread of the bridge's own, one at a time, as the link allows."""

    SEND_TIMEOUT_S = 1.0

    # Frames wait on each other's threads for the interpreter lock: hand it over sooner than the
    # default 5 ms, or one direction's frame stalls while the other's thread computes.
    SWITCH_INTERVAL_S = 0.0002

    def __init__(self, link, tap, open_channel=True, on_part=None):
        sys.setswitchinterval(min(sys.getswitchinterval(), self.SWITCH_INTERVAL_S))
        self.link = link
        self.tap = tap
        self._on_part = on_part  # sees every WifiData payload from the firmware first (tests)
        self.joiner = EthernetJoiner()
        self.stats = BridgeStats(join=self.joiner.stats)
        self._stop = threading.Event()
        link.set_channel_handler(IntercomChannelId.WifiData, self._from_link)
        if open_channel:
            link.open_channel(IntercomChannelId.WifiData)
        self._thread = threading.Thread(target=self._from_tap, name="otherside-bridge", daemon=True)
        self._thread.start()

    def _from_link(self, payload):
        if self._on_part is not None:
            self._on_part(payload)
        for frame in self.joiner.feed(payload):
            try:
                self.tap.write(frame)
                self.stats.to_tap += 1
            except OSError:
                self.stats.tap_errors += 1

    def _from_tap(self):
        while not self._stop.is_set():
            frame = self.tap.read(0.2)
            if not frame:
                continue
            if len(frame) > FRAME_DATA_MAX:
                self.stats.oversize += 1
                continue
            if self.link.send(IntercomChannelId.WifiData, frame, timeout=self.SEND_TIMEOUT_S) == len(frame):
                self.stats.from_tap += 1
            else:
                self.stats.not_sent += 1

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.link.set_channel_handler(IntercomChannelId.WifiData, None)
        self.tap.close()


def start_bridge(link, wifi, tap_name, netns=None, timeout=10.0, on_part=None):
    """(bridge, None) or (None, error text): asks the station's MAC (Init), gives it to the TAP,
    then attaches and bridges. This side's stack must speak with the station's address: frames
    to any other would never reach it through the access point. The address is set before the
    TAP is attached, so that a DHCP client waiting for the carrier asks with the right one."""
    if not link.wait_channel_ready(IntercomChannelId.WifiControl, timeout):
        return None, "the firmware did not declare WifiControl"
    answer = wifi.init(timeout)
    if answer is None or answer.status != 0:
        return None, f"Init failed: {answer.status.name if answer else 'no answer'}"
    where = ["-n", netns] if netns else []
    done = subprocess.run(["ip", *where, "link", "set", "dev", tap_name, "address", format_mac(answer.hw_address)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None, f"cannot set the MAC of {tap_name}: {done.stderr.strip()}"
    try:
        tap = TapDevice(tap_name, netns)
    except (OSError, ValueError) as err:
        return None, f"cannot attach TAP {tap_name}{' in ' + netns if netns else ''}: {err}"
    return WifiBridge(link, tap, open_channel=False, on_part=on_part), None
