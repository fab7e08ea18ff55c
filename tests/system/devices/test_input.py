"""Front-panel input reaching the other side on the Input channel."""

import time

from otherside.input import InputAction, InputButton, InputDevice, InputEvent, InputSwitchPosition

PRESS_OK = InputEvent(InputDevice.Button, button=InputButton.Ok, action=InputAction.Press)
RELEASE_OK = InputEvent(InputDevice.Button, button=InputButton.Ok, action=InputAction.Release)
SWITCH_OFF = InputEvent(InputDevice.Switch, position=InputSwitchPosition.Off)


def settle_start(board):
    """The events announced at start: the slide switch sits at Off from power-up."""
    events = board.open_input().collect()
    assert events == [SWITCH_OFF, SWITCH_OFF], "held at power-up: announced at start and again on link Ok"


def test_bouncing_press_gives_exactly_one_press_and_one_release(board):
    settle_start(board)
    board.control.button_pattern("ok", [(True, 1), (False, 1), (True, 2), (False, 1), (True, 1), (False, 2), (True, 80)])
    board.control.button_pattern("ok", [(False, 1), (True, 1), (False, 2), (True, 1), (False, 80)])
    assert board.input.collect() == [PRESS_OK, RELEASE_OK]


def test_button_held_at_power_up_is_announced_twice(board_factory):
    board = board_factory("--press", "ok")
    events = board.open_input().collect()
    assert events.count(PRESS_OK) == 2, events
    assert events.count(SWITCH_OFF) == 2, events
    board.control.button("ok", False)
    assert board.input.collect() == [RELEASE_OK]


def test_switch_from_status_to_apps_gives_one_event_for_apps(board):
    settle_start(board)
    board.control.switch("status")
    assert board.input.collect() == [InputEvent(InputDevice.Switch, position=InputSwitchPosition.Status)]
    board.control.switch("apps")
    assert board.input.collect() == [InputEvent(InputDevice.Switch, position=InputSwitchPosition.Apps)]


def test_encoder_events_add_up_to_the_steps_turned_with_no_zero_delta(board):
    settle_start(board)
    pattern = [(3, 5), (2, 40), (-1, 40), (1, 5), (-1, 40), (4, 60)]
    reply = board.control.encoder_pattern(pattern)
    kinds = [event["event"] for event in reply["events"]]
    assert kinds[0] == "start" and kinds[-1] == "stop" and "rotation" in kinds, kinds
    events = board.input.collect()
    assert events and all(e.device == InputDevice.Encoder for e in events), events
    assert all(e.delta != 0 for e in events), events
    assert sum(e.delta for e in events) == sum(steps for steps, _ in pattern)
    assert len(events) >= 2, "the turn spans several decoder windows"


def test_events_the_other_side_does_not_take_are_dropped_after_a_bounded_wait(board):
    # The other side declares Input only 1.5 s after start. Each event gets a bounded wait for the
    # channel, then later ones a short try, so debouncing goes on: Back's press is dropped with
    # the announcements, its release (after the channel is declared) goes through.
    board.control.button("back", True)
    time.sleep(1.5)
    input_client = board.open_input()
    assert input_client.collect() == []
    board.control.button("back", False)
    assert input_client.collect() == [
        InputEvent(InputDevice.Button, button=InputButton.Back, action=InputAction.Release)
    ]
    log = board.sim.output()
    assert "[W][Input] \x1b[0mOther side is not taking events\r\n" in log
    assert "[W][Input] \x1b[0mOther side takes events again; 3 were dropped\r\n" in log, log[-2000:]
