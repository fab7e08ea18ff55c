"""--air tap:NAME: pelorix-sim in a network namespace of its own, its access point joined to a TAP
device there. Linux in that namespace is the LAN: it pings the firmware's IPv6 link-local address
(answered by the local stack) and answers an ARP request the other side sends through the
station (bridged both ways)."""

import json
import os
import re
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import sim_binary
from test_wifi_station import RADIO, WIFI_DATA, Station, request

WAIT_S = 30.0
TAP = "pxair0"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


@pytest.fixture
def lan(tmp_path):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("needs root and iproute2 for a network namespace")
    name = f"pxwifi-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    ip("netns", "add", name)
    try:
        ip("-n", name, "link", "set", "lo", "up")
        ip("-n", name, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", name, "link", "set", TAP, "up")
        ip("-n", name, "addr", "add", "192.0.2.1/24", "dev", TAP)
        yield name
    finally:
        ip("netns", "del", name, check=False)


@pytest.fixture
def station(lan, tmp_path, monkeypatch, request):
    # pelorix-sim started inside the namespace; its build directory's identifier beside the wrapper.
    wrapper_dir = tmp_path / "bin"
    wrapper_dir.mkdir()
    shutil.copy(sim_binary().parent / "version-id", wrapper_dir / "version-id")
    wrapper = wrapper_dir / "pelorix-sim"
    wrapper.write_text(f'#!/bin/sh\nexec ip netns exec {lan} {sim_binary()} "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("PELORIX_SIM", str(wrapper))
    radio = tmp_path / "radio.json"
    radio.write_text(json.dumps(RADIO))
    sim = request.getfixturevalue("pelorix_sim_factory")("--radio", str(radio), "--air", f"tap:{TAP}")
    st = Station(sim)
    st.reports = []
    return st


def test_the_lan_reaches_the_local_stack_and_the_other_side_through_the_tap(lan, station):
    station.send(request(0))
    mac = station.response(0)[1][4:10]
    assert station.connect(b"lab", b"correct horse", 2) == 0
    assert station.sim.wait_output("IPv6 link-local addr: ", WAIT_S)
    address = re.search(r"IPv6 link-local addr: (\S+)\r", station.sim.output()).group(1).lower()
    done = subprocess.run(["ip", "netns", "exec", lan, "ping", "-6", "-c", "2", "-W", "5",
                           f"{address}%{TAP}"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr

    # Who has 192.0.2.1, from the other side (the station's MAC, 192.0.2.2).
    arp = (b"\xff" * 6 + mac + b"\x08\x06" + b"\x00\x01\x08\x00\x06\x04\x00\x01" + mac +
           bytes([192, 0, 2, 2]) + bytes(6) + bytes([192, 0, 2, 1]))
    assert station.link.send(WIFI_DATA, arp, timeout=5.0) == len(arp)
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        frame = station.link.wait_frame(WIFI_DATA, deadline - time.monotonic())
        assert frame is not None, "no ARP reply from the LAN"
        if frame[12:14] == b"\x08\x06" and frame[20:22] == b"\x00\x02":
            break
    assert frame[0:6] == mac
    assert frame[28:32] == bytes([192, 0, 2, 1])
    assert len(frame) == 60
