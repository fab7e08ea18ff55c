"""Connection tuning after encryption (2M PHY, data length, the processor's buffer mode), for
centrals with different controllers, and the advertised name as the other side changes it."""

import asyncio

import pytest
from bumble.hci import LeFeatureMask

from ble_fw_rig import NAME, WAIT_S, scan_for
from otherside.ble import BleStatus

GENERIC_ACCESS = 0
STEP = "connection_update_callback"


def connect_and_pair(fw, radio):
    async def run():
        advertisement = await scan_for(radio.phone, lambda a: any(
            int(t) == 0x09 and bytes(p) == NAME.encode() for t, p in a.data.ad_structures))
        connection = await asyncio.wait_for(radio.phone.connect(advertisement.address), WAIT_S)
        await asyncio.wait_for(connection.pair(), WAIT_S)
        return connection

    fw.init()
    assert fw.enable() == (True, BleStatus.Advertising)
    mark = fw.log_mark()
    connection = radio.run(run(), 90)
    # The connection is reported only when the tuning has ended, whatever its outcome.
    assert fw.status_report(BleStatus.Connected) is not None, fw.sim.output()[-4000:]
    return mark, connection


CENTRALS = [
    # what, features taken away from the central's controller, confirms the PHY update, log
    # lines that must appear, and lines that must not
    ("2M PHY and data length extension", 0, True,
     ["PHY set done", "Length set done", "Buffer configuration done"], ["Max retry count exceeded"]),
    ("neither", LeFeatureMask.LE_2M_PHY | LeFeatureMask.LE_DATA_PACKET_LENGTH_EXTENSION, True,
     ["2MPhy not supported, skip"], ["Max retry count exceeded", "PHY set done", "Length set done"]),
    ("2M PHY it never confirms", 0, False,
     ["Max retry count exceeded", "Length set done"], ["PHY set done"]),
]


@pytest.mark.parametrize("what,without,confirms,present,absent", CENTRALS, ids=[c[0] for c in CENTRALS])
def test_tuning_for_each_kind_of_central(start_firmware, radio, what, without, confirms, present, absent):
    radio.phone.radio.le_features &= ~without
    radio.phone.radio.confirms_phy = confirms
    fw = start_firmware()
    mark, connection = connect_and_pair(fw, radio)
    log = fw.sim.output()[mark:]
    for line in present:
        assert line in log, (what, line, log[-4000:])
    for line in absent:
        assert line not in log, (what, line)
    steps = log.count(STEP)
    if without:
        assert steps == 1  # only the buffer mode was expected: done in the first step
    elif confirms:
        assert steps <= 3
    else:
        assert steps >= 10  # the first step and its retries, every 500 ms
    radio.run(connection.disconnect())


# The Device Name the other side sets becomes the advertised name; a long one is cut on a
# character boundary to 26 bytes at most, followed by "...", as a shortened local name.
NAMES = [
    ("ORNEL Pad", 0x09, "ORNEL Pad"),
    ("ORNEL Pad in the workshop, bench three!!", 0x08, "ORNEL Pad in the workshop,..."),
    ("ORNEL Pad " + "x" * 15 + "é" + "y" * 13, 0x08, "ORNEL Pad " + "x" * 15 + "..."),
]


def test_the_advertised_name_follows_the_device_name(start_firmware, radio):
    fw = start_firmware()
    fw.init()
    assert fw.enable() == (True, BleStatus.Advertising)
    for name, kind, advertised in NAMES:
        assert len(name.encode()) == 40 or len(name) < 29
        assert fw.ble.set(GENERIC_ACCESS, 0, name.encode(), timeout=WAIT_S), name
        want = (kind, advertised.encode())
        advertisement = radio.run(scan_for(radio.phone, lambda a: want in [
            (int(t), bytes(p)) for t, p in a.data.ad_structures]))
        names = [(int(t), bytes(p)) for t, p in advertisement.data.ad_structures if int(t) in (0x08, 0x09)]
        assert names == [want], (name, names)
