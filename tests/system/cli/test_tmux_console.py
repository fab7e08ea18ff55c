"""What a person sees: `make run`'s console in a real terminal (tmux), read back from the screen."""

import os
import shutil
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from conftest import REPO_ROOT, _supports_link, sim_binary

RUN_SCRIPT = REPO_ROOT / "scripts" / "run"


class Tmux:
    def __init__(self):
        self.socket = f"pelorix-{uuid.uuid4().hex[:8]}"

    def __call__(self, *args):
        return subprocess.run(
            ["tmux", "-L", self.socket, *args], check=True, capture_output=True, text=True, timeout=30
        ).stdout

    def screen(self):
        return self("capture-pane", "-p", "-t", "cli")

    def wait(self, condition, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if condition(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"screen never matched:\n{screen}")
            time.sleep(0.1)

    def keys(self, *keys):
        self("send-keys", "-t", "cli", *keys)


def last_line(screen):
    lines = [line for line in screen.splitlines() if line.strip()]
    return lines[-1] if lines else ""


@pytest.fixture
def tmux_console(tmp_path):
    binary = sim_binary()
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    if not binary.exists() or not _supports_link(binary):
        pytest.skip(f"{binary} is not built with the link")
    tmux = Tmux()
    env = f"PELORIX_BUILD_DIR={binary.parent} TMPDIR={tmp_path}"
    tmux("new-session", "-d", "-s", "cli", "-x", "150", "-y", "45", f"env {env} {RUN_SCRIPT}; sleep 30")
    yield tmux
    try:
        tmux("kill-server")
    except subprocess.CalledProcessError:
        pass


def test_a_person_completes_help_runs_top_and_stops_it(tmux_console):
    tmux = tmux_console
    tmux.wait(lambda s: last_line(s).startswith("917>:"))
    tmux.keys("he", "Tab", "Enter")
    screen = tmux.wait(lambda s: "Find out more:" in s and last_line(s).startswith("917>:"))
    assert "917>: help" in screen
    listing = screen.split("Available commands:")[1]
    for name in ("free", "top", "log", "free_blocks", "echo", "uptime", "help", "exit"):
        assert f" {name} " in f" {listing} ".replace("\n", " "), screen

    tmux.keys("top", "Enter")
    screen = tmux.wait(lambda s: "AppID" in s and "CliShell" in s)
    # Each pass starts from the top left corner.
    assert screen.splitlines()[0].startswith("Threads: "), screen
    time.sleep(1.5)
    tmux.keys("C-c")
    screen = tmux.wait(lambda s: last_line(s) == "917>:")
    assert "CliIntercomSrv" in screen

    tmux.keys("exit", "Enter")
    screen = tmux.wait(lambda s: "otherside: shell ended" in s)
