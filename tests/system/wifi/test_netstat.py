"""The firmware's own stack seen from the LAN and from its shell: pelorix-sim-echo's IP echo on
port 7 answers a LAN host over TCP and UDP at the station's SLAAC address, and `netstat` lists
the listening blocks and the LAN host's connection."""

import ipaddress
import re
import subprocess

import pytest

from wifi_lab import LAN_V6_PREFIX, echo_binary, ping6_until, slaac

HEADER = "Proto  Recv-Q Send-Q Local Address          Foreign Address        State"
LAN_CLIENT = """
import socket, sys, time
target = sys.argv[1]
tcp = socket.create_connection((target, 7), timeout=10)
tcp.sendall(b"tcp-hello")
print("tcp", tcp.recv(64).decode(), tcp.getsockname()[1], flush=True)
udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
udp.settimeout(5)
udp.sendto(b"udp-hello", (target, 7))
print("udp", udp.recv(64).decode(), flush=True)
sys.stdin.readline()
"""


@pytest.fixture
def echo_station(monkeypatch, request):
    binary = echo_binary()
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    monkeypatch.setenv("PELORIX_SIM", str(binary))
    return request.getfixturevalue("station_factory")()


def test_lan_host_reaches_the_echo_and_netstat_shows_its_connection(echo_station, lab):
    station = echo_station
    mac = station.wifi.init().hw_address
    station.connect_lab()
    address = str(slaac(mac))
    assert ping6_until(lab, address), station.sim.output()[-3000:]
    client = subprocess.Popen(["ip", "netns", "exec", lab.lan, "/usr/bin/python3", "-c", LAN_CLIENT, address],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        tcp = client.stdout.readline().split()
        udp = client.stdout.readline().split()
        assert tcp[:2] == ["tcp", "tcp-hello"] and udp == ["udp", "udp-hello"]
        table = station.shell("netstat", "917>: ")
        assert HEADER in table
        lines = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", line).split() for line in table.splitlines()]
        assert ["TCP", "0", "0", "*:7", "*:*", "LISTEN"] in lines
        assert any(line[:1] == ["UDP"] and line[3] == "*:7" for line in lines if len(line) >= 4)
        established = [line for line in lines if line[-1:] == ["ESTABLISHED"]]
        assert len(established) == 1, table
        local, foreign = (text.rsplit(":", 1) for text in established[0][3:5])
        assert (ipaddress.IPv6Address(local[0]), local[1]) == (slaac(mac), "7")
        assert ipaddress.IPv6Address(foreign[0]) in ipaddress.IPv6Network(LAN_V6_PREFIX + "/64")
        assert foreign[1] == tcp[2]
    finally:
        client.stdin.close()
        client.wait(10)
