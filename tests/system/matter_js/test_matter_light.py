"""matter.js commissions and drives matter-light, inside a network namespace made for the test."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CONTROLLER = HERE / "controller.mjs"
VENDOR_ID = 0xFFF1
PRODUCT_ID = 0x8000
PASSCODE = 20202021
DISCRIMINATOR = 3840
RUN_TIMEOUT_S = 240


def matter_light():
    path = Path(os.environ.get("MATTER_LIGHT") or HERE.parents[2] / "build" / "dev" / "matter" / "matter-light").resolve()
    assert path.exists(), f"{path} is not built"
    return path


class Lab:
    """Two network namespaces joined by a veth pair: the device's and the controller's. mDNS
    crosses it as it crosses a real link (it does not work over loopback)."""

    def __init__(self, tag):
        self.device = f"pxmd-{tag}"
        self.controller = f"pxmc-{tag}"
        self.device_if = f"vd-{tag}"
        self.controller_if = f"vc-{tag}"
        self.device_address = None  # the device's link-local address, scoped for the controller


def run_checked(*args):
    subprocess.run(list(args), check=True, capture_output=True, text=True)


def link_local(netns, interface, timeout_s=10):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        out = subprocess.run(["ip", "netns", "exec", netns, "ip", "-6", "-o", "addr", "show", "dev", interface,
                              "scope", "link"], capture_output=True, text=True).stdout
        for word in out.split():
            if word.startswith("fe80:") and "tentative" not in out:
                return word.split("/")[0]
        time.sleep(0.1)
    raise AssertionError(f"no link-local address on {interface}")


@pytest.fixture(scope="module")
def netns():
    """The lab; skips where namespaces cannot be made."""
    if shutil.which("ip") is None:
        pytest.skip("iproute2 is not installed")
    lab = Lab(uuid.uuid4().hex[:8])
    made = subprocess.run(["ip", "netns", "add", lab.device], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot create a network namespace: {made.stderr.strip()}")
    try:
        run_checked("ip", "netns", "add", lab.controller)
        run_checked("ip", "link", "add", lab.device_if, "netns", lab.device, "type", "veth", "peer", "name",
                    lab.controller_if, "netns", lab.controller)
        for ns, interface in ((lab.device, lab.device_if), (lab.controller, lab.controller_if)):
            # No duplicate-address detection: the link-local addresses are usable at once.
            run_checked("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{interface}.accept_dad=0")
            run_checked("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
            run_checked("ip", "netns", "exec", ns, "ip", "link", "set", interface, "up")
        lab.device_address = f"{link_local(lab.device, lab.device_if)}%{lab.controller_if}"
        link_local(lab.controller, lab.controller_if)
        yield lab
    finally:
        subprocess.run(["ip", "netns", "delete", lab.device], check=False)
        subprocess.run(["ip", "netns", "delete", lab.controller], check=False)


@pytest.fixture
def workdir():
    path = Path(tempfile.mkdtemp(prefix="pxmatter-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def in_ns(netns, *args, **kwargs):
    return subprocess.run(["ip", "netns", "exec", netns, *args], **kwargs)


def plain_query(netns, question):
    done = in_ns(netns.controller, sys.executable, str(HERE / "mdns_query.py"), netns.controller_if, question,
                 capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"no answer to {question}: {done.stderr}"
    return [json.loads(line) for line in done.stdout.splitlines()]


def node(netns, *args, timeout=RUN_TIMEOUT_S):
    assert (HERE / "node_modules" / "@matter" / "main").exists(), "matter.js is not installed (scripts/bootstrap)"
    done = in_ns(netns.controller, "node", str(CONTROLLER), *args, cwd=HERE, capture_output=True, text=True, timeout=timeout)
    records = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done, records


@pytest.fixture(scope="module")
def attestation(netns):
    path = Path(tempfile.mkdtemp(prefix="pxmatter-att-"))
    done, _ = node(netns, "attestation", str(path), str(VENDOR_ID), str(PRODUCT_ID), timeout=60)
    assert done.returncode == 0, done.stderr
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_setup_codes_decode_to_the_device_identity(netns, attestation, workdir):
    device = subprocess.Popen(
        ["ip", "netns", "exec", netns.device, str(matter_light()), "--kvs", str(workdir / "kvs"),
         "--attestation", str(attestation), "--passcode", str(PASSCODE), "--discriminator", str(DISCRIMINATOR)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    codes = {}
    try:
        for line in device.stdout:
            if line.startswith("QR code: "):
                codes["qr"] = line.split(": ", 1)[1].strip()
            elif line.startswith("Manual code: "):
                codes["manual"] = line.split(": ", 1)[1].strip()
            elif line.startswith("matter-light ready"):
                break
        # A querier that asks once finds the instance, its records and the address in one answer.
        for subtype in (f"_S{DISCRIMINATOR >> 8}", f"_L{DISCRIMINATOR}"):
            found = plain_query(netns, f"{subtype}._sub._matterc._udp.local")
            assert {"PTR"} == {r["type"] for r in found if r["section"] == "answer"}, found
            assert {"SRV", "TXT", "AAAA"} <= {r["type"] for r in found if r["section"] == "additional"}, found
    finally:
        device.stdin.write("quit\n")
        device.stdin.close()
        try:
            code = device.wait(timeout=60)
        except subprocess.TimeoutExpired:
            device.kill()
            device.wait()
            code = None
    assert code == 0, "the device did not stop cleanly on SIGTERM"
    assert set(codes) == {"qr", "manual"}, codes
    done, records = node(netns, "decode", codes["qr"], codes["manual"], timeout=60)
    assert done.returncode == 0, done.stderr
    decoded = records[0]
    assert decoded["qr"] == {
        "version": 0, "vendorId": VENDOR_ID, "productId": PRODUCT_ID, "flowType": 0,
        "discoveryCapabilities": 4, "discriminator": DISCRIMINATOR, "passcode": PASSCODE,
    }
    assert decoded["manual"] == {"shortDiscriminator": DISCRIMINATOR >> 8, "passcode": PASSCODE}


@pytest.mark.parametrize("mode", ["accept", "strict"])
def test_matter_js_commissions_and_drives_the_light(netns, attestation, workdir, mode):
    options = {
        "device": str(matter_light()), "attestation": str(attestation), "storage": str(workdir),
        "port": 5540, "passcode": PASSCODE, "discriminator": DISCRIMINATOR, "mode": mode,
        "restart": mode == "accept", "deviceNetns": netns.device, "deviceAddress": netns.device_address,
    }
    done, records = node(netns, "run", json.dumps(options))
    steps = {r.get("step", "error"): r for r in records}
    assert done.returncode == 0, f"{records}\n{done.stderr[-4000:]}"

    findings = steps["commissioned"]["findings"]
    if mode == "strict":
        # The offline trust store runs every check: nothing above info level is left.
        assert [f for f in findings if f["level"] != "info"] == []
    else:
        assert any(f["type"] == "DclServiceUnavailable" for f in findings)
    # The store holds the operational key sealed: it opens only with the separate KEK file
    # (mode 0600), and neither the private key nor the KEK is anywhere in the key-value file.
    stored = steps["stored"]
    assert stored["records"] == [{"index": 1, "version": 1, "pairMatches": True, "privateKeyInFile": False}]
    assert not stored["kekInFile"] and stored["kekMode"] == 0o600
    assert steps["onoff"] == {"step": "onoff", "afterOn": True, "afterOff": False, "afterToggle": True}
    assert steps["read"]["basic"] == {
        "vendorName": "Pelorix", "productName": "matter-light", "vendorId": VENDOR_ID, "productId": PRODUCT_ID,
    }
    assert steps["subscription"]["reported"] == (not steps["subscription"]["before"])
    # General Diagnostics: the device's own interface, and the time since it started (not the
    # host's uptime).
    diag = steps["diagnostics"]
    assert any(i["name"] == netns.device_if and i["ipv6"] >= 1 for i in diag["interfaces"]), diag
    assert diag["upTime"] <= diag["sinceStartS"] + 2, diag
    if mode == "accept":
        # Commissioned state survives a restart: no window opens, the controller is obeyed.
        restart = steps["restart"]
        assert restart["stopCode"] == 0 and not restart["windowOpened"]
        assert restart["afterRestart"] == (not steps["subscription"]["reported"])
        # The stopping device closed its sessions: no wait for the old one's retransmissions
        # (about 14 s) before the new CASE session.
        assert restart["ms"] < 10000, restart
    assert "removed" in steps
    assert steps["device-exit"]["code"] == 0


def test_malformed_datagrams_change_nothing(netns, attestation, workdir):
    # Garbage first (random bytes, bad headers, a broken and replayed PBKDFParamRequest); the
    # same device process is then commissioned and driven as usual.
    options = {
        "device": str(matter_light()), "attestation": str(attestation), "storage": str(workdir),
        "port": 5540, "passcode": PASSCODE, "discriminator": DISCRIMINATOR, "mode": "accept", "garbage": True,
        "deviceNetns": netns.device, "deviceAddress": netns.device_address,
    }
    done, records = node(netns, "run", json.dumps(options))
    steps = {r.get("step", "error"): r for r in records}
    assert done.returncode == 0, f"{records}\n{done.stderr[-4000:]}"
    assert "garbage-sent" in steps and "removed" in steps
    assert steps["device-exit"]["code"] == 0
