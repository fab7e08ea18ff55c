"""The emulator's Input and StatusLights clients and the console's command mode, against an
emulator Link playing the firmware's end."""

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

from otherside import IntercomChannelId, Link
from otherside.input import (
    InputAction,
    InputButton,
    InputDevice,
    InputEvent,
    InputSwitchPosition,
    decode_input_event,
    encode_input_event,
)
from otherside.status_lights import StatusLightsPreset, encode_run_preset, encode_set_brightness, parse_color

COMMAND = Path(__file__).resolve().parents[3] / "tools" / "otherside" / "otherside"
VERSION = "0badc0de"


@pytest.mark.parametrize(
    "payload, text",
    [
        (bytes([0, 0x5A, 0, 0]), "Button Ok Press"),  # the reserved byte is ignored
        (bytes([0, 0, 2, 1]), "Button Start Release"),
        (bytes([1, 0, 3, 0x77]), "Switch Apps"),  # byte 3 means nothing for a switch
        (bytes([2, 0, 0xFD, 0xFF]), "Encoder -3"),
        (bytes([2, 0, 0x00, 0x80]), "Encoder -32768"),
        (bytes([2, 0, 0xFF, 0x7F]), "Encoder +32767"),
    ],
    ids=lambda value: value.replace(" ", "_") if isinstance(value, str) else "",
)
def test_input_events_decode_from_their_four_bytes(payload, text):
    event = decode_input_event(payload)
    assert str(event) == text
    again = encode_input_event(event)
    assert decode_input_event(again) == event and again[1] == 0


@pytest.mark.parametrize(
    "payload",
    [b"", bytes(3), bytes(5), bytes([3, 0, 0, 0]), bytes([0, 0, 3, 0]), bytes([1, 0, 5, 0])],
    ids=["empty", "three_bytes", "five_bytes", "unknown_device", "unknown_button", "unknown_position"],
)
def test_malformed_input_events_are_refused(payload):
    with pytest.raises(ValueError):
        decode_input_event(payload)


def test_light_commands_encode_as_six_bytes_with_the_color_as_bgra():
    assert encode_run_preset(StatusLightsPreset.Fade, (200, 100, 50)) == bytes([0, 2, 50, 100, 200, 0xFF])
    assert encode_set_brightness(50) == bytes([1, 50, 0, 0, 0, 0])
    assert parse_color("#ff8000") == (255, 128, 0) == parse_color("255,128,0")
    with pytest.raises(ValueError):
        parse_color("256,0,0")


@pytest.fixture
def console_against_firmware_end():
    workdir = Path(tempfile.mkdtemp(prefix="otherside-"))
    (workdir / "version-id").write_text(VERSION + "\n")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(workdir / "link.sock"))
    server.listen(1)
    server.settimeout(30)
    env = {**os.environ, "PELORIX_LINK": str(workdir / "link.sock")}
    env.pop("PELORIX_CONTROL", None)
    proc = subprocess.Popen(
        [str(COMMAND), "monitor", "--build-dir", str(workdir), "--wire-speed", "off", "--sync-timeout", "20"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=env,
    )
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    conn, _ = server.accept()
    fw = Link.over_socket(conn, heartbeat_period=3600.0)
    try:
        assert fw.sync(VERSION, timeout=20)
        yield proc, fw, lines
    finally:
        fw.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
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


def command(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()


def test_console_sends_light_commands_and_prints_input_events(console_against_firmware_end):
    proc, fw, lines = console_against_firmware_end
    wait_line(lines, "[meta] THIS side ready: SlInfo")
    fw.open_channel(IntercomChannelId.StatusLights)
    fw.open_channel(IntercomChannelId.Input)
    wait_line(lines, "OTHER side ready: Input")
    command(proc, "/lights preset notification ff0000")
    assert fw.wait_frame(IntercomChannelId.StatusLights, 10) == bytes([0, 5, 0, 0, 255, 0xFF])
    command(proc, "/lights brightness 50")
    assert fw.wait_frame(IntercomChannelId.StatusLights, 10) == bytes([1, 50, 0, 0, 0, 0])
    command(proc, "/lights preset sparkle")
    wait_line(lines, "unknown preset 'sparkle'")
    command(proc, "/press ok")
    wait_line(lines, "no control socket")

    press = InputEvent(InputDevice.Button, button=InputButton.Ok, action=InputAction.Press)
    assert fw.send(IntercomChannelId.Input, encode_input_event(press), timeout=10) == 4
    wait_line(lines, "[Input] Button Ok Press")
    switch = InputEvent(InputDevice.Switch, position=InputSwitchPosition.Settings)
    assert fw.send(IntercomChannelId.Input, encode_input_event(switch), timeout=10) == 4
    wait_line(lines, "[Input] Switch Settings")
