"""IPv4 through the station: the main controller's namespace gets its address from the LAN's
dnsmasq through the firmware and the bridge, pings and runs iperf3; frame sizes on WifiData and
the drops while the link is blocked."""

import json
import re
import subprocess
import time

import pytest

from otherside import IntercomStatus
from otherside.wifi_data import ETHERTYPE_ARP, ETHERTYPE_IPV4, ETHERTYPE_IPV6

from wifi_lab import LAN_V4


@pytest.fixture
def bridged(station, lab):
    """A station joined to the lab network with the main controller's namespace addressed."""
    station.start_bridge()
    station.connect_lab()
    address = lab.wait_mc_address(60)
    assert address is not None, station.sim.output()[-3000:]
    return station, address


def test_dhcp_lease_is_for_the_station_mac_and_the_lan_answers_pings(bridged, lab):
    station, address = bridged
    assert re.fullmatch(r"192\.168\.77\.(1\d\d)", address)
    mac = ":".join(f"{b:02x}" for b in station.wifi.hw_address)
    leases = lab.in_lan("cat", f"/run/pelorix-netlab/{lab.name}/dnsmasq.leases").stdout
    assert f"{mac} {address}" in leases
    done = lab.in_mc("ping", "-c", "3", "-W", "5", LAN_V4, check=False)
    assert done.returncode == 0, done.stdout + station.sim.output()[-2000:]
    # IPv6 never reaches this side: the firmware's own stack takes it.
    assert all(kind != ETHERTYPE_IPV6 for kind, _ in station.parts)


IPERF_CASES = [
    ("tcp_up", []),
    ("tcp_down", ["-R"]),
    ("udp_up", ["-u", "-b", "1M", "-l", "900"]),
    ("udp_down", ["-u", "-b", "1M", "-l", "900", "-R"]),
]


def test_iperf3_tcp_and_udp_both_ways(bridged, lab):
    station, _ = bridged
    for name, args in IPERF_CASES:
        done = lab.in_mc("iperf3", "-c", LAN_V4, "-J", "-t", "3", *args, check=False, timeout=90)
        assert done.returncode == 0, f"{name}: {done.stdout[-2000:]}{done.stderr}"
        end = json.loads(done.stdout)["end"]
        if "-u" in args:
            summary = end["sum"]
            assert summary["packets"] > 100, name
            assert summary["lost_percent"] < 50, name
        else:
            assert end["sum_received"]["bytes"] > 100_000, name
    assert station.link.status == IntercomStatus.Ok


def parts_after(station, start):
    return list(station.parts[start:])


def test_frames_from_the_air_arp_raised_to_60_and_1514_split_into_1019_and_495(bridged, lab):
    station, address = bridged
    # A fresh ARP request from the LAN host: 42 bytes on its TAP, 60 on the channel.
    lab.in_lan("ip", "neigh", "flush", "dev", lab.air)
    start = len(station.parts)
    assert lab.in_lan("ping", "-c", "1", "-W", "5", address, check=False).returncode == 0
    arps = [size for kind, size in parts_after(station, start) if kind == ETHERTYPE_ARP]
    assert arps and set(arps) == {60}
    # 1472 bytes of ping data make a 1514-byte frame; the answer (fragmented by this side's
    # MTU of 1005) comes back only if both parts were joined into the one frame again.
    start = len(station.parts)
    assert lab.in_lan("ping", "-c", "1", "-W", "5", "-s", "1472", "-M", "dont", address,
                      check=False).returncode == 0
    sizes = [size for _, size in parts_after(station, start)]
    at = sizes.index(1019)
    assert sizes[at + 1] == 495
    assert station.parts[start + at][0] == ETHERTYPE_IPV4


def test_frames_from_the_air_are_dropped_and_counted_while_the_link_is_blocked(bridged, lab):
    station, address = bridged
    flood = subprocess.Popen(["ip", "netns", "exec", lab.lan, "ping", "-i", "0.01", "-c", "200", "-W", "1", address],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        # Below the 1000 ms after which a frame not taken ends the link.
        station.link.stop_taking_frames()
        time.sleep(0.7)
        station.link.resume_taking_frames()
    finally:
        flood.wait(30)
    assert station.link.status == IntercomStatus.Ok
    totals = [int(n) for n in re.findall(r"RX: Dropped packet \((\d+) total\)", station.sim.output())]
    assert totals, station.sim.output()[-3000:]
    assert totals == sorted(totals) and len(set(totals)) == len(totals)
    # Traffic flows again once the link takes frames.
    assert lab.in_mc("ping", "-c", "2", "-W", "5", LAN_V4, check=False).returncode == 0
