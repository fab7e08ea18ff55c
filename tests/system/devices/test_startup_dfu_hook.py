"""The start-up update hook: Ok held while the device starts shows the way into update mode."""

import time

from conftest import pins, segments, wait_for

DARK = (0, 0, 0)
ORANGE = (pins(65535), pins(0xA5 * 257 + 4), 0)
RED = (pins(65535), 0, 0)


def colors(board):
    return [rgb for _, rgb in segments(board.history())]


def test_ok_held_with_the_link_down_blinks_orange_then_shows_red_after_3_s(board_factory):
    board = board_factory("--press", "ok", attach=False)
    assert wait_for(lambda: RED in colors(board), timeout=15), colors(board)
    steps = segments(board.history())
    first_orange = next(t for t, rgb in steps if rgb == ORANGE)
    red_at = next(t for t, rgb in steps if rgb == RED)
    assert (red_at - first_orange) / 1e6 >= 2.9
    assert all(rgb in (ORANGE, DARK) for t, rgb in steps if t < red_at), steps
    # Blinking orange until red: the failed synchronisation at about 2 s does not darken it.
    before_red = [(t, rgb) for t, rgb in steps if first_orange <= t <= red_at]
    dark_spans = [(later - t) / 1e6 for (t, rgb), (later, _) in zip(before_red, before_red[1:])
                  if rgb == DARK]
    assert dark_spans and max(dark_spans) < 0.7, steps
    time.sleep(1.2)
    assert board.light() == RED, "steady red while the link stays down"
    assert colors(board)[-1] == RED


def test_ok_released_during_the_warning_with_the_link_down_darkens_the_light(board_factory):
    # The link never comes up; the input service sees the release all the same.
    board = board_factory("--press", "ok", attach=False)
    assert wait_for(lambda: ORANGE in colors(board), timeout=10), colors(board)
    time.sleep(1.0)
    board.control.button("ok", False)
    assert wait_for(lambda: board.light() == DARK, timeout=2), colors(board)
    time.sleep(3.0)
    seen = colors(board)
    assert RED not in seen and seen[-1] == DARK, seen


def shown(board):
    """Every color the pins showed, however briefly."""
    return [(r, g, b) for _, r, g, b in board.history()]


def test_ok_held_and_the_link_coming_up_darkens_the_light(board_factory):
    board = board_factory("--press", "ok")
    # With the link up before the hook looks, the orange lasts only until the flag is read.
    assert wait_for(lambda: board.light() == DARK and ORANGE in shown(board), timeout=10), shown(board)
    time.sleep(3.5)
    seen = colors(board)
    assert RED not in seen and seen[-1] == DARK, seen


def test_without_ok_held_the_light_stays_dark(board_factory):
    board = board_factory(attach=False)
    time.sleep(4.0)
    assert colors(board) == [] or set(colors(board)) == {DARK}
