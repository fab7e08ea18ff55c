"""Two emulator ends talking to each other: the protocol is symmetric, so each is the other's peer."""

import random
import socket
import threading
import time

import pytest

from otherside import IntercomChannelId, IntercomStatus, Link, build_frame
from otherside.link import STALL_TIMEOUT_S
from otherside.wire import Wire

VERSION = "1234abcd"
# Long enough that a heartbeat seen in a test is the one sent at once.
QUIET = 3600.0


def make_pair(heartbeat_period=QUIET, **kwargs):
    a_sock, b_sock = socket.socketpair()
    a = Link.over_socket(a_sock, name="a", heartbeat_period=heartbeat_period, **kwargs)
    b = Link.over_socket(b_sock, name="b", heartbeat_period=heartbeat_period, **kwargs)
    return a, b


def sync_both(a, b, a_id=VERSION, b_id=VERSION, timeout=5.0):
    result = {}
    other = threading.Thread(target=lambda: result.setdefault("b", b.sync(b_id, timeout)))
    other.start()
    result["a"] = a.sync(a_id, timeout)
    other.join()
    return result["a"], result["b"]


@pytest.fixture
def links():
    a, b = make_pair()
    assert sync_both(a, b) == (True, True)
    # Start each test from a quiet link: the heartbeats sent at once have arrived.
    assert a.wait_heartbeats(1, 10) and b.wait_heartbeats(1, 10)
    deadline = time.monotonic() + 10
    while (a.frames_sent, b.frames_sent) != (1, 1) and time.monotonic() < deadline:
        time.sleep(0.002)
    yield a, b
    a.close()
    b.close()


def statuses(link):
    return [status for _, status in link.status_history]


def test_good_start_goes_unknown_then_ok_and_heartbeats_at_once(links):
    a, b = links
    for link in links:
        assert statuses(link) == [IntercomStatus.Unknown, IntercomStatus.Ok]
        assert link.sync_error is None
    assert len(a.heartbeat_times) == 1 and len(b.heartbeat_times) == 1
    assert a.meta_faults == [] and b.meta_faults == []


def test_heartbeats_repeat_at_the_period():
    a, b = make_pair(heartbeat_period=0.2)
    try:
        assert sync_both(a, b) == (True, True)
        assert a.wait_heartbeats(3, 20)
        gaps = [t1 - t0 for t0, t1 in zip(a.heartbeat_times, a.heartbeat_times[1:])]
        assert all(gap >= 0.19 for gap in gaps), gaps
        assert statuses(a)[-1] == IntercomStatus.Ok
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize("b_id", ["1234abce", "abcd1234"])
def test_a_different_identifier_fails_both_sides(b_id):
    a, b = make_pair()
    try:
        assert sync_both(a, b, b_id=b_id, timeout=0.5) == (False, False)
        for link in (a, b):
            assert link.status == IntercomStatus.ErrorSync
            assert link.sync_error == "Handshake failure, possible version mismatch"
        # Nothing is sent once synchronisation has failed.
        assert a.send(1, b"x", timeout=0.1, wait_ready=False) == 0
    finally:
        a.close()
        b.close()


def test_no_presence_without_the_peers_rts():
    a_sock, b_sock = socket.socketpair()
    silent = Wire(b_sock).start()  # connected but never grants credit
    a = Link.over_socket(a_sock, heartbeat_period=QUIET)
    try:
        assert not a.sync(VERSION, timeout=0.3)
        assert a.status == IntercomStatus.ErrorSync
        assert a.sync_error == "No presence signal from the other side"
        assert not silent.closed and silent.bytes_received == 0
    finally:
        a.close()
        silent.close()


def test_presence_needs_ten_samples_of_the_peers_rts():
    a_sock, b_sock = socket.socketpair()
    arrivals = []
    peer = Wire(b_sock, on_data=lambda data: arrivals.append(time.monotonic())).start()
    peer.grant(16)
    a = Link.over_socket(a_sock, heartbeat_period=QUIET)
    try:
        deadline = time.monotonic() + 10
        while not a.wire.cts and time.monotonic() < deadline:
            time.sleep(0.001)
        start = time.monotonic()
        assert not a.sync(VERSION, timeout=0.5)  # the peer never answers the handshake
        # Ten samples 1 ms apart before the first handshake byte; only the lower bound is fixed.
        assert arrivals and arrivals[0] - start >= 0.0089
    finally:
        a.close()
        peer.close()


@pytest.mark.parametrize("length, sizes", [(1019, [1019]), (1020, [1019, 1]), (2038, [1019, 1019])])
def test_send_splits_into_frames_of_1019(links, length, sizes):
    a, b = links
    assert a.open_channel(IntercomChannelId.WifiData)
    data = random.Random(length).randbytes(length)
    assert b.send(IntercomChannelId.WifiData, data, timeout=10) == length
    parts = [a.wait_frame(IntercomChannelId.WifiData, 10) for _ in sizes]
    assert [len(p) for p in parts] == sizes
    assert b"".join(parts) == data
    assert a.wait_frame(IntercomChannelId.WifiData, 0.1) is None


def test_send_on_a_channel_the_peer_has_not_declared_sends_nothing(links):
    a, b = links
    sent_before = b.frames_sent
    assert b.send(IntercomChannelId.Ble, b"hello", timeout=0.2) == 0
    assert b.frames_sent == sent_before
    assert a.wait_any_frame(0.2) is None


def test_channel_ready_twice_is_harmless():
    events = []
    a, b = make_pair(observer=lambda kind, detail: events.append((kind, detail)))
    try:
        assert sync_both(a, b) == (True, True)
        assert a.open_channel(3) and a.open_channel(3)
        assert b.wait_channel_ready(3, 10)
        assert b.send(3, b"lights", timeout=10) == 6
        assert a.wait_frame(3, 10) == b"lights"
        deadline = time.monotonic() + 10
        while sum(k == "ready" for k, _ in events) < 2 and time.monotonic() < deadline:
            time.sleep(0.005)
        assert [d for k, d in events if k == "ready"] == [(3, True), (3, False)]
        assert not any(b.channel_ready(ch) for ch in range(11) if ch != 3)
        assert b.status == IntercomStatus.Ok and b.meta_faults == []
    finally:
        a.close()
        b.close()


def test_malformed_meta_frames_change_no_channel_state(links):
    a, b = links
    cases = [
        (12, b"\x00\x03"),
        (11, b"\x00\x03\x00"),
        (11, b"\x00"),
        (11, b"\x02\x03"),
        (11, b"\x00\x0b"),
    ]
    for count, (channel_id, payload) in enumerate(cases, 1):
        assert b.send_frame(build_frame(channel_id, payload), timeout=10)
        assert a.wait_status(IntercomStatus.Ok, 0)
        deadline = time.monotonic() + 10
        while len(a.meta_faults) < count and time.monotonic() < deadline:
            time.sleep(0.005)
        assert len(a.meta_faults) == count, (channel_id, payload)
        assert not any(a.channel_ready(ch) for ch in range(11))
    # The link goes on: a good ChannelReady after them still counts.
    assert b.open_channel(3)
    assert a.wait_channel_ready(3, 10)


def test_a_frame_on_an_undeclared_channel_is_noted_and_the_link_goes_on(links):
    a, b = links
    assert b.send(IntercomChannelId.Debug, b"dbg", timeout=10, wait_ready=False) == 3
    assert a.wait_frame(IntercomChannelId.Debug, 10) == b"dbg"
    assert a.undeclared_frames == [(IntercomChannelId.Debug, b"dbg")]
    assert a.status == IntercomStatus.Ok


@pytest.mark.parametrize("how", ["check", "size"])
def test_a_corrupt_frame_is_terminal_for_the_receiver(links, how):
    a, b = links
    sent = b.inject_corrupt_frame(how=how)
    assert sent is not None
    assert a.wait_status(IntercomStatus.ErrorFraming, 10)
    assert a.corrupt_frame == bytes(sent)
    # Terminal: the receiver arms no further receive and sends nothing more.
    assert a.send(1, b"x", timeout=0.1, wait_ready=False) == 0
    assert b.status == IntercomStatus.Ok


def test_a_frame_behind_a_corrupt_one_is_not_handed_on(links):
    a, b = links
    a.open_channel(1)
    assert b.wait_channel_ready(1, 10)
    before = a.frames_received
    # The next receive is armed before a frame is checked, so one more frame still gets in.
    assert b.inject_corrupt_frame() is not None
    assert b.send(1, b"after", timeout=10) == 5
    assert a.wait_status(IntercomStatus.ErrorFraming, 10)
    assert a.wait_frame(1, 0.5) is None
    assert a.frames_received == before + 1
    assert a.status == IntercomStatus.ErrorFraming


def test_a_receiver_that_stops_taking_frames_stalls_the_sender(links):
    a, b = links
    a.open_channel(1)
    assert b.wait_channel_ready(1, 10)
    a.stop_taking_frames()
    start = time.monotonic()
    # The receive already armed takes one frame; the next fills the FIFO and stalls.
    assert b.send(1, b"one", timeout=10) == 3
    assert b.send(1, b"two", timeout=10) == 3
    assert a.wait_stalled(10)
    assert b.wait_status(IntercomStatus.ErrorTimeout, 20)
    failed_at = b.status_history[-1][0]
    assert failed_at - start >= STALL_TIMEOUT_S
    assert a.wait_frame(1, 1) == b"one"
    assert a.wait_frame(1, 0.1) is None
    assert b.send(1, b"three", timeout=0.2) == 0
    assert a.status == IntercomStatus.Ok


def test_a_short_stall_does_not_kill_the_link(links):
    a, b = links
    a.open_channel(1)
    assert b.wait_channel_ready(1, 10)
    a.stop_taking_frames()
    assert b.send(1, b"one", timeout=10) == 3
    sender = threading.Thread(target=lambda: b.send(1, b"two", timeout=10))
    sender.start()
    assert a.wait_stalled(10)
    a.resume_taking_frames()
    sender.join(10)
    assert [a.wait_frame(1, 10), a.wait_frame(1, 10)] == [b"one", b"two"]
    assert b.status == IntercomStatus.Ok


def test_frames_of_one_send_stay_in_order_with_concurrent_senders(links):
    a, b = links
    for channel in (1, 2):
        a.open_channel(channel)
        assert b.wait_channel_ready(channel, 10)
    blocks = {ch: random.Random(ch).randbytes(1019 * 4) for ch in (1, 2)}
    senders = [threading.Thread(target=b.send, args=(ch, blocks[ch], 20)) for ch in blocks]
    for s in senders:
        s.start()
    for s in senders:
        s.join(30)
    for ch, block in blocks.items():
        assert b"".join(a.wait_frame(ch, 10) for _ in range(4)) == block


def test_a_closed_wire_is_an_unplugged_cable(links):
    a, b = links
    b.close()
    assert a.wire.wait_closed(10)
    assert not a.connected
    # CTS never comes back, so the next frame stalls and the stall timer ends the link.
    assert a.send(1, b"x", timeout=10, wait_ready=False) == 1
    assert a.wait_status(IntercomStatus.ErrorTimeout, 10)
