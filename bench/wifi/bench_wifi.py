#!/usr/bin/python3
"""The Wi-Fi bridge end to end: pelorix-sim in a lab network (scripts/netlab), the other side as
`otherside bridge` in a process of its own, iperf3 and ping from the main controller's namespace.

TCP throughput each way is reported as a share of the link's TCP ceiling: 1,098.6 channel frames
per second each way at 11.25 Mbaud, one Ethernet frame per channel frame, at most 1019 bytes of
frame and so 965 bytes of TCP payload (less 14 Ethernet, 20 IPv4 and 20 TCP header bytes) -> about
8.48 Mbit/s. Linux's TCP timestamps take 12 of those bytes, so 953/965 of it is the most a Linux
peer can reach.
"""
import argparse
import ipaddress
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
NETLAB = ROOT / "scripts" / "netlab"
OTHERSIDE = ROOT / "tools" / "otherside" / "otherside"
FRAMES_PER_S = 1098.6
TCP_PAYLOAD = 965
CEILING_BPS = FRAMES_PER_S * TCP_PAYLOAD * 8
UDP_PAYLOAD = 960
LAN_V4 = "192.168.77.1"
LAN_V6_PREFIX = 0xFD770077 << 96
SSID, PASSPHRASE = "bench-wpa2", "bench-passphrase"
RADIO = {"access_points": [{"ssid": SSID, "bssid": "02:77:00:00:00:01", "channel": 6, "rssi": -45,
                            "security": "wpa2", "passphrase": PASSPHRASE}]}
IPERF_SECONDS = 10
PINGS = 50


def run(*args, check=True, timeout=120):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=timeout)


def ping_avg_ms(ns, *args):
    done = run("ip", "netns", "exec", ns, "ping", "-q", "-c", str(PINGS), "-i", "0.05", "-W", "2", *args)
    return float(re.search(r"= [\d.]+/([\d.]+)/", done.stdout).group(1))


def iperf(mc, *args):
    done = run("ip", "netns", "exec", mc, "iperf3", "-c", LAN_V4, "-J", "-t", str(IPERF_SECONDS), *args,
               timeout=IPERF_SECONDS * 6)
    return json.loads(done.stdout)["end"]


def veth_ping_ms(tag):
    """The same ping over a plain veth pair between two namespaces."""
    a, b = f"{tag}-va", f"{tag}-vb"
    try:
        run("ip", "netns", "add", a)
        run("ip", "netns", "add", b)
        run("ip", "-n", a, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", b)
        run("ip", "-n", a, "addr", "add", "10.78.0.1/24", "dev", "v0")
        run("ip", "-n", b, "addr", "add", "10.78.0.2/24", "dev", "v1")
        run("ip", "-n", a, "link", "set", "v0", "up")
        run("ip", "-n", b, "link", "set", "v1", "up")
        return ping_avg_ms(a, "10.78.0.2")
    finally:
        run("ip", "netns", "delete", a, check=False)
        run("ip", "netns", "delete", b, check=False)


def wait_address(mc, br, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = run("ip", "netns", "exec", mc, "ip", "-4", "-o", "addr", "show", "dev", br).stdout
        if "inet " in out:
            return True
        time.sleep(0.2)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    args = parser.parse_args()
    tag = f"b{uuid.uuid4().hex[:6]}"
    if os.geteuid() != 0 or run(str(NETLAB), "up", tag, check=False).returncode != 0:
        run(str(NETLAB), "down", tag, check=False)
        print("bench_wifi: no lab network on this machine (needs root and namespaces); skipped", file=sys.stderr)
        return 0
    lan, mc, air, br = f"{tag}-lan", f"{tag}-mc", f"{tag}-air", f"{tag}-br"
    work = Path(tempfile.mkdtemp(prefix="pxbenchwifi-"))
    sim = bridge = None
    try:
        (work / "radio.json").write_text(json.dumps(RADIO))
        link = work / "link.sock"
        with open(work / "sim.log", "wb") as log:
            sim = subprocess.Popen(["ip", "netns", "exec", lan, args.sim, "--state", str(work / "state"),
                                    "--link", str(link), "--log", str(work / "fw.log"), "--air", f"tap:{air}",
                                    "--radio", str(work / "radio.json")],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        with open(work / "bridge.log", "wb") as log:
            bridge = subprocess.Popen([sys.executable, str(OTHERSIDE), "bridge", "--link", str(link),
                                       "--build-dir", str(Path(args.sim).parent), "--tap", br, "--tap-netns", mc,
                                       "--ssid", SSID, "--passphrase", PASSPHRASE],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if not wait_address(mc, br):
            sys.stderr.write((work / "bridge.log").read_text() + (work / "fw.log").read_text()[-4000:])
            return 1
        up = iperf(mc)["sum_received"]["bits_per_second"]
        down = iperf(mc, "-R")["sum_received"]["bits_per_second"]
        print(f"RESULT wifi_bridge_tcp_up_mbit_s {up / 1e6:.3f} Mbit/s")
        print(f"RESULT wifi_bridge_tcp_down_mbit_s {down / 1e6:.3f} Mbit/s")
        print(f"RESULT wifi_bridge_tcp_up_ceiling_ratio {up / CEILING_BPS:.3f} ratio")
        print(f"RESULT wifi_bridge_tcp_down_ceiling_ratio {down / CEILING_BPS:.3f} ratio")
        rate = f"{0.9 * CEILING_BPS:.0f}"
        for name, extra in (("up", []), ("down", ["-R"])):
            udp = iperf(mc, "-u", "-b", rate, "-l", str(UDP_PAYLOAD), *extra)["sum"]
            print(f"RESULT wifi_bridge_udp_{name}_loss_at_90pct_percent {udp['lost_percent']:.2f} %")
        bridged = ping_avg_ms(mc, LAN_V4)
        plain = veth_ping_ms(tag)
        print(f"RESULT wifi_bridge_ping_ms_avg {bridged:.3f} ms")
        print(f"RESULT wifi_veth_ping_ms_avg {plain:.3f} ms")
        print(f"RESULT wifi_bridge_vs_veth_ping_ratio {bridged / plain:.1f} ratio")
        mac = re.search(r"station's MAC ([0-9a-f:]{17})", (work / "bridge.log").read_text()).group(1)
        octets = bytes.fromhex(mac.replace(":", ""))
        iid = int.from_bytes(bytes([octets[0] ^ 2]) + octets[1:3] + b"\xff\xfe" + octets[3:], "big")
        slaac = str(ipaddress.IPv6Address(LAN_V6_PREFIX | iid))
        deadline = time.monotonic() + 30
        while run("ip", "netns", "exec", lan, "ping", "-6", "-c", "1", "-W", "1", slaac, check=False).returncode:
            if time.monotonic() > deadline:
                sys.stderr.write(f"bench_wifi: {slaac} never answered\n")
                return 1
        print(f"RESULT wifi_lwip_ping6_ms_avg {ping_avg_ms(lan, '-6', slaac):.3f} ms")
    finally:
        for proc in (bridge, sim):
            if proc is not None:
                stop(proc)
        run(str(NETLAB), "down", tag, check=False)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
