"""The firmware's Matter device in the Wi-Fi lab, and matter.js controllers beside it: pelorix-sim
in the lab's LAN namespace on the air TAP with its other side (this process: the Matter client,
the Wi-Fi client and a shell on the link), and `controller.mjs serve` in the same namespace,
which reaches the device only through the air. Shared by the system tests and the benchmark."""

import json
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[2]
MATTER_JS = REPO_ROOT / "tests" / "system" / "matter_js"
sys.path.insert(0, str(REPO_ROOT / "tests" / "system" / "wifi"))
sys.path.insert(0, str(REPO_ROOT / "tools" / "otherside" / "lib"))

from otherside import IntercomChannelId  # noqa: E402
from otherside.matter import (  # noqa: E402
    MatterClient,
    MatterCommissioningStatus,
    MatterFrameType,
    MatterSwitchState,
)
from wifi_lab import RADIO, Station  # noqa: E402

VENDOR_ID = 0xFFF1
PRODUCT_ID = 0x8000
# Generous: a loaded 2-core machine, the link-paced air, sanitizers.
WAIT_S = 60.0
COMMISSION_TIMEOUT_S = 240.0

# The Matter store's objects in the flash object store: the key-value map and its records.
KVS_MAP_KEY = 0x87500
KVS_FIRST_KEY = 0x87500
KVS_LAST_KEY = 0x875FF


def attestation_files(netns, directory):
    """PAI, DAC (with its key) and CD made offline by matter.js's test authorities."""
    done = subprocess.run(
        ["ip", "netns", "exec", netns, "node", str(MATTER_JS / "controller.mjs"), "attestation", str(directory),
         str(VENDOR_ID), str(PRODUCT_ID)],
        cwd=MATTER_JS, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return directory


class ControllerError(AssertionError):
    pass


class Controllers:
    """`controller.mjs serve` in a namespace: named matter.js controllers, one fabric each, driven
    one request at a time."""

    def __init__(self, netns, storage):
        assert (MATTER_JS / "node_modules" / "@matter" / "main").exists(), \
            "matter.js is not installed (scripts/bootstrap)"
        self.log = []
        self._replies = queue.Queue()
        self._next_id = 0
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", netns, "node", str(MATTER_JS / "controller.mjs"), "serve",
             json.dumps({"storage": str(storage)})],
            cwd=MATTER_JS, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True).start()

    def _read(self, stream, replies):
        for line in stream:
            if replies and line.startswith("{"):
                self._replies.put(json.loads(line))
            else:
                self.log.append(line.rstrip("\n"))

    def request(self, op, timeout=COMMISSION_TIMEOUT_S, check=True, **fields):
        """The reply to one request; a failed one raises ControllerError unless check is False."""
        self._next_id += 1
        ident = self._next_id
        self.proc.stdin.write(json.dumps({"id": ident, "op": op, **fields}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise ControllerError(f"{op}: no reply\n" + "\n".join(self.log[-60:]))
            try:
                reply = self._replies.get(timeout=min(left, 1.0))
            except queue.Empty:
                continue
            if reply.get("id") != ident:
                continue
            if check and not reply["ok"]:
                raise ControllerError(f"{op}: {reply['error']}\n" + "\n".join(self.log[-60:]))
            return reply

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
                self.proc.stdin.close()
                self.proc.wait(60)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class MatterDevice:
    """One pelorix-sim in the lab with its other side: the Wi-Fi station, the shell, and the Matter
    client, which sends Initialization as soon as the link is up (the service waits 5 s for it)."""

    def __init__(self, sim, lab, cd):
        self.station = Station(sim, lab)
        self.sim = sim
        self.lab = lab
        self.matter = MatterClient(self.station.link)
        self.cd = cd
        assert self.station.link.wait_channel_ready(IntercomChannelId.Matter, WAIT_S), \
            "the firmware never opened the Matter channel\n" + sim.output()[-3000:]
        assert self.matter.init(hw_version=1, hw_version_str="EVT1", cd=cd)

    @property
    def control(self):
        return self.station.control

    def wait_ready(self, timeout=WAIT_S):
        """The frames the service sends once it is up: state, fabric count, BackendReady."""
        ready = self.matter.wait_event(MatterFrameType.BackendReady, timeout)
        assert ready is not None, self.sim.output()[-4000:]
        return self.matter.fabric_count

    def connect(self):
        self.station.connect_lab()
        assert self.sim.wait_output("IPv6 link-local addr", WAIT_S), self.sim.output()[-3000:]

    def mark(self):
        return len(self.matter.events)

    def events(self, after=0, kind=None):
        return [e for _, e in self.matter.events[after:] if kind is None or e.type == kind]

    def commission(self, timeout=WAIT_S):
        """Commission frame; the PairingCodes frame that answers it (success, QR text, manual code)."""
        start = self.mark()
        assert self.matter.commission()
        codes = self.matter.wait_event(MatterFrameType.PairingCodes, timeout, after=start)
        assert codes is not None, self.sim.output()[-4000:]
        return codes.value

    def wait_frame(self, kind, value, after, timeout=WAIT_S):
        """The first frame of kind carrying value from index after on."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.events(after, kind):
                if event.value == value:
                    return event
            self.matter.wait_event(kind, 0.2, after=len(self.matter.events))
        raise AssertionError(f"no {kind.name} {value}: {[str(e) for e in self.events(after)]}\n"
                             + self.sim.output()[-3000:])

    def statuses(self, after=0):
        return [e.value for e in self.events(after, MatterFrameType.CommissionStatus)]

    def close(self):
        self.station.close()


class MatterLab:
    """Starts devices on a lab (wifi_lab's netlab namespaces), each on a state directory that a
    first boot of its own provisioned."""

    def __init__(self, lab, factory, radio_dir, cd, provision):
        self.lab = lab
        self.factory = factory
        self.radio_dir = radio_dir
        self.cd = cd
        self.provision = provision
        self.devices = []

    def provisioned_state(self):
        """A new state directory with the records written, by a boot off the air."""
        sim = self.factory()
        self.provision(sim)
        assert sim.stop() == 0, sim.output()[-3000:]
        return sim.state_dir

    def start(self, state=None, *args, connect=True):
        """A device on state (a newly provisioned one by default), Initialization sent, and the
        station connected to the lab's network unless connect is False."""
        if state is None:
            state = self.provisioned_state()
        radio = self.radio_dir / "radio.json"
        radio.write_text(json.dumps(RADIO))
        sim = self.factory("--air", f"tap:{self.lab.air}", "--radio", str(radio), "--state", str(state), *args,
                           prefix=("ip", "netns", "exec", self.lab.lan))
        device = MatterDevice(sim, self.lab, self.cd)
        device.state = state
        self.devices.append(device)
        if connect:
            device.connect()
        return device

    def stop(self, device):
        """A clean stop (SIGTERM), as the board switched off; the exit status."""
        device.close()
        code = device.sim.stop()
        self.devices.remove(device)
        return code

    def close(self):
        for device in list(self.devices):
            device.close()


def power_cut_exit(device, timeout=WAIT_S):
    device.sim.proc.wait(timeout)
    return device.sim.proc.returncode
