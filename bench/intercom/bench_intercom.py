#!/usr/bin/python3
"""Link throughput: an other side streams frames into pelorix-sim-echo on the Debug channel
while the echo service sends every one back, so both directions are loaded at once.

Two other sides: the emulator (tools/otherside, the main controller's stand-in) and a native peer
(intercom_peer), which spends so little per frame that the firmware's side sets the rate.

Prints RESULT lines (bench/run collects them):
- with the wire-speed model on: frames/s in each direction and their share of the wire limit
  11,250,000 / 10 / 1024 = 1098.6 frames/s;
- with the model off: the ceiling in frames/s in each direction;
- both again with one task at a time (--cores 1), named intercom_cores1_...;
- under callgrind (model off, native peer): instructions per received and per sent frame on the
  firmware side, and of the link's own frame code (check, dispatch, build) alone.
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
# emulator may wait longer for the firmware to get there on a loaded machine.
SYNC_TIMEOUT_S = 60.0


def result(name, value, unit):
    print(f"RESULT {name} {value:.6g} {unit}", flush=True)


class Sim:
    def __init__(self, binary, wire_speed, wrapper=(), cores=None):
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
            *(["--cores", str(cores)] if cores else []),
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
        return (sent1 - sent0) / (t1 - t0), (received1 - received0) / (t1 - t0)

    def close(self):
        self._stop.set()
        self.link.close()
        self._sender.join(10)


def run_rates(binary, version_id, wire_speed, warmup, window, cores=None):
    sim = Sim(binary, wire_speed, cores=cores)
    try:
        stream = Stream(sim, version_id, wire_speed)
        try:
            to_firmware, from_firmware = stream.measure(warmup, window)
            if sim.proc.poll() is not None or not stream.link.connected:
                raise RuntimeError(f"the link ended during the run\n{sim.log_tail()}")
        finally:
            stream.close()
        return to_firmware, from_firmware
    finally:
        sim.stop()
        sim.cleanup()


class CallgrindThread:
    """One thread's part of a callgrind dump: inclusive cost and call count per function."""

    def __init__(self, path):
        self.total = 0
        self.inclusive = {}
        self.calls = {}
        self.edges = {}
        names = {}
        current = None
        callee = None
        pending_calls = 0

        def name_of(value):
            match = re.match(r"\((\d+)\)(?: (.*))?$", value)
            if not match:
                return value
            if match.group(2):
                names[match.group(1)] = match.group(2)
            return names.get(match.group(1), value)

        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("fn="):
                    current = self._short(name_of(line[3:]))
                    callee = None
                elif line.startswith("cfn="):
                    callee = self._short(name_of(line[4:]))
                elif line.startswith("calls="):
                    pending_calls = int(line[6:].split()[0])
                elif line.startswith("totals:"):
                    self.total = int(line.split()[1])
                elif line and (line[0].isdigit() or line[0] in "+-*"):
                    cost = int(line.split()[-1])
                    if current is None:
                        continue
                    self.inclusive[current] = self.inclusive.get(current, 0) + cost
                    if callee is not None and pending_calls:
                        self.calls[callee] = self.calls.get(callee, 0) + pending_calls
                        edge = (current, callee)
                        self.edges[edge] = self.edges.get(edge, 0) + cost
                        pending_calls = 0
                        callee = None

    @staticmethod
    def _short(name):
        name = name.replace("(anonymous namespace)::", "")
        return name.split("(")[0].strip()

    def simulated_hardware(self):
        """What the firmware's calls into the simulated chip cost (register accesses on the
        board): every call from outside the chip model into it."""
        return sum(cost for (caller, callee), cost in self.edges.items()
                   if is_chip_model(callee) and not is_chip_model(caller))


def is_chip_model(function):
    return function.startswith("vesk_chip")


def callgrind_per_frame(files):
    """Instructions per received and per sent frame, from the per-thread files of one dump."""
    threads = [CallgrindThread(path) for path in files]

    def thread_running(function):
        found = [t for t in threads if function in t.inclusive]
        if len(found) != 1:
            raise RuntimeError(f"{function} on {len(found)} threads in the dump")
        return found[0]

    def inclusive(function):
        return sum(t.inclusive.get(function, 0) for t in threads)

    def calls(function):
        return sum(t.calls.get(function, 0) for t in threads)

    received = calls("intercom_rx_handle_frame")
    # Every frame sent is built once, the heartbeats included (the call into the transport may be
    # inlined away).
    sent = calls("intercom_build_frame")
    if received == 0 or sent == 0:
        raise RuntimeError("no frames in the callgrind window")
    # Whole firmware threads of the link (kernel waits, driver and event loop included), without
    # the echo service's own work and without the simulated chip behind the driver; interrupt
    # handlers counted from the link's callbacks down.
    rx_thread = thread_running("intercom_rx_thread")
    loop_thread = thread_running("intercom_custom_event_callback")
    rx = rx_thread.total - rx_thread.simulated_hardware() - inclusive("echo_rx_callback") + \
        inclusive("intercom_serial_rx_callback")
    tx = loop_thread.total - loop_thread.simulated_hardware() + inclusive("intercom_tx") + \
        inclusive("intercom_serial_tx_callback") + inclusive("intercom_meta_send_heartbeat")
    # The link's own algorithms: validation and dispatch, frame building.
    rx_link = inclusive("intercom_rx_handle_frame") - inclusive("echo_rx_callback")
    tx_link = inclusive("intercom_build_frame")
    return {
        "received_frames": received,
        "sent_frames": sent,
        "rx": rx / received,
        "tx": tx / sent,
        "rx_link": rx_link / received,
        "tx_link": tx_link / sent,
    }


def run_callgrind(binary, peer, version_id, warmup, window):
    """Streams with the native peer (model off) under callgrind and counts one window."""
    if not all(shutil.which(tool) for tool in ("valgrind", "callgrind_control")):
        return None
    workdir = Path(tempfile.mkdtemp(prefix="pxcallgrind-"))
    out = workdir / "callgrind.out"
    sim = Sim(binary, False, wrapper=(
        "valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}"))
    try:
        streaming = subprocess.Popen(
            [str(peer), str(sim.link_path), version_id, "off", str(warmup + window + 600), "1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = streaming.stdout.readline()
            if line.strip() != "streaming":
                raise RuntimeError(f"peer under callgrind: {line}{streaming.stderr.read()}\n"
                                   f"{sim.log_tail()}")
            time.sleep(warmup)
            subprocess.run(["callgrind_control", "--zero", str(sim.proc.pid)], check=True,
                           capture_output=True, timeout=120)
            time.sleep(window)
            subprocess.run(["callgrind_control", "--dump", str(sim.proc.pid)], check=True,
                           capture_output=True, timeout=120)
        finally:
            streaming.kill()
            streaming.wait()
        sim.stop(timeout=300)
        files = sorted(workdir.glob("callgrind.out.1-*"))
        if not files:
            raise RuntimeError("callgrind wrote no dump")
        return callgrind_per_frame(files)
    finally:
        sim.stop()
        sim.cleanup()
        shutil.rmtree(workdir, ignore_errors=True)


def run_peer(binary, peer, version_id, wire_speed, warmup, window, cores=None):
    """The native peer's rates (to firmware, from firmware) over the window."""
    sim = Sim(binary, wire_speed, cores=cores)
    try:
        done = subprocess.run(
            [str(peer), str(sim.link_path), version_id, "on" if wire_speed else "off",
             str(warmup), str(window)],
            capture_output=True, text=True, timeout=warmup + window + 120)
        lines = done.stdout.split("\n")
        if done.returncode != 0 or len(lines) < 2 or lines[0] != "streaming":
            raise RuntimeError(f"peer failed: {done.stdout}{done.stderr}\n{sim.log_tail()}")
        to_firmware, from_firmware = (float(x) for x in lines[1].split())
        return to_firmware, from_firmware
    finally:
        sim.stop()
        sim.cleanup()


def share_results(prefix, to_fw, from_fw):
    result(f"{prefix}_to_firmware_fps", to_fw, "frames/s")
    result(f"{prefix}_from_firmware_fps", from_fw, "frames/s")
    result(f"{prefix}_to_firmware_share_ratio", to_fw / WIRE_LIMIT_FPS, "of 1098.6 frames/s")
    result(f"{prefix}_from_firmware_share_ratio", from_fw / WIRE_LIMIT_FPS, "of 1098.6 frames/s")


def measure_rates(args, version_id, cores=None):
    # Tasks in parallel on host threads (the default), or one at a time as on the chip.
    mode = f"intercom_cores{cores}_" if cores else "intercom_"
    w, p = args.warmup, args.window
    # The other side's emulator (tools/otherside), the main controller's stand-in.
    share_results(f"{mode}emulator_wire", *run_rates(args.sim, version_id, True, w, p, cores))
    # The native peer: the firmware's side of the link is then what limits the rate.
    share_results(f"{mode}peer_wire", *run_peer(args.sim, args.peer, version_id, True, w, p, cores))
    to_fw, from_fw = run_peer(args.sim, args.peer, version_id, False, w, p, cores)
    result(f"{mode}peer_ceiling_to_firmware_fps", to_fw, "frames/s")
    result(f"{mode}peer_ceiling_from_firmware_fps", from_fw, "frames/s")
    to_fw, from_fw = run_rates(args.sim, version_id, False, w, p, cores)
    result(f"{mode}emulator_ceiling_to_firmware_fps", to_fw, "frames/s")
    result(f"{mode}emulator_ceiling_from_firmware_fps", from_fw, "frames/s")


def measure_instructions(args, version_id):
    measured = run_callgrind(args.sim, args.peer, version_id, 3.0, args.window)
    if measured is None:
        print("bench_intercom: valgrind is missing; no instruction counts", file=sys.stderr)
        return
    result("intercom_instructions_per_received_frame_count", measured["rx"], "instructions")
    result("intercom_instructions_per_sent_frame_count", measured["tx"], "instructions")
    result("intercom_link_code_instructions_per_received_frame_count", measured["rx_link"],
           "instructions")
    result("intercom_link_code_instructions_per_sent_frame_count", measured["tx_link"],
           "instructions")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, type=Path, help="pelorix-sim-echo to run")
    parser.add_argument("--peer", required=True, type=Path, help="the native other side")
    parser.add_argument("--window", type=float, default=float(os.environ.get("BENCH_WINDOW_S", 8)))
    parser.add_argument("--warmup", type=float, default=2.0)
    parser.add_argument("--skip", choices=("rates", "callgrind"), action="append", default=[])
    args = parser.parse_args()
    usage = subprocess.run([str(args.sim), "--help"], capture_output=True, text=True, timeout=60)
    if "--link" not in usage.stdout:
        print(f"bench_intercom: {args.sim} has no link wire (--link); nothing measured",
              file=sys.stderr)
        return 0
    version_id = read_version_id(args.sim.parent)
    if "rates" not in args.skip:
        measure_rates(args, version_id)
        measure_rates(args, version_id, cores=1)
    if "callgrind" not in args.skip:
        measure_instructions(args, version_id)
    return 0


if __name__ == "__main__":
    sys.exit(main())
