"""The Wi-Fi station of pelorix-sim driven from the WifiControl and WifiData channels with raw
payloads built here from the wire formats, against the simulated processor's radio environment
(changed through the control socket)."""

import json
import socket
import struct
import time

import pytest

from otherside import IntercomStatus

WIFI, WIFI_DATA = 1, 2
WAIT_S = 30.0
# Fast radio timing, so that connects and losses take fractions of a second.
RADIO = {
    "timing": {"scan_ms": 200, "associate_ms": 150, "beacon_loss_ms": 300, "retry_ms": 300,
               "deauth_retry_ms": 200},
    "access_points": [
        {"ssid": "lab", "bssid": "02:00:00:00:00:01", "channel": 6, "rssi": -40,
         "security": "wpa2", "passphrase": "correct horse"},
        {"ssid": "cafe", "bssid": "02:00:00:00:00:02", "channel": 1, "rssi": -70,
         "security": "open"},
        {"ssid": "secret", "bssid": "02:00:00:00:00:03", "channel": 3, "rssi": -50,
         "security": "wpa2", "passphrase": "hidden-key", "hidden": True},
    ],
}


def request(kind, ssid=b"", passphrase=b"", mode=0):
    return bytes([kind]) + ssid.ljust(34, b"\0") + passphrase.ljust(64, b"\0") + bytes([mode])


def parse(payload):
    assert len(payload) == 1016
    return payload[0], payload[1], payload


def scan_entries(payload):
    count = payload[1012]
    entries = []
    for i in range(count):
        raw = payload[4 + 36 * i: 4 + 36 * (i + 1)]
        entries.append((raw[:34].split(b"\0")[0].decode(), raw[34], raw[35]))
    return entries


class Control:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.file = self.sock.makefile("rwb")

    def __call__(self, **command):
        self.file.write(json.dumps(command).encode() + b"\n")
        self.file.flush()
        reply = json.loads(self.file.readline())
        assert reply["ok"], reply
        return reply


class Station:
    def __init__(self, sim):
        self.sim = sim
        self.link = sim.attach()
        assert self.link.status == IntercomStatus.Ok, (self.link.sync_error, sim.output())
        for channel in (WIFI, WIFI_DATA):
            self.link.open_channel(channel)
        assert self.link.wait_channel_ready(WIFI, WAIT_S)
        assert self.link.wait_channel_ready(WIFI_DATA, WAIT_S)
        self.control = Control(sim.control_path)

    def send(self, payload):
        assert self.link.send(WIFI, payload, timeout=5.0) == len(payload)

    def response(self, kind, timeout=WAIT_S):
        """The next response of type kind; link reports (type 4) met on the way are kept."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            payload = self.link.wait_frame(WIFI, deadline - time.monotonic())
            if payload is None:
                break
            rtype, status, raw = parse(payload)
            if rtype == kind:
                return status, raw
            self.reports.append((status, raw))
        raise AssertionError(f"no response of type {kind}")

    reports = []

    def connect(self, ssid, passphrase, mode):
        self.send(request(2, ssid, passphrase, mode))
        return self.response(2)[0]


@pytest.fixture
def station(pelorix_sim_factory, tmp_path):
    radio = tmp_path / "radio.json"
    radio.write_text(json.dumps(RADIO))
    sim = pelorix_sim_factory("--radio", str(radio))
    st = Station(sim)
    st.reports = []
    return st


def test_init_scan_connect_and_disconnect(station):
    station.send(request(0))
    status, raw = station.response(0)
    assert status == 0
    mac = raw[4:10]
    assert mac[0] & 0x03 == 0x02

    station.send(request(1))
    status, raw = station.response(1)
    assert status == 0
    # Strongest first; the hidden network is not listed; RSSI as the magnitude.
    assert scan_entries(raw) == [("lab", 2, 40), ("cafe", 0, 70)]

    assert station.connect(b"lab", b"correct horse", 2) == 0
    status, raw = station.response(4)
    assert status == 0 and raw[4] == 1
    assert raw[5:11] == bytes.fromhex("020000000001")
    assert struct.unpack_from("<i", raw, 12)[0] == -40
    assert struct.unpack_from("<H", raw, 16)[0] == 6
    assert station.sim.wait_output("IPv6 link-local addr: FE80::", WAIT_S)

    # A second Connect leaves the association alone.
    assert station.connect(b"cafe", b"", 0) == 3
    station.send(request(3))
    assert station.response(3)[0] == 0
    assert station.response(4)[1][4] == 0
    assert station.control(cmd="wifi_aps")["station"]["phase"] == "idle"


@pytest.mark.parametrize(
    "ssid, passphrase, mode, status",
    [
        (b"lab", b"wrong horse", 2, 7),      # authentication failed
        (b"nowhere", b"whatever1", 2, 6),    # access point not found
        (b"lab", b"short", 2, 1),            # refused before the processor: passphrase of 5
        (b"lab", b"correct horse", 8, 1),    # refused: security mode outside the table
        (b"x" * 33, b"correct horse", 2, 1),  # refused: SSID of 33 bytes
    ],
)
def test_connect_failures_answer_with_the_status(station, ssid, passphrase, mode, status):
    assert station.connect(ssid, passphrase, mode) == status
    assert station.control(cmd="wifi_aps")["station"]["phase"] == "idle"


def test_hidden_network_joins_by_name_and_the_passphrase_is_never_logged(station):
    assert station.connect(b"secret", b"hidden-key", 2) == 0
    log = station.sim.output()
    assert "hidden-key" not in log
    assert not any(b"hidden-key" in f.read_bytes() for f in station.sim.state_dir.rglob("*") if f.is_file())


def test_lost_access_point_reconnects_when_it_returns(station):
    assert station.connect(b"lab", b"correct horse", 2) == 0
    assert station.response(4)[1][4] == 1  # polling starts with the association
    station.control(cmd="wifi_ap_set", bssid="02:00:00:00:00:01", on=False)
    assert station.response(4)[1][4] == 2  # Reconnecting: polling stops with a report
    assert station.sim.wait_output("No response from AP, current state: 2", WAIT_S)
    station.control(cmd="wifi_ap_set", bssid="02:00:00:00:00:01", on=True)
    status, raw = station.response(4)
    assert (status, raw[4]) == (0, 1)
    assert station.sim.output().count("IPv6 link-local addr") == 2


def test_changed_passphrase_ends_in_disconnected_with_the_station_down(station):
    assert station.connect(b"lab", b"correct horse", 2) == 0
    station.control(cmd="wifi_ap_set", bssid="02:00:00:00:00:01", passphrase="a new horse")
    assert station.sim.wait_output("AP credentials were changed, disconnecting", WAIT_S)
    deadline = time.monotonic() + WAIT_S
    while station.control(cmd="wifi_aps")["station"]["phase"] != "idle":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # Disconnected for good: the processor no longer tries.
    time.sleep(1.0)
    assert station.control(cmd="wifi_aps")["station"]["phase"] == "idle"
    assert station.connect(b"lab", b"a new horse", 2) == 0


def test_a_second_scan_while_one_runs_is_refused_at_once(station):
    slow = dict(RADIO, timing=dict(RADIO["timing"], scan_ms=3000))
    station.control(cmd="wifi_radio", environment=slow)
    station.send(request(1))
    station.send(request(1))
    assert station.response(1)[0] == 5  # the second, at once
    assert station.response(1)[0] == 0  # the first, with results


def test_frames_from_the_other_side_reach_the_air_and_ipv4_comes_back(station):
    station.send(request(0))
    mac = station.response(0)[1][4:10]
    assert station.connect(b"lab", b"correct horse", 2) == 0
    before = station.control(cmd="wifi_air")
    arp = b"\xff" * 6 + mac + b"\x08\x06" + bytes(28)
    assert station.link.send(WIFI_DATA, arp, timeout=5.0) == len(arp)
    deadline = time.monotonic() + WAIT_S
    while station.control(cmd="wifi_air")["to_air"] == before["to_air"]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # The access point repeats the broadcast into its cell: it comes back padded to 60 bytes.
    frame = station.link.wait_frame(WIFI_DATA, WAIT_S)
    assert frame == arp + bytes(60 - len(arp))
