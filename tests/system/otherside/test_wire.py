import socket
import threading
import time

import pytest

from otherside.wire import LINK_BAUD, Wire


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.002)
    return True


@pytest.fixture
def pair():
    """A sender and a receiver Wire over a socketpair; the receiver collects the bytes."""
    a, b = socket.socketpair()
    received = bytearray()
    lock = threading.Lock()

    def collect(data):
        with lock:
            received.extend(data)

    tx = Wire(a, name="tx").start()
    rx = Wire(b, on_data=collect, name="rx").start()
    yield tx, rx, received
    tx.close()
    rx.close()


def test_sender_never_exceeds_credit_and_resumes_on_grant(pair):
    tx, rx, received = pair
    assert not tx.cts
    # Without credit nothing goes, however long the sender waits.
    assert tx.write(b"x", deadline=time.monotonic() + 0.05) == 0
    rx.grant(10)
    assert wait_until(lambda: tx.cts)
    data = bytes(range(30))
    assert tx.write(data, deadline=time.monotonic() + 0.2) == 10
    assert wait_until(lambda: len(received) == 10)
    assert not tx.cts and rx.rx_credit == 0
    rx.grant(20)
    assert tx.write(data[10:]) == 20
    assert wait_until(lambda: len(received) == 30)
    assert bytes(received) == data
    assert not rx.closed and not tx.closed


def test_a_write_blocked_on_credit_goes_on_when_credit_comes(pair):
    tx, rx, received = pair
    result = []
    writer = threading.Thread(target=lambda: result.append(tx.write(b"y" * 5000)))
    writer.start()
    for _ in range(5):
        rx.grant(1000)
    writer.join(10)
    assert result == [5000]
    assert wait_until(lambda: len(received) == 5000)


def test_messages_split_across_reads_are_reassembled():
    a, b = socket.socketpair()
    received = bytearray()
    rx = Wire(b, on_data=received.extend).start()
    try:
        rx.grant(3)
        a.recv(5)
        for piece in (b"\x02\x07", b"\x00\x00", b"\x00", b"\x01\x03", b"\x00ab", b"c"):
            a.sendall(piece)
            time.sleep(0.01)
        assert wait_until(lambda: bytes(received) == b"abc")
        assert wait_until(lambda: rx.cts) and rx.tx_credit == 7
    finally:
        rx.close()
        a.close()


@pytest.mark.parametrize(
    "message, reason",
    [
        (b"\x03\x00\x00\x00\x00", "unknown message type 0x03"),
        (b"\x01\x00\x00", "DATA message of 0 bytes"),
        (b"\x01\x01\x10" + b"z" * 4097, "DATA message of 4097 bytes"),
        (b"\x01\x05\x00hello", "DATA of 5 bytes with 4 credit"),
    ],
)
def test_a_peer_fault_closes_the_wire(message, reason):
    a, b = socket.socketpair()
    got = []
    rx = Wire(b, on_data=got.append).start()
    try:
        rx.grant(4)
        a.sendall(message)
        assert rx.wait_closed(10)
        assert rx.close_reason == reason
        assert got == []
        a.settimeout(10)
        assert a.recv(16) == b"\x02\x04\x00\x00\x00"
        assert a.recv(16) == b""  # the cable is pulled on the peer's side too
    finally:
        rx.close()
        a.close()


def test_closing_is_unplugging_the_cable(pair):
    tx, rx, _ = pair
    rx.grant(5)
    assert wait_until(lambda: tx.cts)
    rx.close()
    assert tx.wait_closed(10)
    assert not tx.cts
    assert tx.write(b"x") == 0


def test_wire_speed_paces_bytes_at_ten_bits_per_byte():
    a, b = socket.socketpair()
    tx = Wire(a, baud=LINK_BAUD).start()
    rx = Wire(b).start()
    try:
        rx.grant(10 * 1024)
        assert wait_until(lambda: tx.tx_credit == 10 * 1024)
        start = time.monotonic()
        for _ in range(10):
            assert tx.write(b"\0" * 1024) == 1024
        assert tx.wait_tx_complete()
        line_time = 10 * 1024 * 10 / LINK_BAUD  # 9.1 ms
        # Only the lower bound is fixed; a loaded machine may take longer.
        assert time.monotonic() - start >= line_time - 0.0015
    finally:
        tx.close()
        rx.close()
