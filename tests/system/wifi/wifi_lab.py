"""The lab network and the station under test, shared by the Wi-Fi system tests' fixtures and
tests: pelorix-sim in the LAN namespace on the air TAP, the other side in this process with its
WifiControl client, its WifiData bridge to the main controller's TAP and a shell on the Cli channel."""

import contextlib
import ipaddress
import os
import re
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from otherside import IntercomChannelId, IntercomStatus
from otherside.cli import CliClient
from otherside.control import Control
from otherside.wifi import WifiControlClient, WifiStatus
from otherside.wifi_data import start_bridge

REPO_ROOT = Path(__file__).resolve().parents[3]
NETLAB = REPO_ROOT / "scripts" / "netlab"
LAN_V4 = "192.168.77.1"
LAN_V6_PREFIX = "fd77:77::"

# The radio the tests use: every security kind the station meets, the passphrases test data.
LAB_SSID = "lab-wpa2"
LAB_PASSPHRASE = "lab-passphrase-1"
LAB_BSSID = "02:77:00:00:00:01"
RADIO = {
    # Quick enough that a loss and a re-association take about a second.
    "timing": {"scan_ms": 300, "associate_ms": 200, "beacon_loss_ms": 500, "retry_ms": 500,
               "deauth_retry_ms": 300},
    "access_points": [
        {"ssid": LAB_SSID, "bssid": LAB_BSSID, "channel": 6, "rssi": -45,
         "security": "wpa2", "passphrase": LAB_PASSPHRASE},
        {"ssid": "lab-open", "bssid": "02:77:00:00:00:02", "channel": 1, "rssi": -60, "security": "open"},
        {"ssid": "lab-wpa3", "bssid": "02:77:00:00:00:03", "channel": 11, "rssi": -70,
         "security": "wpa3", "passphrase": "lab-wpa3-passphrase"},
        {"ssid": "lab-enterprise", "bssid": "02:77:00:00:00:04", "channel": 3, "rssi": -75,
         "security": "wpa2_enterprise", "passphrase": "no-psk-for-enterprise"},
    ]
}


def sim_path():
    return Path(os.environ.get("PELORIX_SIM") or REPO_ROOT / "build" / "dev" / "pelorix-sim")


def echo_binary():
    """pelorix-sim-echo: the benchmark build whose IP echo listens on port 7 of the local stack."""
    return Path(os.environ.get("PELORIX_SIM_ECHO") or sim_path().parent / "pelorix-sim-echo")


def interface_id(mac):
    """The modified EUI-64 interface identifier of a MAC."""
    eui = bytes([mac[0] ^ 0x02]) + mac[1:3] + b"\xff\xfe" + mac[3:6]
    return int.from_bytes(eui, "big")


def link_local(mac):
    return ipaddress.IPv6Address((0xFE80 << 112) | interface_id(mac))


def slaac(mac):
    prefix = int(ipaddress.IPv6Address(LAN_V6_PREFIX))
    return ipaddress.IPv6Address(prefix | interface_id(mac))


def ping6_until(lab, target, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if lab.in_lan("ping", "-6", "-c", "1", "-W", "1", target, check=False).returncode == 0:
            return True
    return False


def run(*args, check=True, **kwargs):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kwargs)


class Lab:
    def __init__(self, name):
        self.name = name
        self.lan, self.mc = f"{name}-lan", f"{name}-mc"
        self.air, self.br = f"{name}-air", f"{name}-br"

    def in_lan(self, *args, **kwargs):
        return run("ip", "netns", "exec", self.lan, *args, **kwargs)

    def in_mc(self, *args, **kwargs):
        return run("ip", "netns", "exec", self.mc, *args, **kwargs)

    def mc_address(self):
        """The main controller's IPv4 address from DHCP, or None."""
        out = self.in_mc("ip", "-4", "-o", "addr", "show", "dev", self.br).stdout
        found = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
        return found.group(1) if found else None

    def wait_mc_address(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            address = self.mc_address()
            if address:
                return address
            time.sleep(0.2)
        return None


@contextlib.contextmanager
def lab_network():
    """A lab of its own (scripts/netlab with a unique name) for the time of the block; skips the
    test where the machine cannot make one."""
    if os.geteuid() != 0 or shutil.which("ip") is None or not os.path.exists("/dev/net/tun"):
        pytest.skip("the lab network needs root, iproute2 and /dev/net/tun")
    for tool in ("dnsmasq", "iperf3", "busybox", "ping"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/bootstrap)")
    name = f"w{uuid.uuid4().hex[:6]}"
    probe = f"{name}-probe"
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        pytest.skip("cannot create a network namespace here")
    run("ip", "netns", "delete", probe)
    made = run(str(NETLAB), "up", name, check=False)
    if made.returncode != 0:
        run(str(NETLAB), "down", name, check=False)
        pytest.fail(f"scripts/netlab up failed: {made.stderr.strip()}")
    try:
        yield Lab(name)
    finally:
        run(str(NETLAB), "down", name, check=False)


class Station:
    """One pelorix-sim in the lab and the other side's clients on its link."""

    def __init__(self, sim, lab):
        self.sim = sim
        self.lab = lab
        deadline = time.monotonic() + 20
        while not sim.link_path.exists() and sim.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sim.proc.poll() is None, sim.output()[-3000:]
        self.link = sim.attach()
        assert self.link.status == IntercomStatus.Ok, sim.output()[-3000:]
        self.wifi = WifiControlClient(self.link)
        self.link.open_channel(IntercomChannelId.WifiData)
        self.link.open_channel(IntercomChannelId.Cli)
        self.cli = CliClient(self.link)
        self.control = Control(sim.control_path)
        self.bridge = None
        self.parts = []  # (ethertype, length) of every WifiData frame from the firmware

    def start_bridge(self):
        def record(payload):
            self.parts.append((int.from_bytes(payload[12:14], "big") if len(payload) >= 14 else None, len(payload)))

        bridge, error = start_bridge(self.link, self.wifi, self.lab.br, self.lab.mc, on_part=record)
        assert bridge is not None, error
        self.bridge = bridge
        return bridge

    def connect_lab(self):
        answer = self.wifi.connect(LAB_SSID, LAB_PASSPHRASE)
        assert answer is not None and answer.status == WifiStatus.Ok, self.sim.output()[-3000:]

    def shell(self, command, until, timeout=10.0):
        """Runs one shell command and returns its output up to and including `until`."""
        if not self.cli.messages:
            assert self.cli.spawn()
            assert self.cli.wait_output(b"917>: ", timeout)
        start = self.cli.mark()
        assert self.cli.send_keys(command.encode() + b"\r")
        assert self.cli.wait_output(until.encode(), timeout, start=start), bytes(self.cli.output[start:])
        return bytes(self.cli.output[start:]).decode(errors="replace")

    def radio(self, cmd, **fields):
        return self.control.request(cmd, **fields)

    def log_count(self, text):
        return self.sim.output().count(text)

    def close(self):
        if self.bridge is not None:
            self.bridge.stop()
        self.control.close()
