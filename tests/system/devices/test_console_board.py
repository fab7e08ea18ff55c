"""The board from `otherside console`'s command mode, as `make run` starts it: the console on a
pseudo-terminal, attached to pelorix-sim's shell, with the sim's control socket."""

import os
import select
import subprocess
import time
from pathlib import Path

import pytest

from conftest import pins, wait_for

COMMAND = Path(__file__).resolve().parents[3] / "tools" / "otherside" / "otherside"
ESCAPE = b"\x1d"
PROMPT = b"otherside> "


class Screen:
    """The console's terminal: what it showed, and lines typed into it."""

    def __init__(self, fd):
        self.fd = fd
        self.text = b""

    def wait(self, text, since=0, timeout=30.0):
        deadline = time.monotonic() + timeout
        while text not in self.text[since:]:
            left = deadline - time.monotonic()
            assert left > 0, f"{text!r} not shown; screen: {self.text[since:]!r}"
            readable, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if readable:
                self.text += os.read(self.fd, 4096)

    def command(self, line):
        """Types one command-mode line; returns what it printed up to the next prompt."""
        since = len(self.text)
        os.write(self.fd, line.encode() + b"\n")
        self.wait(PROMPT, since)
        return self.text[since : self.text.rindex(PROMPT)].decode(errors="replace")

    def poll(self, line, text, timeout=30.0):
        """Repeats a command until its output holds text; returns that output."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.command(line)
            if text in out:
                return out
            assert time.monotonic() < deadline, f"{text!r} never in the output of {line!r}: {out!r}"
            time.sleep(0.1)


@pytest.fixture
def console(board_factory):
    board = board_factory(attach=False)
    sim = board.sim
    master, slave = os.openpty()
    env = {k: v for k, v in os.environ.items() if k not in ("PELORIX_LINK", "PELORIX_CONTROL")}
    proc = subprocess.Popen(
        [str(COMMAND), "console", "--link", str(sim.link_path), "--control", str(sim.control_path),
         "--build-dir", str(sim.build_dir)],
        stdin=slave,
        stdout=slave,
        stderr=subprocess.PIPE,
        env=env,
        start_new_session=True,
    )
    screen = Screen(master)
    try:
        screen.wait(b"917>: ")
        os.write(master, ESCAPE)
        screen.wait(PROMPT)
        yield board, screen, proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(master)
        os.close(slave)


def test_command_mode_presses_a_button_and_runs_a_light_preset(console):
    board, screen, proc = console
    shown = screen.command("help")
    for usage in ("press <ok|back|start_pause>", "lights preset <off|", "turn <signed steps>", "input "):
        assert usage in shown, shown

    # The release only after the press is seen: a release inside the debounce time is no press.
    screen.command("press ok")
    screen.poll("input", "Button Ok Press")
    assert "released ok" in screen.command("release ok")
    listing = screen.poll("input", "Button Ok Release")
    buttons = [line.split(" ", 1)[1] for line in listing.splitlines() if "Button" in line]
    assert buttons == ["Button Ok Press", "Button Ok Release"], listing

    board.history(clear=True)
    assert "lights: StaticColor (255, 0, 0)" in screen.command("lights preset static ff0000")
    assert wait_for(lambda: (pins(65535), 0, 0) in [rgb[1:] for rgb in board.history()]), board.history()
    assert board.light() == (pins(65535), 0, 0)

    os.write(screen.fd, b"quit\n")
    assert proc.wait(30) == 0


def test_capture_command_starts_reports_and_stops_a_link_capture(console, tmp_path):
    board, screen, proc = console
    assert "capture: none" in screen.command("capture")
    shown = screen.command(f"capture {tmp_path}/link.pcap")
    assert f"capture: writing {tmp_path}/link.pcap" in shown, shown
    assert "capture: writing" in screen.command("capture")
    assert "is running" in screen.command(f"capture {tmp_path}/other.pcap")
    screen.command("press ok")
    screen.poll("input", "Button Ok Press")
    stopped = screen.command("capture stop")
    records = int(stopped.split("stopped, ")[1].split(" records")[0])
    assert records > 0, stopped
    data = (tmp_path / "link.pcap").read_bytes()
    assert data[:4] == bytes.fromhex("4d3cb2a1") and data[20:24] == (147).to_bytes(4, "little")
    # Every record of a frame is the two-byte pseudo-header and 1024 bytes.
    assert len(data) == 24 + records * (16 + 2 + 1024), (len(data), records)
