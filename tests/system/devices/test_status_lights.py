"""The status light driven by the other side's commands, seen at the RGB pins."""

import time

from conftest import pins, segments, wait_for
from otherside import IntercomStatus
from otherside.status_lights import StatusLightsPreset

DARK = (0, 0, 0)
RED = (pins(65535), 0, 0)


def test_notification_shows_six_steps_of_half_a_second_then_stays_dark(board):
    lights = board.open_lights()
    board.history(clear=True)
    assert lights.run_preset(StatusLightsPreset.Notification, (255, 0, 0))
    assert wait_for(lambda: len(segments(board.history())) >= 6, timeout=15)
    time.sleep(1.5)
    steps = segments(board.history())
    assert [rgb for _, rgb in steps] == [RED, DARK] * 3, steps
    durations = [(b[0] - a[0]) / 1000 for a, b in zip(steps, steps[1:])]
    # 500 ms each; the bounds only leave room for a loaded machine.
    assert all(250 <= d <= 2000 for d in durations), durations
    assert board.light() == DARK


def test_set_brightness_half_on_static_red_gives_18183_on_red(board):
    lights = board.open_lights()
    assert lights.run_preset(StatusLightsPreset.StaticColor, (255, 0, 0))
    assert wait_for(lambda: board.light() == RED)
    assert lights.set_brightness(50)
    assert wait_for(lambda: board.light() == (pins(18183), 0, 0)), board.light()


def test_brightness_zero_on_white_gives_4_on_each_channel(board):
    lights = board.open_lights()
    assert lights.set_brightness(0)
    assert lights.run_preset(StatusLightsPreset.StaticColor, (255, 255, 255))
    assert wait_for(lambda: board.light() == (pins(4),) * 3), board.light()


def test_fade_lights_only_red_along_the_triangle(board):
    lights = board.open_lights()
    board.history(clear=True)
    assert lights.run_preset(StatusLightsPreset.Fade, (200, 100, 50))
    time.sleep(3.0)
    history = board.history()
    assert history and all(g == 0 and b == 0 for _, _, g, b in history), history[:5]
    reds = [r for _, r, _, _ in history]
    peak = reds.index(max(reds))
    assert max(reds) == pins(128 * 257 + 4), "level 128 at the top"
    assert reds[0] == pins(1 * 257 + 4), "level 1 first"
    rising, falling = reds[: peak + 1], reds[peak:]
    falling = falling[: falling.index(0) + 1]
    assert rising == sorted(rising) and len(set(rising)) > 100, rising[:10]
    assert falling == sorted(falling, reverse=True) and len(set(falling)) > 100, falling[-10:]


def test_commands_that_break_the_rules_leave_the_light_as_it_was(board):
    lights = board.open_lights()
    assert lights.run_preset(StatusLightsPreset.StaticColor, (255, 0, 0))
    assert wait_for(lambda: board.light() == RED)
    board.history(clear=True)
    bad = [
        bytes([0, 0, 0, 0, 0]),  # 5 bytes
        bytes([0, 0, 0, 0, 0, 0, 0]),  # 7 bytes
        bytes([2, 0, 0, 0, 0, 0]),  # unknown id
        bytes([0, 6, 0, 0, 255, 255]),  # unknown preset
        bytes([1, 101, 0, 0, 0, 0]),  # brightness above 100
    ]
    for payload in bad:
        assert lights.send_raw(payload)
    time.sleep(0.5)
    assert board.light() == RED
    assert board.history() == []
    # Still serving, and commands stay in order.
    assert lights.run_preset(StatusLightsPreset.StaticColor, (0, 255, 0))
    assert wait_for(lambda: board.light() == (0, pins(65535), 0))
    log = board.sim.output()
    assert "Unknown preset 6" in log and "Command of 5 bytes dropped" in log


def test_link_failure_turns_the_light_off(board):
    lights = board.open_lights()
    assert lights.run_preset(StatusLightsPreset.Blink, (0, 0, 255))
    assert wait_for(lambda: board.light() == (0, 0, pins(65535)))
    # The firmware's next frame (a heartbeat within 5 s) is never taken: ErrorTimeout after 1 s.
    board.link.stop_taking_frames()
    assert board.sim.wait_output("Other side is not responding", 15), board.sim.output()[-2000:]
    assert wait_for(lambda: board.light() == DARK)
    board.history(clear=True)
    time.sleep(1.2)
    assert board.history() == [], "the blink stopped with the link"
    assert board.link.status == IntercomStatus.Ok, "the emulator itself saw no error"
