"""The emulator's WifiControl client, its WifiData joiner and the TAP bridge, against an emulator
Link playing the firmware's end (byte layouts written out here, not taken from the client)."""

import os
import shutil
import socket
import struct
import subprocess
import threading
import uuid

import pytest

from otherside import IntercomChannelId, Link
from otherside.wifi import (
    WIFI_REQUEST_SIZE,
    WIFI_RESPONSE_SIZE,
    WifiBackendState,
    WifiControlClient,
    WifiRequestType,
    WifiSecurityMode,
    WifiStatus,
    check_credentials,
    decode_response,
    encode_request,
)
from otherside.wifi_data import EthernetJoiner, TapDevice, WifiBridge
from otherside.wifi_commands import run as wifi_command

VERSION = "5eed1e55"
MAC = bytes.fromhex("02a1b2c3d4e5")


def response(kind, status=0, body=b"", count=None):
    payload = bytearray(WIFI_RESPONSE_SIZE)
    payload[0], payload[1] = kind, status
    payload[4 : 4 + len(body)] = body
    if count is not None:
        payload[1012] = count
    return bytes(payload)


def scan_entry(ssid, security, rssi):
    return ssid.encode().ljust(34, b"\0") + bytes([security, rssi])


def test_requests_are_100_bytes_with_fields_at_their_offsets():
    request = encode_request(WifiRequestType.Connect, "lab", "secret-pass", WifiSecurityMode.Wpa3)
    assert len(request) == WIFI_REQUEST_SIZE
    assert request[0] == 2 and request[1:4] == b"lab" and request[4:35] == bytes(31)
    assert request[35:46] == b"secret-pass" and request[46:99] == bytes(53) and request[99] == 5
    assert encode_request(WifiRequestType.Scan) == bytes([1]) + bytes(99)
    with pytest.raises(ValueError):
        encode_request(WifiRequestType.Connect, "x" * 34)  # no room for the NUL
    with pytest.raises(ValueError):
        encode_request(WifiRequestType.Connect, "a", "p" * 64)


@pytest.mark.parametrize(
    "ssid, passphrase, security, ok",
    [
        ("lab", "", WifiSecurityMode.Open, True),
        ("x" * 32, "12345678", WifiSecurityMode.Wpa2, True),
        ("", "", WifiSecurityMode.Open, False),
        ("x" * 33, "", WifiSecurityMode.Open, False),
        ("lab", "1234567", WifiSecurityMode.Wpa2, False),
        ("lab", "p" * 63, WifiSecurityMode.Wpa3, True),
        ("lab", "", WifiSecurityMode.Unsupported, False),
    ],
)
def test_console_credentials_check(ssid, passphrase, security, ok):
    if ok:
        check_credentials(ssid, passphrase, security)
    else:
        with pytest.raises(ValueError):
            check_credentials(ssid, passphrase, security)


def test_responses_decode_each_variant():
    init = decode_response(response(0, 0, MAC))
    assert init.hw_address == MAC and str(init) == "Init Ok mac 02:a1:b2:c3:d4:e5"
    entries = scan_entry("open-lab", 0, 40) + scan_entry("wpa3-lab", 5, 70)
    scan = decode_response(response(1, 0, entries, count=2))
    assert [(r.ssid, r.security, r.rssi) for r in scan.scan_results] == [
        ("open-lab", WifiSecurityMode.Open, 40), ("wpa3-lab", WifiSecurityMode.Wpa3, 70)]
    info = bytes([1]) + bytes.fromhex("112233445566") + b"\0" + struct.pack("<iH", -52, 6)
    report = decode_response(response(4, 0, info)).backend_info
    assert (report.state, report.bssid.hex(), report.rssi, report.channel) == (
        WifiBackendState.Connected, "112233445566", -52, 6)
    assert decode_response(response(2, 7)).status == WifiStatus.AuthenticationFailed
    # The answer to an unserved request type keeps that type, known or not.
    assert decode_response(response(5, 1)).type == WifiRequestType.Forget
    assert str(decode_response(response(0xEE, 1))) == "type 238 Error"


@pytest.mark.parametrize(
    "payload",
    [
        response(0)[:-1],
        response(0) + b"\0",
        response(0, 9),  # status outside the table
        response(1, 0, count=29),
        response(1, 0, scan_entry("x", 8, 1), count=1),  # security outside the table
        response(1, 0, b"y" * 36, count=1),  # SSID without its NUL
        response(4, 0, bytes([3])),  # state outside the table
    ],
    ids=["short", "long", "status", "count", "security", "ssid", "state"],
)
def test_malformed_responses_are_refused(payload):
    with pytest.raises(ValueError):
        decode_response(payload)


def ipv4_frame(total):
    """An Ethernet frame whose IPv4 header says `total` bytes follow the Ethernet header."""
    head = bytes(12) + b"\x08\x00" + bytes([0x45, 0]) + struct.pack(">H", total)
    return head + bytes((i * 7) & 0xFF for i in range(14 + total - len(head)))


@pytest.mark.parametrize(
    "parts, frames",
    [
        ([60], [60]),
        ([1019], [1019]),  # an IPv4 frame of exactly one channel frame
        ([1019, 495], [1514]),
        ([1019, 495, 60], [1514, 60]),
    ],
)
def test_joiner_puts_split_ipv4_frames_together(parts, frames):
    joiner = EthernetJoiner()
    whole = []
    stream = b"".join(ipv4_frame(n - 14) for n in frames)
    at = 0
    for size in parts:
        whole += joiner.feed(stream[at : at + size])
        at += size
    assert [len(f) for f in whole] == frames
    assert b"".join(whole) == stream


def test_joiner_other_ethertypes_full_parts_mean_more_and_stale_parts_are_dropped():
    clock = [0.0]
    joiner = EthernetJoiner(clock=lambda: clock[0])
    arp = bytes(12) + b"\x08\x06" + bytes(46)
    assert joiner.feed(arp) == [arp]
    other = bytes(12) + b"\x88\xb5" + bytes(1005)
    assert joiner.feed(other) == []
    assert joiner.feed(b"\1" * 100) == [other + b"\1" * 100]
    # The rest of a split frame never came: the next frame starts afresh after the gap.
    assert joiner.feed(other) == []
    clock[0] += 2.0
    assert joiner.feed(arp) == [arp]
    assert joiner.stats.dropped == 1
    # Longer than any Ethernet frame: dropped, not passed on.
    assert joiner.feed(other) == [] and joiner.feed(other) == []
    assert joiner.stats.dropped == 2


@pytest.fixture
def firmware_end():
    """(firmware Link, emulator Link) over a socket pair, both synchronised."""
    a_sock, b_sock = socket.socketpair()
    fw = Link.over_socket(a_sock, name="fw", heartbeat_period=3600.0)
    us = Link.over_socket(b_sock, name="us", heartbeat_period=3600.0)
    done = {}
    thread = threading.Thread(target=lambda: done.setdefault("fw", fw.sync(VERSION, 10)))
    thread.start()
    assert us.sync(VERSION, 10)
    thread.join()
    assert done["fw"]
    fw.open_channel(IntercomChannelId.WifiControl)
    fw.open_channel(IntercomChannelId.WifiData)
    yield fw, us
    us.close()
    fw.close()


def answer_requests(fw, answers):
    """Plays the station: for each request received, the frames listed for its type."""

    def serve():
        while True:
            request = fw.wait_frame(IntercomChannelId.WifiControl, 10)
            if request is None:
                return
            for payload in answers.get(request[0], []):
                fw.send(IntercomChannelId.WifiControl, payload, timeout=5)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return thread


def test_client_matches_answers_to_requests_and_keeps_link_reports_apart(firmware_end):
    fw, us = firmware_end
    wifi = WifiControlClient(us)
    connected = bytes([1]) + bytes(6) + b"\0" + struct.pack("<iH", -40, 11)
    answer_requests(fw, {
        0: [response(0, 0, MAC)],
        1: [response(4, 0, connected), response(1, 0, scan_entry("lab", 2, 55), count=1)],
        2: [response(2, 0)],
        3: [response(3, 0)],
    })
    assert wifi.init().hw_address == MAC
    scan = wifi.scan(timeout=10)
    assert [r.ssid for r in scan.scan_results] == ["lab"]
    # A report sent before the scan's answer is a report, not the answer.
    assert [r.backend_info.channel for r in wifi.reports] == [11]
    # The security mode comes from the last scan when none is given.
    assert wifi.connect("lab", "12345678", timeout=10).status == WifiStatus.Ok
    assert wifi.state == WifiBackendState.Connected
    text = wifi_command(wifi, None, ["disconnect"])
    assert text == "disconnect: Ok" and wifi.state == WifiBackendState.Disconnected
    fw.send(IntercomChannelId.WifiControl, b"\x04\x00", timeout=5)
    assert wifi.wait_report(timeout=0.2, after=1) is None
    assert len(wifi.malformed) == 1


def test_connect_request_carries_the_scanned_security_mode(firmware_end):
    fw, us = firmware_end
    wifi = WifiControlClient(us)
    answer_requests(fw, {1: [response(1, 0, scan_entry("w3", 5, 60), count=1)], 2: [response(2, 7)]})
    assert "1 networks" in wifi_command(wifi, None, ["scan"])
    requests = []
    fw.set_channel_handler(IntercomChannelId.WifiControl, requests.append)
    assert wifi.connect("w3", "wrongpass", timeout=0.5) is None
    fw.set_channel_handler(IntercomChannelId.WifiControl, None)
    assert requests[0] == encode_request(2, "w3", "wrongpass", WifiSecurityMode.Wpa3)


def in_netns(netns, *args):
    return subprocess.run(["ip", "netns", "exec", netns, *args], check=True, capture_output=True, text=True)


@pytest.fixture
def tap_in_netns():
    """A TAP device in a namespace of its own, with an address, IPv6 off."""
    if os.geteuid() != 0 or shutil.which("ip") is None or not os.path.exists("/dev/net/tun"):
        pytest.skip("needs root, iproute2 and /dev/net/tun")
    netns = f"pxbr-{uuid.uuid4().hex[:8]}"
    subprocess.run(["ip", "netns", "add", netns], check=True)
    try:
        in_netns(netns, "ip", "tuntap", "add", "dev", "tap0", "mode", "tap")
        in_netns(netns, "sysctl", "-qw", "net.ipv6.conf.tap0.disable_ipv6=1")
        in_netns(netns, "ip", "addr", "add", "10.9.0.1/24", "dev", "tap0")
        in_netns(netns, "ip", "link", "set", "tap0", "mtu", "1005", "up")
        yield netns
    finally:
        subprocess.run(["ip", "netns", "delete", netns], check=False)


def test_bridge_moves_frames_both_ways_and_drops_what_cannot_fit(firmware_end, tap_in_netns):
    fw, us = firmware_end
    bridge = WifiBridge(us, TapDevice("tap0", tap_in_netns))
    try:
        # The kernel asks for 10.9.0.2 by ARP: a 42-byte frame, sent as it is.
        ping = subprocess.Popen(["ip", "netns", "exec", tap_in_netns, "ping", "-c", "1", "-W", "2", "10.9.0.2"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        arp = fw.wait_frame(IntercomChannelId.WifiData, 10)
        ping.wait()
        assert arp is not None and len(arp) == 42 and arp[12:14] == b"\x08\x06"
        # A 1514-byte IPv4 frame in two parts reaches the TAP whole: tcpdump-free proof through
        # the kernel's counters, which count a frame only once it has been taken.
        before = int(in_netns(tap_in_netns, "cat", "/sys/class/net/tap0/statistics/rx_packets").stdout)
        frame = bytes.fromhex("ffffffffffff") + MAC + ipv4_frame(1500)[12:]
        assert fw.send(IntercomChannelId.WifiData, frame[:1019], timeout=5) == 1019
        assert fw.send(IntercomChannelId.WifiData, frame[1019:], timeout=5) == 495
        deadline = threading.Event()
        for _ in range(100):
            after = int(in_netns(tap_in_netns, "cat", "/sys/class/net/tap0/statistics/rx_packets").stdout)
            if after > before:
                break
            deadline.wait(0.05)
        assert after == before + 1 and bridge.stats.to_tap == 1
        assert int(in_netns(tap_in_netns, "cat", "/sys/class/net/tap0/statistics/rx_bytes").stdout) >= 1514
        # Above the MTU the kernel would not send; a raised MTU shows the bridge refusing the frame.
        in_netns(tap_in_netns, "ip", "link", "set", "tap0", "mtu", "1500")
        in_netns(tap_in_netns, "ip", "neigh", "replace", "10.9.0.2", "lladdr", "02:00:00:00:00:02", "dev", "tap0")
        subprocess.run(["ip", "netns", "exec", tap_in_netns, "ping", "-c", "1", "-W", "1", "-s", "1400", "10.9.0.2"],
                       capture_output=True)
        for _ in range(100):
            if bridge.stats.oversize:
                break
            deadline.wait(0.05)
        assert bridge.stats.oversize >= 1
    finally:
        bridge.stop()


def test_random_input_is_decoded_or_refused_never_crashes():
    import random

    rng = random.Random(1234)
    joiner = EthernetJoiner()
    seeds = [response(0, 0, MAC), response(1, 0, scan_entry("a", 2, 3), count=1), response(4, 0, bytes([1]))]
    for _ in range(3000):
        payload = bytearray(rng.choice(seeds))
        for _ in range(rng.randrange(1, 6)):
            payload[rng.randrange(len(payload))] = rng.randrange(256)
        if rng.random() < 0.1:
            payload = payload[: rng.randrange(len(payload))]
        try:
            decode_response(bytes(payload))
        except ValueError:
            pass
        part = bytes(rng.randrange(256) for _ in range(rng.choice([1, 14, 60, 500, 1019, 1019])))
        for frame in joiner.feed(part):
            assert len(frame) <= 1518
