"""The one bond: LE Secure Connections pairing with a bumble central, the bond and the bonded
central's subscriptions kept across a restart of pelorix-sim on the same state, the bonded central
back with a resolvable private address and its stored key, strangers kept out, and ForgetPairing
connected and not."""

import asyncio

from bumble.core import UUID
from bumble.crypto import ah
from bumble.device import Peer
from bumble.hci import Address, HCI_LE_Set_Random_Address_Command, OwnAddressType

from ble_fw_rig import NAME, WAIT_S, scan_for
from bumble_rig import PHONE
from otherside.ble import BleStatus

STRANGER = "D0:D1:D2:D3:D4:D5"


def names(advertisement):
    return [bytes(p) for t, p in advertisement.data.ad_structures if int(t) in (0x08, 0x09)]


def kinds(advertisement):
    return sorted({int(t) for t, _ in advertisement.data.ad_structures})


def advertising(advertisement):
    """Any advertisement of the firmware: its flags and 0x308A service class."""
    return any(int(t) == 0x02 and bytes(p) == b"\x8A\x30" for t, p in advertisement.data.ad_structures)


def resolves(address, irk):
    """Whether a resolvable private address was made with this IRK: its hash part is ah(IRK,
    its random part), as the Bluetooth Core standard defines it."""
    raw = bytes(address)  # least significant octet first
    return address.is_resolvable and ah(irk, raw[3:6]) == raw[0:3]


async def pair(phone):
    advertisement = await scan_for(phone, lambda a: NAME.encode() in names(a))
    connection = await asyncio.wait_for(phone.connect(advertisement.address), WAIT_S)
    await asyncio.wait_for(connection.pair(), WAIT_S)
    return connection


def pair_and_leave(fw, radio, phone):
    """Pairs (bonding), waits until the firmware reports the connection, disconnects."""
    connection = radio.run(pair(phone), 90)
    address = fw.status_report(BleStatus.Connected)
    assert address is not None, fw.sim.output()[-4000:]
    radio.run(connection.disconnect())
    return address


async def use_rpa(phone):
    """The phone's next connections come from a fresh resolvable private address of its IRK."""
    rpa = Address.generate_private_address(phone.irk)
    await phone.send_command(HCI_LE_Set_Random_Address_Command(random_address=rpa))
    phone.random_address = rpa
    return rpa


def firmware_with_bond(start_firmware, radio):
    """A device the phone paired with (bonding), then stopped: its state holds the bond."""
    fw = start_firmware()
    fw.init()
    assert fw.enable() == (True, BleStatus.Advertising)
    mark = fw.log_mark()
    pair_and_leave(fw, radio, radio.phone)
    assert fw.wait_log("Security data saved", start=mark), fw.sim.output()[-4000:]
    return fw


def test_the_bond_survives_a_restart_and_only_the_bonded_central_comes_back(start_firmware, radio):
    first = firmware_with_bond(start_firmware, radio)
    first.stop()

    fw = start_firmware(state_of=first)
    fw.init()
    mark = fw.log_mark()
    result, status = fw.enable()
    assert result and status in (BleStatus.Advertising, BleStatus.Connectable)
    stranger = radio.add_phone("stranger", STRANGER)

    async def come_back():
        # Reduced advertising: flags and the service class only, no name, no maker.
        advertisement = await scan_for(radio.phone, advertising)
        keys = await radio.phone.keystore.get_all()
        peer_irk = next(k.irk.value for _, k in keys if k.irk is not None)
        # A stranger is not let in: the accept list holds the bonded central alone. (bumble's
        # controller lets it take the link; the processor drops it unheard.)
        stranger_kept = False
        try:
            link = await asyncio.wait_for(stranger.connect(advertisement.address), 5)
            gone = asyncio.get_running_loop().create_future()
            link.on("disconnection", lambda reason: gone.done() or gone.set_result(reason))
            try:
                await asyncio.wait_for(gone, WAIT_S)
            except asyncio.TimeoutError:
                stranger_kept = True
        except asyncio.TimeoutError:
            pass
        rpa = await use_rpa(radio.phone)
        connection = await asyncio.wait_for(
            radio.phone.connect(advertisement.address, own_address_type=OwnAddressType.RANDOM), WAIT_S)
        await asyncio.wait_for(connection.encrypt(), WAIT_S)
        battery = (await Peer(connection).discover_service(UUID.from_16_bits(0x180F)))[0]
        level = bytes(await (await battery.discover_characteristics())[0].read_value())
        return advertisement, peer_irk, stranger_kept, rpa, level, connection

    advertisement, peer_irk, stranger_kept, rpa, level, connection = radio.run(come_back(), 120)
    assert kinds(advertisement) == [0x01, 0x02], advertisement.data.ad_structures
    assert resolves(advertisement.address, peer_irk), advertisement.address
    assert not stranger_kept
    assert f"Connected, address : {STRANGER}" not in fw.sim.output()
    assert rpa.is_resolvable
    # The stored key, no new pairing; the firmware knows the phone by its identity.
    assert fw.wait_log("Encryption start with previously paired device", start=mark)
    assert "SmpResponse" not in fw.sim.output()[mark:]
    assert level == b"\x64"
    # Reported by its identity address, not by the private one it came from.
    assert fw.status_report(BleStatus.Connected) == PHONE
    radio.run(connection.disconnect())


def test_a_central_that_pairs_again_while_a_bond_exists_is_disconnected(start_firmware, radio):
    fw = firmware_with_bond(start_firmware, radio)
    mark = fw.log_mark()

    async def pair_again():
        # The phone lost its keys; it still has the bonded identity and tries to pair anew.
        await radio.phone.keystore.delete_all()
        advertisement = await scan_for(radio.phone, advertising)
        connection = await asyncio.wait_for(radio.phone.connect(advertisement.address), WAIT_S)
        disconnected = asyncio.get_running_loop().create_future()
        connection.on("disconnection", lambda reason: disconnected.done() or disconnected.set_result(reason))
        try:
            await asyncio.wait_for(connection.pair(), WAIT_S)
            paired = True
        except (Exception, asyncio.CancelledError):
            paired = False
        await asyncio.wait_for(disconnected, WAIT_S)
        return paired

    paired = radio.run(pair_again(), 90)
    assert not paired
    assert fw.wait_log("Device is paired, remove previous pairing!", start=mark), fw.sim.output()[-3000:]


def test_forget_pairing_when_not_connected_and_when_connected(start_firmware, radio):
    fw = firmware_with_bond(start_firmware, radio)

    # Not connected: cleared at once; the full advertising comes back and a new central pairs.
    mark = fw.log_mark()
    assert fw.ble.forget(timeout=WAIT_S) is True
    assert fw.wait_log("Security data removed", start=mark)
    stranger = radio.add_phone("stranger", STRANGER)
    pair_and_leave(fw, radio, stranger)

    # Connected: the central is disconnected first, then the bond goes.
    async def connect_back():
        advertisement = await scan_for(stranger, advertising)
        connection = await asyncio.wait_for(stranger.connect(advertisement.address), WAIT_S)
        await asyncio.wait_for(connection.encrypt(), WAIT_S)
        gone = asyncio.get_running_loop().create_future()
        connection.on("disconnection", lambda reason: gone.done() or gone.set_result(reason))
        return gone

    gone = radio.run(connect_back(), 90)
    assert fw.status_report(BleStatus.Connected) is not None
    mark = fw.log_mark()
    assert fw.ble.forget(timeout=WAIT_S) is True
    radio.run(asyncio.wait_for(gone, WAIT_S))
    assert fw.wait_log("Disconnect before forget", start=mark)
    assert fw.wait_log("Security data removed", start=mark)
    advertisement = radio.run(scan_for(radio.phone, lambda a: NAME.encode() in names(a)))
    assert 0x09 in kinds(advertisement)


def subscribed_phone(start_firmware, radio, received):
    """A device the phone paired with (bonding) and subscribed to the battery level of, then left:
    the device and the level's characteristic."""
    fw = start_firmware()
    fw.init()
    assert fw.enable() == (True, BleStatus.Advertising)

    async def subscribe(connection):
        battery = (await Peer(connection).discover_service(UUID.from_16_bits(0x180F)))[0]
        level = (await battery.discover_characteristics(uuids=[UUID.from_16_bits(0x2A19)]))[0]
        await level.subscribe(received.append)
        return level

    connection = radio.run(pair(radio.phone), 90)
    assert fw.status_report(BleStatus.Connected) is not None
    level = radio.run(subscribe(connection))
    assert fw.wait_log("Subscriptions saved: 1"), fw.sim.output()[-3000:]
    radio.run(connection.disconnect())
    assert fw.status_report(BleStatus.Connectable) is not None
    return fw, level


def back_and_notified(fw, radio, level, received, value):
    """The bonded phone reconnects with its key and listens for the level again without writing
    the CCCD; the other side sets the level. The CCCD as the firmware serves it, and what the
    phone received."""

    async def come_back():
        advertisement = await scan_for(radio.phone, advertising)
        back = await asyncio.wait_for(radio.phone.connect(advertisement.address), WAIT_S)
        await asyncio.wait_for(back.encrypt(), WAIT_S)
        # bumble's client forgets its subscribers with the link: listen for the handle again.
        back.gatt_client.notification_subscribers.setdefault(level.handle, set()).add(received.append)
        return back

    back = radio.run(come_back(), 90)
    assert fw.status_report(BleStatus.Connected) is not None
    # Restored once the link is encrypted with the stored key, not by a new pairing.
    assert fw.wait_log("Encryption start with previously paired device"), fw.sim.output()[-3000:]
    assert fw.wait_log("Subscriptions restored: 1"), fw.sim.output()[-3000:]
    cccd = level.get_descriptor(UUID.from_16_bits(0x2902))
    served = bytes(radio.run(back.gatt_client.read_value(cccd.handle)))
    assert fw.ble.set(3, 0, value, timeout=WAIT_S)

    async def arrived():
        while not received:
            await asyncio.sleep(0.05)
        await back.disconnect()

    radio.run(arrived())
    return served, [bytes(v) for v in received]


def test_the_bonded_central_keeps_its_subscription_across_reconnections(start_firmware, radio):
    received = []
    fw, level = subscribed_phone(start_firmware, radio, received)
    assert back_and_notified(fw, radio, level, received, b"\x2a") == (b"\x01\x00", [b"\x2a"])


def test_the_bonded_central_keeps_its_subscription_across_a_restart(start_firmware, radio):
    received = []
    first, level = subscribed_phone(start_firmware, radio, received)
    first.stop()

    # The board lost power: only the stored object remembers the subscription.
    fw = start_firmware(state_of=first)
    fw.init()
    result, status = fw.enable()
    assert result and status in (BleStatus.Advertising, BleStatus.Connectable)
    assert back_and_notified(fw, radio, level, received, b"\x2b") == (b"\x01\x00", [b"\x2b"])
    assert "SmpResponse" not in fw.sim.output()


def test_a_central_that_never_encrypts_is_disconnected(start_firmware, radio):
    fw = start_firmware()
    fw.init()
    assert fw.enable() == (True, BleStatus.Advertising)

    async def stay_unencrypted():
        advertisement = await scan_for(radio.phone, lambda a: NAME.encode() in names(a))
        connection = await asyncio.wait_for(radio.phone.connect(advertisement.address), WAIT_S)
        gone = asyncio.get_running_loop().create_future()
        connection.on("disconnection", lambda reason: gone.done() or gone.set_result(reason))
        await Peer(connection).discover_services()  # what needs no encryption still works
        return await asyncio.wait_for(gone, 90)

    radio.run(stay_unencrypted(), 120)
    assert fw.wait_log("Link not encrypted in 30000 ms, disconnect")
    assert fw.ble.get_status(timeout=WAIT_S)[0] == BleStatus.Advertising
