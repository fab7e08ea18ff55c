"""The firmware's Matter service driven as the main controller drives it: pelorix-sim with the
emulator's monitor on its link, the `matter` commands typed into it, the Matter frames the firmware
sends printed back. No Matter controller takes part (the matter.js tests commission the device)."""

import os
import queue
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

COMMAND = Path(__file__).resolve().parents[3] / "tools" / "otherside" / "otherside"
LINE_TIMEOUT_S = 30.0


class Monitor:
    """`otherside monitor` on the simulator's link: lines out, board commands in."""

    def __init__(self, sim):
        env = {**os.environ, "PELORIX_LINK": str(sim.link_path), "PELORIX_CONTROL": str(sim.control_path)}
        self.proc = subprocess.Popen(
            [str(COMMAND), "monitor", "--build-dir", str(sim.build_dir), "--sync-timeout", "20"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env=env,
        )
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout], daemon=True).start()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, text, timeout=LINE_TIMEOUT_S):
        """The first line from now on that holds text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if text in line:
                return line
        raise AssertionError(f"{text!r} not printed; lately: {self.seen[-20:]!r}")

    def quiet(self, text, seconds):
        """Nothing holding text is printed for the given time."""
        with pytest.raises(AssertionError):
            self.wait(text, seconds)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def monitor(pelorix_sim):
    mon = Monitor(pelorix_sim)
    try:
        mon.wait("OTHER side ready: Matter")
        yield pelorix_sim, mon
    finally:
        mon.stop()


def test_matter_commands_reach_the_service_and_its_frames_come_back(monitor):
    sim, mon = monitor
    mon.command("/matter init")
    mon.wait("SwitchState Off")
    mon.wait("FabricCountUpdate 0")
    mon.wait("BackendReady")

    mon.command("/matter on")
    mon.wait("SwitchState On")
    mon.command("/matter off")
    mon.wait("SwitchState Off")
    mon.command("/matter startup toggle")
    mon.wait("matter: start-up mode Toggle")

    mon.command("/matter commission")
    codes = mon.wait("PairingCodes")
    assert "QR" in codes and "manual" in codes

    # A factory reset: the Matter state goes, and the service is ready again.
    mon.command("/matter reset")
    mon.wait("BackendReady")
    mon.command("/matter status")
    mon.wait("backend ready: 2 times")
    assert "Reset frame" in sim.output()


def test_without_initialization_the_start_fails_and_a_late_frame_finishes_it(monitor):
    sim, mon = monitor
    assert sim.wait_output("Initialization failed: 0x32", 20)
    mon.quiet("BackendReady", 1.0)
    # The rest of the firmware runs on.
    mon.command("/matter status")
    mon.wait("backend ready: 0 times")
    mon.command("/matter init")
    mon.wait("BackendReady")
