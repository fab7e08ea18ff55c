#!/usr/bin/python3
"""Link throughput: the other side's emulator streams frames into pelorix-sim-echo on the Debug
channel while the echo service sends every one back, so both directions are loaded at once.

Prints RESULT lines (bench/run collects them):
- with the wire-speed model on: frames/s in each direction and their share of the wire limit
  11,250,000 / 10 / 1024 = 1098.6 frames/s;
- with the model off: the ceiling in frames/s in each direction;
- under callgrind (model off): instructions per received and per sent frame on the firmware side.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "otherside" / "lib"))

from otherside import FRAME_DATA_MAX, IntercomChannelId, Link  # noqa: E402
from otherside.console import read_version_id  # noqa: E402

WIRE_LIMIT_FPS = 11_250_000 / 10 / 1024
DEBUG = IntercomChannelId.Debug
# The firmware's own synchronisation budget is 2 s from when its link service starts; the
# emulator may wait longer for it to get there (a slow start under callgrind).
SYNC_TIMEOUT_S = 60.0


def result(name, value, unit):
    print(f"RESULT {name} {value:.6g} {unit}", flush=True)


class Sim:
    def __init__(self, binary, wire_speed, wrapper=()):
        self.workdir = Path(tempfile.mkdtemp(prefix="pxbench-"))
        self.link_path = self.workdir / "link.sock"
        self.log_path = self.workdir / "sim.log"
        command = [
            *wrapper,
            str(binary),
            "--state", str(self.workdir / "state"),
            "--link", str(self.link_path),
            "--control", str(self.workdir / "control.sock"),
            "--wire-speed", "on" if wire_speed else "off",
        ]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def stop(self, timeout=120):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def log_tail(self):
        try:
            return self.log_path.read_bytes().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""


class Stream:
    """Keeps the Debug channel full from the emulator and counts frames in both directions."""

    def __init__(self, sim, version_id, wire_speed):
        self.link = Link.connect(sim.link_path, timeout=60, wire_speed=wire_speed, keep_frames=False)
        if not self.link.sync(version_id, timeout=SYNC_TIMEOUT_S):
            raise RuntimeError(f"no synchronisation: {self.link.sync_error}\n{sim.log_tail()}")
        self.link.open_channel(DEBUG)
        if not self.link.wait_channel_ready(DEBUG, SYNC_TIMEOUT_S):
            raise RuntimeError(f"the echo service never declared Debug\n{sim.log_tail()}")
        self._stop = threading.Event()
        self._payload = bytes(range(256)) * 3 + bytes(FRAME_DATA_MAX - 768)
        self._sender = threading.Thread(target=self._send_loop, daemon=True)
        self._sender.start()

    def _send_loop(self):
        while not self._stop.is_set():
            if self.link.send(DEBUG, self._payload, timeout=5.0, wait_ready=False) == 0:
                return

    def counts(self):
        return time.monotonic(), self.link.frames_sent, self.link.frames_received

    def measure(self, warmup, window):
        time.sleep(warmup)
        t0, sent0, received0 = self.counts()
        time.sleep(window)
        t1, sent1, received1 = self.counts()
        return (sent1 - sent0) / (t1 - t0), (received1 - received0) / (t1 - t0), sent1 - sent0, \
            received1 - received0

    def close(self):
        self._stop.set()
        self.link.close()
        self._sender.join(10)


def run_rates(binary, version_id, wire_speed, warmup, window):
    sim = Sim(binary, wire_speed)
    try:
        stream = Stream(sim, version_id, wire_speed)
        try:
            to_firmware, from_firmware, _, _ = stream.measure(warmup, window)
            if sim.proc.poll() is not None or not stream.link.connected:
                raise RuntimeError(f"the link ended during the run\n{sim.log_tail()}")
        finally:
            stream.close()
        return to_firmware, from_firmware
    finally:
        sim.stop()
        sim.cleanup()


CALLGRIND_LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+\S*:(.*)$")


def inclusive_costs(callgrind_out):
    """{function name: inclusive Ir} from callgrind_annotate."""
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(callgrind_out)],
        capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        match = CALLGRIND_LINE.match(line)
        if match:
            name = match.group(2).strip()
            name = re.sub(r"\s*\[[^\]]*\]$", "", name)
            costs[name] = costs.get(name, 0) + int(match.group(1).replace(",", ""))
    return costs


def cost_of(costs, fragment):
    return sum(value for name, value in costs.items() if fragment in name.split("(")[0] + "(")


def run_callgrind(binary, version_id, window):
    """Counts instructions over a window of streaming; returns (per received, per sent) frame."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        return None
    sim = None
    out = None
    try:
        workdir = Path(tempfile.mkdtemp(prefix="pxcallgrind-"))
        out = workdir / "callgrind.out"
        sim = Sim(binary, False, wrapper=(
            "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-instr=no",
            "--collect-atstart=no", "--toggle-collect=intercom_*",
            "--toggle-collect=*intercom_*", "--toggle-collect=vesk_event_loop_run*"))
        stream = Stream(sim, version_id, False)
        try:
            _, _, received, sent = stream.measure(2.0, window)
            # Counted from here to the end: what the firmware did for the frames of the window and
            # everything after it until the stop, so the frame counts are taken at the stop too.
            _, received_total, sent_total = stream.counts()
        finally:
            stream.close()
        sim.stop(timeout=300)
        sim = None
        costs = inclusive_costs(out)
        rx = cost_of(costs, "intercom_rx_thread(") - cost_of(costs, "echo_rx_callback(")
        tx = cost_of(costs, "intercom_tx(") + cost_of(costs, "vesk_event_loop_run(") + \
            cost_of(costs, "intercom_serial_tx_callback(")
        rx += cost_of(costs, "intercom_serial_rx_callback(")
        return rx / max(received_total, 1), tx / max(sent_total, 1), received_total, sent_total
    finally:
        if sim is not None:
            sim.stop()
            sim.cleanup()
        if out is not None:
            shutil.rmtree(out.parent, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, type=Path, help="pelorix-sim-echo to run")
    parser.add_argument("--window", type=float, default=float(os.environ.get("BENCH_WINDOW_S", 8)))
    parser.add_argument("--warmup", type=float, default=2.0)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    usage = subprocess.run([str(args.sim), "--help"], capture_output=True, text=True, timeout=60)
    if "--link" not in usage.stdout:
        print(f"bench_intercom: {args.sim} has no link wire (--link); nothing measured",
              file=sys.stderr)
        return 0
    version_id = read_version_id(args.sim.parent)

    to_fw, from_fw = run_rates(args.sim, version_id, True, args.warmup, args.window)
    result("intercom_wire_to_firmware_fps", to_fw, "frames/s")
    result("intercom_wire_from_firmware_fps", from_fw, "frames/s")
    result("intercom_wire_to_firmware_share_ratio", to_fw / WIRE_LIMIT_FPS, "of 1098.6 frames/s")
    result("intercom_wire_from_firmware_share_ratio", from_fw / WIRE_LIMIT_FPS, "of 1098.6 frames/s")

    to_fw, from_fw = run_rates(args.sim, version_id, False, args.warmup, args.window)
    result("intercom_ceiling_to_firmware_fps", to_fw, "frames/s")
    result("intercom_ceiling_from_firmware_fps", from_fw, "frames/s")

    if not args.no_callgrind:
        measured = run_callgrind(args.sim, version_id, args.window)
        if measured is not None:
            per_rx, per_tx, _, _ = measured
            result("intercom_instructions_per_received_frame_count", per_rx, "instructions")
            result("intercom_instructions_per_sent_frame_count", per_tx, "instructions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
