"""The board through its two ends: the other side's link (Input and StatusLights clients) and the
control socket (pins, switch, encoder, the RGB light)."""

import time

import pytest

from otherside import IntercomStatus
from otherside.control import Control
from otherside.input import InputClient
from otherside.status_lights import StatusLightsClient

PWM_PERIOD_COUNTS = 180_000_000 // 3000


def pins(value):
    """What the pins show for a 16-bit value given to the PWM: the duty register holds
    period * value >> 16 counts and the light is that fraction of the period, rounded."""
    duty = (PWM_PERIOD_COUNTS * value) >> 16
    return (duty * 65536 + PWM_PERIOD_COUNTS // 2) // PWM_PERIOD_COUNTS


def segments(history, settle_us=2000):
    """The light's history as [(t_us, (r, g, b)), ...] of the colors it held: changes closer
    together than settle_us (one command's channels and pins changing one by one) are one step."""
    out = []
    for t, r, g, b in history:
        if out and t - out[-1][0] < settle_us:
            out[-1] = (out[-1][0], (r, g, b))
        else:
            out.append((t, (r, g, b)))
    merged = []
    for t, rgb in out:
        if not merged or merged[-1][1] != rgb:
            merged.append((t, rgb))
    return merged


def wait_for(cond, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(interval)
    return cond()


class Board:
    def __init__(self, sim, attach):
        self.sim = sim
        self.control = Control(sim.control_path)
        self.link = None
        self.input = None
        self.lights = None
        if attach:
            self.link = sim.attach()
            assert self.link.status == IntercomStatus.Ok, sim.output()[-2000:]

    def open_input(self):
        self.input = InputClient(self.link)
        return self.input

    def open_lights(self):
        self.lights = StatusLightsClient(self.link)
        assert self.link.wait_channel_ready(3, 10.0), "the firmware never declared StatusLights"
        return self.lights

    def light(self):
        return self.control.rgb()[0]

    def history(self, clear=False):
        return self.control.rgb(clear)[1]

    def close(self):
        self.control.close()


@pytest.fixture
def board_factory(pelorix_sim_factory):
    boards = []

    def start(*args, attach=True):
        board = Board(pelorix_sim_factory(*args), attach)
        boards.append(board)
        return board

    yield start
    for board in boards:
        board.close()


@pytest.fixture
def board(board_factory):
    return board_factory()
