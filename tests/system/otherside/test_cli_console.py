"""The Cli codec and `otherside console` against an emulated firmware end, on a pseudo-terminal."""

import os
import select
import shutil
import socket
import subprocess
import tempfile
import termios
import time
from pathlib import Path

import pytest

from otherside import CliMessageType, CliProtocolError, IntercomChannelId, Link, decode_cli, encode_cli
from otherside.cli import split_keys

COMMAND = Path(__file__).resolve().parents[3] / "tools" / "otherside" / "otherside"
VERSION = "0badc0de"
CLI = IntercomChannelId.Cli


@pytest.mark.parametrize(
    "message_type, data, wire",
    [
        (CliMessageType.Spawn, b"", b"\x00"),
        (CliMessageType.Disconnect, b"", b"\x40"),
        (CliMessageType.Data, b"help\r", b"\x85help\r"),
        (CliMessageType.Data, b"x" * 63, b"\xbf" + b"x" * 63),
    ],
)
def test_cli_messages_encode_and_decode(message_type, data, wire):
    assert encode_cli(message_type, data) == wire
    assert decode_cli(wire) == (message_type, data)


@pytest.mark.parametrize(
    "payload",
    [b"", b"\x00\x01", b"\x85help", b"\xc0", b"\x41x", b"\x80"],
    ids=["empty", "spawn_size", "data_short", "type_3", "disconnect_payload", "data_empty"],
)
def test_cli_messages_that_break_the_format_are_refused(payload):
    with pytest.raises(CliProtocolError):
        decode_cli(payload)


def test_keys_go_in_data_messages_of_at_most_63_bytes():
    messages = split_keys(bytes(range(130)))
    assert [len(m) - 1 for m in messages] == [63, 63, 4]
    assert b"".join(decode_cli(m)[1] for m in messages) == bytes(range(130))


class FirmwareEnd:
    """Plays the firmware's Cli service on an emulator Link."""

    def __init__(self, link):
        self.link = link

    def next_message(self, timeout=20.0):
        payload = self.link.wait_frame(CLI, timeout)
        assert payload is not None, "no Cli frame from the console"
        return decode_cli(payload)

    def send(self, message_type, data=b""):
        assert self.link.send(CLI, encode_cli(message_type, data), timeout=10) > 0


@pytest.fixture
def console_on_pty():
    """Starts `otherside console` on a pseudo-terminal against an emulated firmware end."""
    workdir = Path(tempfile.mkdtemp(prefix="otherside-"))
    (workdir / "version-id").write_text(VERSION + "\n")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(workdir / "link.sock"))
    server.listen(1)
    server.settimeout(30)
    master, slave = os.openpty()
    state = {}

    def start(*args):
        state["saved"] = termios.tcgetattr(slave)
        proc = subprocess.Popen(
            [str(COMMAND), "console", "--build-dir", str(workdir), "--link", str(workdir / "link.sock"),
             "--wire-speed", "off", *args],
            stdin=slave,
            stdout=slave,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        conn, _ = server.accept()
        fw = Link.over_socket(conn, heartbeat_period=3600.0)
        assert fw.sync(VERSION, timeout=20)
        fw.open_channel(CLI)
        state["proc"], state["fw"] = proc, fw
        firmware = FirmwareEnd(fw)
        assert firmware.next_message() == (CliMessageType.Spawn, b"")
        return proc, firmware, Screen(master)

    def terminal_restored():
        return termios.tcgetattr(slave) == state["saved"]

    start.terminal_restored = terminal_restored
    yield start
    if "fw" in state:
        state["fw"].close()
    if "proc" in state and state["proc"].poll() is None:
        state["proc"].kill()
        state["proc"].wait()
    os.close(master)
    os.close(slave)
    server.close()
    shutil.rmtree(workdir, ignore_errors=True)


class Screen:
    def __init__(self, fd):
        self.fd = fd
        self.text = b""

    def wait(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while text not in self.text:
            left = deadline - time.monotonic()
            assert left > 0, f"{text!r} not shown; screen: {self.text!r}"
            readable, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if readable:
                self.text += os.read(self.fd, 4096)
        return self.text

    def type(self, keys):
        os.write(self.fd, keys)


def test_console_passes_keys_byte_for_byte_in_raw_mode_and_restores_the_terminal(console_on_pty):
    proc, firmware, screen = console_on_pty()
    firmware.send(CliMessageType.Data, b"\r\n917>: ")
    screen.wait(b"917>: ")
    # Ctrl+C, Ctrl+D, Ctrl+Z and a lone CR reach the shell as they are: no signal, no EOF.
    screen.type(b"a\x03\x04\x1a\r")
    got = b""
    while len(got) < 5:
        message_type, data = firmware.next_message()
        assert message_type == CliMessageType.Data
        got += data
    assert got == b"a\x03\x04\x1a\r"
    assert proc.poll() is None
    # The shell's own end (exit, Ctrl+D) comes as the firmware's Disconnect.
    firmware.send(CliMessageType.Disconnect)
    assert proc.wait(20) == 0
    assert console_on_pty.terminal_restored()
    screen.wait(b"shell ended")


def test_escape_key_opens_the_command_mode_and_quit_disconnects(console_on_pty):
    proc, firmware, screen = console_on_pty()
    screen.type(b"x\x1d")
    screen.wait(b"otherside> ")
    assert firmware.next_message() == (CliMessageType.Data, b"x")
    # Shell output while in the command mode waits until the shell is back.
    firmware.send(CliMessageType.Data, b"held")
    screen.type(b"status\n")
    screen.wait(b"link Ok")
    screen.wait(b"Cli")
    assert b"held" not in screen.text
    screen.type(b"\n")
    screen.wait(b"held")
    screen.type(b"y")
    assert firmware.next_message() == (CliMessageType.Data, b"y")
    screen.type(b"\x1dquit\n")
    assert firmware.next_message() == (CliMessageType.Disconnect, b"")
    firmware.send(CliMessageType.Disconnect)
    assert proc.wait(20) == 0
    assert console_on_pty.terminal_restored()
