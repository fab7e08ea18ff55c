import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from otherside import IntercomChannelId, IntercomStatus, Link
from otherside.console import UsageError, resolve_version_id

COMMAND = Path(__file__).resolve().parents[3] / "tools" / "otherside" / "otherside"
VERSION = "0badc0de"


@pytest.mark.parametrize(
    "content, override, expected",
    [
        ("0badc0de\n", None, "0badc0de"),
        ("0badc0de", None, "0badc0de"),
        ("0badc0de\r\n", None, "0badc0de"),
        ("0badc0de\n", "deadbeef", "deadbeef"),
        (None, "deadbeef", "deadbeef"),
    ],
)
def test_version_id_comes_from_the_build_dir_unless_overridden(tmp_path, content, override, expected):
    if content is not None:
        (tmp_path / "version-id").write_text(content)
    assert resolve_version_id(tmp_path, override) == expected


@pytest.mark.parametrize("content", [None, "", "\n"])
def test_a_missing_or_empty_version_id_is_refused(tmp_path, content):
    if content is not None:
        (tmp_path / "version-id").write_text(content)
    with pytest.raises(UsageError):
        resolve_version_id(tmp_path)


@pytest.fixture
def firmware_end():
    """A listening link socket, as pelorix-sim has; an emulator Link plays the firmware on it."""
    workdir = Path(tempfile.mkdtemp(prefix="otherside-"))
    (workdir / "version-id").write_text(VERSION + "\n")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(workdir / "link.sock"))
    server.listen(1)
    server.settimeout(30)
    state = {}

    def start_console(*args):
        proc = subprocess.Popen(
            [str(COMMAND), "monitor", "--build-dir", str(workdir), "--wire-speed", "off", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env={**os.environ, "PELORIX_LINK": str(workdir / "link.sock")},
        )
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
        conn, _ = server.accept()
        state["proc"] = proc
        state["link"] = Link.over_socket(conn, heartbeat_period=3600.0)
        return proc, state["link"], lines

    yield start_console
    if "link" in state:
        state["link"].close()
    if "proc" in state and state["proc"].poll() is None:
        state["proc"].kill()
        state["proc"].wait()
    server.close()
    shutil.rmtree(workdir, ignore_errors=True)


def wait_line(lines, text, timeout=20.0):
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            break
        seen.append(line)
        if text in line:
            return line
    raise AssertionError(f"{text!r} not printed; got {seen!r}")


def test_console_syncs_declares_channels_and_prints_frames(firmware_end):
    proc, fw, lines = firmware_end("--sync-timeout", "20")
    assert fw.sync(VERSION, timeout=20)
    wait_line(lines, "[meta] THIS side ready: SlInfo")
    assert fw.wait_channel_ready(IntercomChannelId.Cli, 10)
    assert not fw.channel_ready(IntercomChannelId.Debug)
    fw.open_channel(IntercomChannelId.Cli)
    wait_line(lines, "[meta] OTHER side ready: Cli")
    assert fw.send(IntercomChannelId.Cli, b"hello shell", timeout=10) == 11
    line = wait_line(lines, "[Cli] 11 bytes:")
    assert "68 65 6c 6c 6f" in line and "|hello shell|" in line
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(20) == 0
    assert fw.status == IntercomStatus.Ok


def test_console_with_another_version_id_fails_the_handshake(firmware_end):
    proc, fw, lines = firmware_end("--version-id", "deadbeef", "--sync-timeout", "1")
    assert not fw.sync(VERSION, timeout=1)
    wait_line(lines, "Handshake failure, possible version mismatch")
    assert proc.wait(20) == 1
