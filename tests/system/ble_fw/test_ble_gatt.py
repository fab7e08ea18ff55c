"""The firmware's peripheral as a bumble central finds and uses it: advertising, the GATT
database the other side's services make, reads, writes, subscriptions, notifications and
indications, each value going through the Ble channel to the other side and back."""

import asyncio
import os

from bumble.core import UUID, ProtocolError
from bumble.device import Peer

from ble_fw_rig import NAME, WAIT_S, scan_for
from otherside.ble import BleStatus

GENERIC_ACCESS, GENERIC_ATTRIBUTE, DEVICE_INFO, BATTERY, NORDIC_UART, HM10_UART = range(6)
COMPANY_ID = int(os.environ.get("PELORIX_BLE_COMPANY_ID", "0xFFFF"), 0)
NORDIC = "6E4000{:02X}-B5A3-F393-E0A9-E50E24DCCA9E"
HM10 = "0000{:04X}-0000-1000-8000-00805F9B34FB"
# Read 0x02, write without response 0x04, write 0x08, notify 0x10, indicate 0x20.
R, W, N, I = 0x02, 0x08, 0x10, 0x20
# The other side's services in Init order: UUID, then each characteristic's UUID and properties.
DATABASE = [
    (UUID.from_16_bits(0x1800), [(UUID.from_16_bits(0x2A00), R), (UUID.from_16_bits(0x2A01), R)]),
    (UUID.from_16_bits(0x1801), [(UUID.from_16_bits(0x2A05), I)]),
    (UUID.from_16_bits(0x180A), [(UUID.from_16_bits(0x2A25), R), (UUID.from_16_bits(0x2A27), R),
                                 (UUID.from_16_bits(0x2A26), R)]),
    (UUID.from_16_bits(0x180F), [(UUID.from_16_bits(0x2A19), R | N), (UUID.from_16_bits(0x2BED), R | N)]),
    (UUID(NORDIC.format(1)), [(UUID(NORDIC.format(2)), W), (UUID(NORDIC.format(3)), R | I),
                              (UUID(NORDIC.format(4)), R | W)]),
    (UUID(HM10.format(0xFFE0)), [(UUID(HM10.format(0xFFE2)), R | W), (UUID(HM10.format(0xFFE1)), R | N)]),
]
ATT_INSUFFICIENT_ENCRYPTION, ATT_INSUFFICIENT_AUTHENTICATION = 0x0F, 0x05
ATT_INVALID_ATTRIBUTE_VALUE_LENGTH = 0x0D


def elements(advertisement):
    """{AD type: [payloads]} of what the central saw (advertising data and scan response)."""
    out = {}
    for kind, payload in advertisement.data.ad_structures:
        out.setdefault(int(kind), []).append(bytes(payload))
    return out


def named(name):
    """Matches the advertisement that carries this local name (complete or shortened)."""
    return lambda a: name.encode() in [bytes(p) for t, p in a.data.ad_structures
                                       if int(t) in (0x08, 0x09)]


async def connect(phone, predicate):
    advertisement = await scan_for(phone, predicate)
    connection = await asyncio.wait_for(phone.connect(advertisement.address), WAIT_S)
    return advertisement, connection


async def database(connection):
    """The central's discovery: the services, each with its characteristics (from their
    declarations), and every attribute as (handle, type) from Find Information."""
    peer = Peer(connection)
    services = []
    for service in sorted(await peer.discover_services(), key=lambda s: s.handle):
        chars = sorted(await service.discover_characteristics(), key=lambda c: c.handle)
        services.append((service, chars))
    attributes = [(a.handle, a.type) for a in await peer.discover_attributes()]
    return peer, services, sorted(attributes)


def registry_layout(services):
    """Every attribute the registry writes, from each service's start handle: the service, then
    per characteristic its declaration, its value and, for notify or indicate, its CCCD."""
    out = []
    for (service, _), (uuid, declared) in zip(services, DATABASE):
        h = service.handle
        out.append((h, UUID.from_16_bits(0x2800)))
        for char_uuid, properties in declared:
            out += [(h + 1, UUID.from_16_bits(0x2803)), (h + 2, char_uuid)]
            h += 2
            if properties & (N | I):
                h += 1
                out.append((h, UUID.from_16_bits(0x2902)))
    return out


def test_advertising_and_the_database_the_other_side_declares(start_firmware, radio):
    fw = start_firmware()
    fw.init()
    assert fw.enable() == (True, BleStatus.Advertising)

    async def look():
        advertisement, connection = await connect(radio.phone, named(NAME))
        peer, services, attributes = await database(connection)
        mtu = await peer.request_mtu(240)
        name = services[0][1][0]
        try:
            await name.read_value()
            before = "read"
        except ProtocolError as error:
            before = error.error_code
        await asyncio.wait_for(connection.pair(), WAIT_S)
        values = {c.uuid: bytes(await c.read_value()) for _, chars in services for c in chars
                  if c.properties & R}
        await connection.disconnect()
        return advertisement, services, attributes, mtu, before, values

    advertisement, services, attributes, mtu, before, values = radio.run(look(), 120)
    seen = elements(advertisement)
    assert seen[0x01] == [b"\x06"]  # LE general discoverable, no BR/EDR
    assert seen[0x02] == [b"\x8A\x30"]
    assert seen[0x19] == [b"\x80\x08"]
    assert seen[0xFF] == [COMPANY_ID.to_bytes(2, "little")]
    assert seen[0x09] == [NAME.encode()]

    # Handle by handle as the registry lays them out from each service's start handle; each
    # declaration names its value handle (the one after it), properties and UUID.
    assert [s.uuid for s, _ in services] == [uuid for uuid, _ in DATABASE]
    assert [[(c.uuid, int(c.properties)) for c in chars] for _, chars in services] == \
        [declared for _, declared in DATABASE]
    assert attributes == registry_layout(services)
    declarations = [h for h, t in attributes if t == UUID.from_16_bits(0x2803)]
    assert [c.handle for _, chars in services for c in chars] == [h + 1 for h in declarations]
    assert mtu == 240

    # Values need an encrypted link, and are then what the other side supplied.
    assert before in (ATT_INSUFFICIENT_ENCRYPTION, ATT_INSUFFICIENT_AUTHENTICATION)
    assert values[UUID.from_16_bits(0x2A00)] == NAME.encode()
    assert values[UUID.from_16_bits(0x2A01)] == b"\x80\x08"
    assert values[UUID.from_16_bits(0x2A19)] == b"\x64"
    assert values[UUID.from_16_bits(0x2A26)] == b"r1008"


class Session:
    """A paired central with the firmware's database discovered at MTU 240, once the firmware
    reported the connection to the other side."""

    def __init__(self, fw, radio, mtu=240):
        self.fw, self.radio = fw, radio
        fw.init()
        assert fw.enable() == (True, BleStatus.Advertising)

        async def open_session():
            _, connection = await connect(radio.phone, named(NAME))
            peer = Peer(connection)
            if mtu != 23:
                await peer.request_mtu(mtu)
            await asyncio.wait_for(connection.pair(), WAIT_S)
            await peer.discover_services()
            chars = {}
            for service in peer.services:
                for c in await service.discover_characteristics():
                    chars[(service.uuid, c.uuid)] = c
            return connection, peer, chars

        self.connection, self.peer, self.chars = radio.run(open_session(), 90)
        assert fw.status_report(BleStatus.Connected) is not None, fw.sim.output()[-3000:]

    def char(self, service, index):
        uuid, declared = DATABASE[service]
        return self.chars[(uuid, declared[index][0])]

    def run(self, coroutine, timeout=WAIT_S):
        return self.radio.run(coroutine, timeout)


def test_writes_reach_the_other_side_and_are_confirmed_after_its_acknowledgement(start_firmware, radio):
    session = Session(start_firmware(), radio)
    fw, rx = session.fw, session.char(NORDIC_UART, 0)

    # Acknowledged by the other side at once (the client's default).
    session.run(rx.write_value(b"hello", with_response=True))
    write = fw.ble.wait_write(WAIT_S)
    assert (write.service, write.index, write.value) == (NORDIC_UART, 0, b"hello")

    # Held until the other side acknowledges it.
    fw.ble.acknowledge_writes = False
    pending = asyncio.run_coroutine_threadsafe(rx.write_value(b"wait", with_response=True), radio.loop)
    write = fw.ble.wait_write(WAIT_S)
    assert write.value == b"wait"
    try:
        pending.result(2)
        confirmed_early = True
    except TimeoutError:
        confirmed_early = False
    assert not confirmed_early
    assert fw.ble.acknowledge(NORDIC_UART, [0])
    pending.result(WAIT_S)

    # A write command to a characteristic without that property is ignored: the other side
    # sees nothing of it, the next write is the next it sees.
    session.run(rx.write_value(b"cmd", with_response=False))
    fw.ble.acknowledge_writes = True
    session.run(rx.write_value(b"after", with_response=True))
    assert fw.ble.wait_write(WAIT_S).value == b"after"


def test_subscriptions_are_confirmed_at_once_and_values_go_out_in_mtu_sized_chunks(start_firmware, radio):
    session = Session(start_firmware(), radio)
    fw = session.fw
    fw.ble.acknowledge_writes = False  # a CCCD write must not wait for the other side
    level, hm10_tx = session.char(BATTERY, 0), session.char(HM10_UART, 1)
    received = {"level": [], "hm10": []}
    session.run(level.subscribe(received["level"].append))
    session.run(hm10_tx.subscribe(received["hm10"].append))
    assert fw.ble.writes == []

    assert fw.ble.set(BATTERY, 0, b"\x37", timeout=WAIT_S)
    value = bytes(range(237))
    assert fw.ble.set(HM10_UART, 1, value, timeout=WAIT_S)

    async def arrived():
        while len(received["level"]) < 1 or sum(map(len, received["hm10"])) < len(value):
            await asyncio.sleep(0.05)

    session.run(arrived())
    assert [bytes(v) for v in received["level"]] == [b"\x37"]
    assert [bytes(v) for v in received["hm10"]] == [value]  # one chunk: MTU - 3 = 237


def test_without_an_mtu_exchange_a_value_arrives_whole_in_chunks_of_20(start_firmware, radio):
    session = Session(start_firmware(), radio, mtu=23)
    hm10_tx = session.char(HM10_UART, 1)
    chunks = []
    session.run(hm10_tx.subscribe(chunks.append))
    value = bytes(range(237))
    assert session.fw.ble.set(HM10_UART, 1, value, timeout=WAIT_S)

    async def arrived():
        while sum(map(len, chunks)) < len(value):
            await asyncio.sleep(0.05)

    session.run(arrived())
    assert [len(c) for c in chunks] == [20] * 11 + [17]
    assert b"".join(map(bytes, chunks)) == value


def test_an_indication_is_confirmed_and_one_never_confirmed_times_out(start_firmware, radio):
    session = Session(start_firmware(), radio)
    fw, tx = session.fw, session.char(NORDIC_UART, 1)
    indicated = []
    session.run(tx.subscribe(indicated.append, prefer_notify=False))
    assert fw.ble.set(NORDIC_UART, 1, b"first", timeout=WAIT_S)

    async def arrived(n):
        while len(indicated) < n:
            await asyncio.sleep(0.05)

    session.run(arrived(1))
    assert bytes(indicated[0]) == b"first"

    # The central stops confirming: the firmware gives the indication up after 1 s.
    mark = fw.log_mark()
    session.connection.gatt_client.send_confirmation = lambda *args, **kwargs: None
    fw.ble.set(NORDIC_UART, 1, b"second", timeout=WAIT_S)
    session.run(arrived(2))
    assert fw.wait_log("Indicate timeout expired", start=mark), fw.sim.output()[-3000:]


def test_writes_that_cannot_be_stored_are_answered_at_once(start_firmware, radio):
    session = Session(start_firmware(), radio)
    fw, rx = session.fw, session.char(NORDIC_UART, 0)

    async def write(value):
        try:
            await asyncio.wait_for(rx.write_value(value, with_response=True), 5)
            return "confirmed"
        except ProtocolError as error:
            return error.error_code

    # Over the characteristic's 237 bytes: refused with its ATT error, never pending.
    assert session.run(write(bytes(238))) == ATT_INVALID_ATTRIBUTE_VALUE_LENGTH
    # Empty (legal ATT): answered one way or the other, and nothing stops.
    assert session.run(write(b"")) in ("confirmed", ATT_INVALID_ATTRIBUTE_VALUE_LENGTH)
    while fw.ble.wait_write(0.5) is not None:
        pass
    # The next write goes through at once, not after a stuck one's 10 s.
    assert session.run(write(b"next")) == "confirmed"
    assert fw.ble.wait_write(WAIT_S).value == b"next"
