"""Fixtures for system tests: the otherside package on the path, and pelorix-sim processes."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "otherside" / "lib"))

from otherside import Link  # noqa: E402
from otherside.link import SYNC_TIMEOUT_S  # noqa: E402
from otherside.console import read_version_id  # noqa: E402

STOP_TIMEOUT_S = 10.0


def sim_binary():
    return Path(os.environ.get("PELORIX_SIM") or REPO_ROOT / "build" / "dev" / "pelorix-sim")


_link_support = {}


def _supports_link(binary):
    if binary not in _link_support:
        try:
            done = subprocess.run(
                [str(binary), "--help"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                timeout=20,
            )
            _link_support[binary] = b"--link" in done.stdout
        except subprocess.TimeoutExpired:
            _link_support[binary] = False
    return _link_support[binary]


class Sim:
    """One pelorix-sim process with its own state directory and sockets."""

    def __init__(self, binary, workdir, args, prefix=()):
        self.binary = binary
        self.build_dir = binary.parent
        self.workdir = workdir
        self.state_dir = workdir / "state"
        self.state_dir.mkdir(exist_ok=True)
        self.link_path = workdir / "link.sock"
        self.control_path = workdir / "control.sock"
        self.log_path = workdir / "sim.log"
        self.links = []
        # `prefix` runs the process through another command, e.g. `ip netns exec NAME`, which
        # execs it: the pid stays the simulator's.
        command = [
            *prefix,
            str(binary),
            "--state", str(self.state_dir),
            "--link", str(self.link_path),
            "--control", str(self.control_path),
            *args,
        ]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
            )

    def output(self):
        return self.log_path.read_bytes().decode("utf-8", errors="replace")

    def wait_output(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if text in self.output():
                return True
            if time.monotonic() >= deadline or self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)

    def version_id(self):
        return read_version_id(self.build_dir)

    def connect(self, **kwargs):
        """A Link attached to this process's wire (not yet synchronised); closed when the test ends."""
        link = Link.connect(self.link_path, **kwargs)
        self.links.append(link)
        return link

    def attach(self, version_id=None, sync_timeout=SYNC_TIMEOUT_S, **kwargs):
        """Connects and synchronises with the build's identifier (or `version_id`); the caller checks
        `link.status`, so that failing starts can be tested too."""
        link = self.connect(**kwargs)
        link.sync(version_id or self.version_id(), timeout=sync_timeout)
        return link

    def leak_report(self):
        """LeakSanitizer's report of the clean stop, or None (sanitizer builds check on SIGTERM)."""
        text = self.output()
        start = text.find("ERROR: LeakSanitizer")
        if start < 0:
            return None
        end = text.find("SUMMARY: ", start)
        return text[start:] if end < 0 else text[start:text.find("\n", end) + 1 or len(text)]

    def stop(self):
        for link in self.links:
            link.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


@pytest.fixture
def pelorix_sim_factory():
    """Starts pelorix-sim processes (extra arguments as given) and stops them after the test."""
    binary = sim_binary()
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    if not _supports_link(binary):
        pytest.skip(f"{binary} has no --link option")
    started = []
    # Socket paths must stay short (108 bytes), so not under pytest's deep temporary tree.
    workdir = Path(tempfile.mkdtemp(prefix="pxsim-"))

    def start(*args, prefix=()):
        slot = workdir / str(len(started))
        slot.mkdir()
        sim = Sim(binary, slot, args, prefix)
        started.append(sim)
        return sim

    yield start
    leaks = []
    for sim in started:
        sim.stop()
        report = sim.leak_report()
        if report:
            leaks.append(report)
    shutil.rmtree(workdir, ignore_errors=True)
    if leaks:
        pytest.fail("pelorix-sim leaked host memory:\n" + "\n".join(leaks), pytrace=False)


@pytest.fixture
def pelorix_sim(pelorix_sim_factory):
    return pelorix_sim_factory()
