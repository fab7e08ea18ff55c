"""The emulator's Ble client against a firmware end played here from the wire format: system
commands, service Init and Update with the sequence-number model, the central's writes."""

import socket
import struct
import threading

import pytest

from otherside import IntercomChannelId, Link
from otherside.ble import (BleClient, BleStatus, char_name, describe_frame, encode_state)
from otherside.board_commands import Commands

VERSION = "1234abcd"
BLE = IntercomChannelId.Ble
HEADER = struct.Struct("<BBHIBBI")
ENTRY = struct.Struct("<HHBI")


@pytest.fixture
def ends():
    a_sock, b_sock = socket.socketpair()
    main = Link.over_socket(a_sock, name="main", heartbeat_period=3600.0)
    fw = Link.over_socket(b_sock, name="fw", heartbeat_period=3600.0)
    done = {}
    other = threading.Thread(target=lambda: done.setdefault("fw", fw.sync(VERSION, 5.0)))
    other.start()
    assert main.sync(VERSION, 5.0)
    other.join()
    assert done["fw"]
    fw.open_channel(BLE)
    client = BleClient(main)
    assert fw.wait_channel_ready(BLE, 5.0) and main.wait_channel_ready(BLE, 5.0)
    yield client, fw
    client.close()
    main.close()
    fw.close()


def frame(result, command, index, num, source, frame_type, data=b""):
    return HEADER.pack(result, command, index, num, source, frame_type, len(data)) + data


def pack(entries, padding=0):
    out = struct.pack("<I", len(entries))
    for index, frame_type, seq, value in entries:
        out += ENTRY.pack(index, len(value), frame_type, seq) + value
    return out + bytes(padding)


def unpack(data):
    (count,) = struct.unpack_from("<I", data)
    entries, offset = [], 4
    for _ in range(count):
        index, size, frame_type, seq = ENTRY.unpack_from(data, offset)
        offset += 9
        entries.append((index, frame_type, seq, data[offset:offset + size]))
        offset += size
    return entries


def firmware_receives(fw):
    payload = fw.wait_frame(BLE, 5.0)
    assert payload is not None
    fields = HEADER.unpack_from(payload)
    assert len(payload) == 14 + fields[6]
    return fields, payload[14:]


def answer_in_background(fw, respond):
    """Runs respond(fields, data) for the next frame the firmware end receives."""
    thread = threading.Thread(target=lambda: respond(*firmware_receives(fw)))
    thread.start()
    return thread


def test_system_commands_go_out_as_requests_and_read_their_answers(ends):
    client, fw = ends

    def status(fields, data):
        assert fields[1] == 5 and fields[4] == 1 and fields[5] == 1 and data == b""
        fw.send(BLE, frame(1, 5, 0, fields[3], 1, 2, encode_state(BleStatus.Connected, "AA:BB:CC:DD:EE:0F")))

    thread = answer_in_background(fw, status)
    assert client.get_status() == (BleStatus.Connected, "AA:BB:CC:DD:EE:0F")
    thread.join()

    thread = answer_in_background(fw, lambda f, d: fw.send(BLE, frame(0, 3, 0, 0, 1, 2, bytes([0]))))
    assert client.enable() == (False, BleStatus.Reset)
    thread.join()
    # A SetStatus Request from the firmware is a report, not answered.
    fw.send(BLE, frame(1, 6, 0, 0, 1, 1, encode_state(BleStatus.Connectable)))
    assert fw.wait_frame(BLE, 0.3) is None
    assert client.status_reports == [(BleStatus.Connectable, "")]


def test_init_and_update_keep_the_sequence_numbers_in_step(ends):
    client, fw = ends

    def init(fields, data):
        assert fields[1] == 1 and fields[2] == 3
        assert unpack(data) == [(0, 1, 0, b"\x64"), (1, 1, 0, b"\0\0\0")]
        # The firmware acknowledges each with its number, in a pack sized for the values.
        fw.send(BLE, frame(1, 1, 3, 0, 2, 2, pack([(0, 2, 0, b""), (1, 2, 0, b"")], padding=4)))

    thread = answer_in_background(fw, init)
    assert client.init_service(3, {0: b"\x64", 1: b"\0\0\0"})
    thread.join()
    assert client.sequence(3, 0) == 1 and client.sequence(3, 1) == 1

    def update(fields, data):
        assert fields[1] == 4 and unpack(data) == [(0, 1, 1, b"\x32")]
        fw.send(BLE, frame(1, 4, 3, 1, 2, 2, pack([(0, 2, 1, b"")], padding=1)))

    thread = answer_in_background(fw, update)
    assert client.set(3, 0, b"\x32")
    thread.join()
    assert client.sequence(3, 0) == 2
    assert client.sequence_mismatches == []

    # A refusal (result 0, no data) leaves the value unacknowledged.
    thread = answer_in_background(fw, lambda f, d: fw.send(BLE, frame(0, 4, 3, 2, 2, 2)))
    assert not client.set(3, 0, b"\x31")
    thread.join()
    assert client.sequence(3, 0) == 2


def test_central_write_is_shown_decoded_and_acknowledged_with_its_number(ends):
    client, fw = ends
    thread = answer_in_background(
        fw, lambda f, d: fw.send(BLE, frame(1, 1, 4, 0, 2, 2, pack([(0, 2, 0, b""), (1, 2, 0, b""), (2, 2, 0, b"")]))))
    assert client.init_service(4, {2: b"\0\0\0\1"})
    thread.join()
    fw.send(BLE, frame(1, 4, 4, 1, 2, 1, pack([(0, 1, 1, b"hi")])))
    write = client.wait_write(5.0)
    assert str(write) == "nordic_uart.rx = 68 69 |hi|"
    fields, data = firmware_receives(fw)
    assert fields[1] == 4 and fields[5] == 1
    assert unpack(data) == [(0, 2, 1, b"")]
    assert client.sequence(4, 0) == 2


def test_console_ble_set_sends_the_value_and_reports_the_acknowledgement(ends):
    client, fw = ends
    commands = Commands(client.link)
    commands._ble = client
    thread = answer_in_background(fw, lambda f, d: fw.send(BLE, frame(1, 4, 3, 0, 2, 2, pack([(0, 2, 0, b"")]))))
    assert commands.execute("/ble set battery battery_level 2a") == "ble: battery.battery_level = 2a"
    thread.join()
    assert "unknown service" in commands.execute("/ble set nowhere 0 00")


def test_frames_are_described_for_the_monitor():
    assert describe_frame(frame(1, 6, 0, 0, 1, 1, encode_state(BleStatus.Connected, "AA:BB:CC:DD:EE:0F"))) == \
        "System SetStatus Request result 1: Connected AA:BB:CC:DD:EE:0F"
    assert describe_frame(frame(1, 4, 5, 7, 2, 1, pack([(0, 1, 3, b"ok")]))) == \
        "HM10 UART Update Request result 1 #7: hm10_uart.rx (seq 3) 6f 6b |ok|"
    assert describe_frame(frame(1, 4, 5, 7, 2, 1, b"x")).endswith("malformed pack: a pack starts with a 4-byte count")
    assert describe_frame(frame(1, 5, 0, 0, 1, 1) + b"extra") == "malformed: data_size 0 but 5 data bytes"
    assert char_name(9, 0) == "service 9 char 0"
