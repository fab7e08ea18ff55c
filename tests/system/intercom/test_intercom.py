"""The link service of pelorix-sim against the other side's emulator: synchronisation, framing,
stalls, channels and heartbeats. Tests that need a sender on the firmware side use
pelorix-sim-echo, which adds an echo service on the Debug channel."""

import os
import random
import re
import time
from pathlib import Path

import pytest

from conftest import sim_binary
from otherside import IntercomChannelId, IntercomStatus, build_frame, intercom_dump_frame

DEBUG = IntercomChannelId.Debug
# Generous bounds: the machine may be loaded.
WAIT_S = 20.0

FAILED_SYNC = "[E][Intercom] \x1b[0mFailed to sync with the other side\r\n"
SUSPENDED = "[E][Intercom] \x1b[0mUnrecoverable error encountered. Suspending service...\r\n"


def echo_binary():
    return Path(os.environ.get("PELORIX_SIM_ECHO") or sim_binary().parent / "pelorix-sim-echo")


@pytest.fixture
def echo_sim_factory(monkeypatch, request):
    binary = echo_binary()
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    monkeypatch.setenv("PELORIX_SIM", str(binary))
    return request.getfixturevalue("pelorix_sim_factory")


@pytest.fixture
def echo_sim(echo_sim_factory):
    return echo_sim_factory()


def statuses(link):
    return [status for _, status in link.status_history]


def lines_in_order(text, *lines):
    position = 0
    for line in lines:
        found = text.find(line, position)
        if found < 0:
            return False
        position = found + len(line)
    return True


def test_good_start_syncs_and_reports_ready_channels(echo_sim):
    link = echo_sim.attach()
    assert link.status == IntercomStatus.Ok, link.sync_error
    assert statuses(link) == [IntercomStatus.Unknown, IntercomStatus.Ok]
    # The echo service opens Debug once the link is up: its ChannelReady arrives and is logged.
    assert link.wait_channel_ready(DEBUG, WAIT_S)
    assert echo_sim.wait_output("[D][IntercomMeta] \x1b[0mTHIS side ready: Debug\r\n", WAIT_S)
    assert link.open_channel(IntercomChannelId.StatusLights)
    assert echo_sim.wait_output("[D][IntercomMeta] \x1b[0mOTHER side ready: StatusLights\r\n", WAIT_S)
    assert link.meta_faults == [] and link.undeclared_frames == []
    assert "Failed to sync" not in echo_sim.output()


def test_no_other_side_fails_sync_within_the_budget(pelorix_sim):
    # Nobody connects: CTS never goes active.
    assert pelorix_sim.wait_output(SUSPENDED, WAIT_S), pelorix_sim.output()
    text = pelorix_sim.output()
    assert lines_in_order(text, "[E][IntercomSync] \x1b[0mNo presence signal from the other side\r\n",
                          FAILED_SYNC, SUSPENDED)
    assert "Handshake failure" not in text
    # The firmware's own clock: the failure comes once the 2000 ms budget is spent, not before.
    presence = re.search(r"(\d+) \x1b\[0;31m\[E\]\[IntercomSync\]", text)
    assert presence and int(presence.group(1)) >= 2000


def test_a_wrong_identifier_fails_the_handshake(pelorix_sim):
    link = pelorix_sim.attach(version_id="0badc0de")
    assert link.status == IntercomStatus.ErrorSync
    assert pelorix_sim.wait_output(SUSPENDED, WAIT_S), pelorix_sim.output()
    assert lines_in_order(pelorix_sim.output(),
                          "[E][IntercomSync] \x1b[0mHandshake failure, possible version mismatch\r\n",
                          FAILED_SYNC, SUSPENDED)
    assert "No presence signal" not in pelorix_sim.output()


def test_stray_bytes_before_the_handshake_are_dropped(pelorix_sim):
    link = pelorix_sim.connect()
    # Bytes that are not the expected character are skipped; the handshake still completes.
    assert link.wire.write(b"\x00z", time.monotonic() + WAIT_S) == 2
    assert link.sync(pelorix_sim.version_id())
    assert link.wait_heartbeats(1, WAIT_S)
    assert "Handshake failure" not in pelorix_sim.output()


@pytest.mark.parametrize("how", ["check", "size"])
def test_a_corrupt_frame_is_dumped_and_ends_the_link(pelorix_sim, how):
    link = pelorix_sim.attach()
    assert link.status == IntercomStatus.Ok
    frame = link.inject_corrupt_frame(how=how)
    assert frame is not None
    # The dump comes first, then the cause and the stop, as the service thread reports them.
    assert pelorix_sim.wait_output(SUSPENDED, WAIT_S), pelorix_sim.output()
    assert lines_in_order(pelorix_sim.output(), intercom_dump_frame(frame),
                          "[E][Intercom] \x1b[0mCorrupt frame received\r\n", SUSPENDED)
    # Nothing more is received: the next frame finds no receive armed and the emulator stalls.
    assert link.send(IntercomChannelId.Debug, b"after", timeout=5, wait_ready=False) == 5
    assert link.wait_status(IntercomStatus.ErrorTimeout, WAIT_S)


def test_a_stalled_other_side_ends_the_link_after_a_second(echo_sim):
    link = echo_sim.attach()
    assert link.status == IntercomStatus.Ok
    assert link.open_channel(DEBUG) and link.wait_channel_ready(DEBUG, WAIT_S)
    link.stop_taking_frames()
    # Echoed back: the first frame fills the receive already armed, the second stalls in the FIFO.
    # No frame can stall before the first one was sent, and the stalled one was on its way (its
    # transmit started) by the time the FIFO was full.
    sending_at = time.monotonic()
    for payload in (b"one", b"two"):
        assert link.send(DEBUG, payload, timeout=WAIT_S) == len(payload)
    assert link.wait_stalled(WAIT_S)
    stalled_at = link.stalled_since
    line = "[E][Intercom] \x1b[0mOther side is not responding\r\n"
    assert echo_sim.wait_output(line, WAIT_S), echo_sim.output()
    seen_at = time.monotonic()
    assert seen_at - sending_at >= 0.98, seen_at - sending_at
    assert seen_at - stalled_at <= 1.0 + 4.0, seen_at - stalled_at
    assert echo_sim.wait_output(SUSPENDED, WAIT_S)
    assert lines_in_order(echo_sim.output(), line, SUSPENDED)
    # Frames that crossed before the error are the emulator's to keep.
    while link.wait_any_frame(0) is not None:
        pass
    # No frame moves after the error: the stalled transmit does not complete when credit returns
    # (and the heartbeat thread never gets the buffer again).
    link.resume_taking_frames()
    assert link.wait_any_frame(2.0) is None
    # The receive was cancelled with the link: the credit it had granted is all the wire still
    # takes, then nothing is taken.
    for payload in (b"late", b"later"):
        assert link.send(DEBUG, payload, timeout=5) == len(payload)
    assert link.wait_status(IntercomStatus.ErrorTimeout, WAIT_S)


@pytest.mark.parametrize("length, sizes", [(1019, [1019]), (1020, [1019, 1]), (2038, [1019, 1019])])
def test_blocks_cross_as_frames_of_1019_both_ways(echo_sim, length, sizes):
    link = echo_sim.attach()
    assert link.status == IntercomStatus.Ok
    assert link.open_channel(DEBUG) and link.wait_channel_ready(DEBUG, WAIT_S)
    data = random.Random(length).randbytes(length)
    assert link.send(DEBUG, data, timeout=WAIT_S) == length
    echoed = [link.wait_frame(DEBUG, WAIT_S) for _ in sizes]
    assert [len(part) if part is not None else None for part in echoed] == sizes
    assert b"".join(echoed) == data
    assert link.wait_frame(DEBUG, 0.5) is None
    assert link.status == IntercomStatus.Ok


def test_heartbeats_come_at_once_then_every_five_seconds(pelorix_sim):
    link = pelorix_sim.attach()
    assert link.status == IntercomStatus.Ok
    synced_at = link.status_history[-1][0]
    assert link.wait_heartbeats(3, 5.0 * 2 + WAIT_S)
    first, *rest = link.heartbeat_times
    assert first - synced_at < 2.0
    gaps = [b - a for a, b in zip(link.heartbeat_times, rest)]
    assert all(4.5 <= gap <= 5.0 + 3.0 for gap in gaps), gaps
    assert link.meta_faults == []


def test_a_frame_on_debug_warns_and_the_link_goes_on(pelorix_sim):
    link = pelorix_sim.attach()
    assert link.status == IntercomStatus.Ok
    warning = "[W][IntercomChannel] \x1b[0mReceive callback is NOT set, but other side is sending data\r\n"
    # Two frames back to back: the second, within the second, is counted, not written; the first
    # one after that second says how many were left out.
    assert link.send(DEBUG, b"nobody listens", timeout=WAIT_S, wait_ready=False) == 14
    assert link.send(DEBUG, b"again", timeout=WAIT_S, wait_ready=False) == 5
    assert pelorix_sim.wait_output(warning, WAIT_S)
    assert link.open_channel(IntercomChannelId.Cli)
    assert pelorix_sim.wait_output("OTHER side ready: Cli\r\n", WAIT_S)
    time.sleep(1.1)
    assert link.send(DEBUG, b"and again", timeout=WAIT_S, wait_ready=False) == 9
    summary = warning.replace("\r\n", " (1 more since the last report)\r\n")
    assert pelorix_sim.wait_output(summary, WAIT_S), pelorix_sim.output()[-2000:]
    assert pelorix_sim.output().count(warning) == 1
    assert "Unrecoverable" not in pelorix_sim.output()


def test_malformed_meta_frames_change_no_channel(pelorix_sim):
    link = pelorix_sim.attach()
    assert link.status == IntercomStatus.Ok
    malformed = [
        (12, b"\x00\x03"),          # channel id above 11
        (11, b"\x00\x03\x00"),      # three bytes
        (11, b"\x00"),              # one byte
        (11, b"\x02\x03"),          # type outside the table
        (11, b"\x00\x0b"),          # ChannelReady for id 11
    ]
    for channel_id, payload in malformed:
        assert link.send_frame(build_frame(channel_id, payload), timeout=WAIT_S)
    # Written once, then counted within the second; the next one after it gives the count. The
    # warning names only the bytes the frame carries.
    first = "[W][IntercomMeta] \x1b[0mMalformed meta frame dropped: chan 12 size 2 type 0 arg 3\r\n"
    assert pelorix_sim.wait_output(first, WAIT_S), pelorix_sim.output()[-2000:]
    time.sleep(1.1)
    # A heartbeat's second byte is 0: the emulator refuses any other value too.
    assert link.send_frame(build_frame(11, b"\x01\x05"), timeout=WAIT_S)
    summary = ("[W][IntercomMeta] \x1b[0mMalformed meta frame dropped: chan 11 size 2 type 1 arg 5"
               f" ({len(malformed) - 1} more since the last report)\r\n")
    assert pelorix_sim.wait_output(summary, WAIT_S), pelorix_sim.output()[-2000:]
    text = pelorix_sim.output()
    assert text.count("Malformed meta frame dropped") == 2
    assert "OTHER side ready" not in text
    # A good one afterwards still counts, exactly once.
    assert link.open_channel(IntercomChannelId.StatusLights)
    assert pelorix_sim.wait_output("OTHER side ready: StatusLights\r\n", WAIT_S)
    assert pelorix_sim.output().count("OTHER side ready") == 1
    assert "Unrecoverable" not in pelorix_sim.output()
