"""Ble channel frames from the other side that break the rules (sizes, sources, commands,
indexes, acknowledgements of nothing) while a bonded central is connected: none is acted on,
a broken Request is answered with result 0, and afterwards the central still reads the old
values and the link still works."""

import asyncio
import struct

from bumble.core import UUID
from bumble.device import Peer

from ble_fw_rig import NAME, WAIT_S, scan_for
from otherside.ble import BLE_CHANNEL, BleStatus

HEADER = struct.Struct("<BBHIBBI")  # result, command, service_index, num, source, type, size
ENTRY = struct.Struct("<HHBI")  # index, size, type, seq_num
SYSTEM, SERVICE = 1, 2
REQUEST, RESPONSE = 1, 2
SET_STATUS, FORGET = 6, 7
UPDATE = 4
BATTERY, NORDIC_UART = 3, 4


def frame(command, data=b"", source=SYSTEM, kind=REQUEST, index=0, size=None, result=1):
    return HEADER.pack(result, command, index, 0, source, kind, len(data) if size is None else size) + data


def pack(*entries, count=None):
    out = struct.pack("<I", len(entries) if count is None else count)
    for index, kind, seq, value in entries:
        out += ENTRY.pack(index, len(value), kind, seq) + value
    return out


def answer(payload):
    fields = HEADER.unpack_from(payload)
    return {"result": fields[0], "command": fields[1], "index": fields[2], "source": fields[4],
            "type": fields[5]}


# (what, payload, the firmware's answer: None for none, else its result). The system frames
# carry ForgetPairing: acted on, it would drop the central and the bond.
BAD_FRAMES = [
    ("shorter than a header", frame(FORGET)[:10], None),
    ("an unknown source", frame(FORGET, source=3), None),
    ("an unknown frame type", frame(FORGET, kind=3), None),
    ("a system frame whose size says more than came", frame(FORGET, size=5), 0),
    ("a system frame with bytes beyond its size", frame(FORGET) + b"\0\0", 0),
    ("a status report from the other side", frame(SET_STATUS, bytes(19)), None),
    ("a service index past the six services", frame(UPDATE, pack((0, REQUEST, 1, b"\x01")),
                                                     source=SERVICE, index=6), None),
    ("a pack whose entry runs past its frame", frame(UPDATE, pack((0, REQUEST, 1, b"\x01"))[:-1],
                                                     source=SERVICE, index=BATTERY), 0),
    ("a count beyond the entries", frame(UPDATE, pack((0, REQUEST, 1, b"\x05"), count=2),
                                         source=SERVICE, index=BATTERY), 0),
    ("an index past the characteristics", frame(UPDATE, pack((0, REQUEST, 1, b"\x05"),
                                                             (7, REQUEST, 1, b"\x05")),
                                                source=SERVICE, index=BATTERY), 0),
    ("a value larger than its characteristic", frame(UPDATE, pack((0, REQUEST, 1, b"\x05\x05")),
                                                     source=SERVICE, index=BATTERY), 0),
    ("an acknowledgement of nothing", frame(UPDATE, pack((0, RESPONSE, 0, b"")),
                                            source=SERVICE, index=NORDIC_UART), 0),
]


def test_bad_frames_are_not_acted_on_and_change_nothing(start_firmware, radio):
    fw = start_firmware()
    fw.init()
    assert fw.enable() == (True, BleStatus.Advertising)

    async def connect():
        advertisement = await scan_for(radio.phone, lambda a: NAME.encode() in [
            bytes(p) for t, p in a.data.ad_structures if int(t) == 0x09])
        connection = await asyncio.wait_for(radio.phone.connect(advertisement.address), WAIT_S)
        await asyncio.wait_for(connection.pair(), WAIT_S)
        peer = Peer(connection)
        battery = (await peer.discover_service(UUID.from_16_bits(0x180F)))[0]
        level = (await battery.discover_characteristics(uuids=[UUID.from_16_bits(0x2A19)]))[0]
        return connection, level

    connection, level = radio.run(connect(), 90)
    assert fw.status_report(BleStatus.Connected) is not None
    status = fw.ble.get_status(timeout=WAIT_S)
    assert status[0] == BleStatus.Connected

    answers = {}
    for what, payload, _ in BAD_FRAMES:
        before = len(fw.ble_frames)
        assert fw.link.send(BLE_CHANNEL, payload, timeout=WAIT_S) == len(payload), what
        # A good request behind it: the firmware answers in order, so whatever the bad frame
        # drew came before this answer.
        assert fw.ble.get_status(timeout=WAIT_S) == status, what
        answers[what] = [answer(p) for p in fw.ble_frames[before:-1]]

    for what, _, result in BAD_FRAMES:
        got = answers[what]
        if result is None:
            assert got == [], (what, got)
        else:
            assert [a["result"] for a in got] == [result], (what, got)
    assert fw.ble.sequence_mismatches == []

    # Nothing changed: the level the other side set is the one the central reads, and the
    # next good update goes through.
    assert radio.run(level.read_value()) == b"\x64"
    assert fw.ble.set(BATTERY, 0, b"\x33", timeout=WAIT_S)
    assert radio.run(level.read_value()) == b"\x33"
    assert fw.ble.get_status(timeout=WAIT_S) == status
    radio.run(connection.disconnect())
