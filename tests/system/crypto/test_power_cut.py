"""Power cuts of the real process: pelorix-sim ends dead in the middle of a key write, a restore
or a wipe, and a restart on the same state directory lists only whole records, loses nothing
committed before, and shows the torn record as the store reports it."""

import pytest

from conftest import Device
from otherside.control import Control
from otherside.crypto_backup import CryptoBackupCmd, encode_packet

POWER_CUT_EXIT = 72


def cut(sim, point, count):
    with Control(sim.control_path) as control:
        reply = control.request("nwp_power_cut", point=point, count=count)
    assert reply["exit_status"] == POWER_CUT_EXIT


def died_of_power_cut(sim):
    sim.proc.wait(60)
    return sim.proc.returncode == POWER_CUT_EXIT


def restart(factory, sim):
    return Device(factory("--state", str(sim.state_dir)))


# (name, bytes of the second record programmed before the cut); the unit tests cover every cut
# point, these the real process end and restart.
KEY_WRITE_CUTS = [("inside_header", 10), ("after_header", 28), ("inside_data", 60)]


@pytest.mark.parametrize("name,programmed", KEY_WRITE_CUTS, ids=[c[0] for c in KEY_WRITE_CUTS])
def test_a_key_write_cut_short(pelorix_sim_factory, name, programmed):
    first = Device(pelorix_sim_factory())
    first.write_key(0, 12, 0x11, bytes(range(100)))
    cut(first.sim, "program", programmed)
    assert first.cli.send_keys(f"crypto write 0 14 1 0 64 {bytes(range(64)).hex()}\r".encode())
    assert died_of_power_cut(first.sim), first.sim.output()[-2000:]

    again = restart(pelorix_sim_factory, first.sim)
    out = again.crypto("list 0", ok=False)
    lines = out.split("\r\n")
    assert lines[:2] == ["\t<part>\t<type>\t<id>", "key:\t0\t12\t0x00000011"], out
    # The torn record shows with the header bytes it got (all of them once past the header).
    assert lines[2].startswith("key:\t0\t") and lines[3] == "CRC error", out
    if programmed >= 28:
        assert lines[2] == "key:\t0\t14\t0x00000001", out
    assert out.endswith(" read ERROR: CRC error\r\nRET: 1\r\n"), out
    assert again.read_key(0, 12, 0x11) == bytes(range(100))
    # The torn record holds no key: the write goes through the second time.
    assert "write SUCCESS" in again.write_key(0, 14, 1, bytes(range(64)))
    assert again.read_key(0, 14, 1) == bytes(range(64))


def test_a_restore_cut_short_keeps_the_packets_written_before(pelorix_sim_factory):
    first = Device(pelorix_sim_factory())
    for key_id in range(1, 4):
        first.write_key(1, 15, key_id, bytes([key_id]) * 300)
    area = first.backup.read_all()
    assert first.backup.wipe()
    user = area[0x4000:0x5000]
    # The first 512-byte packet of the User partition goes through, the second is cut.
    assert first.backup.command(CryptoBackupCmd.Write, 0x4000, user[:512]) == CryptoBackupCmd.Ask
    cut(first.sim, "program", 100)
    assert first.backup.send_raw(encode_packet(CryptoBackupCmd.Write, 0x4200, user[512:1024]))
    assert died_of_power_cut(first.sim)

    # Records of 328 bytes: the first is whole, the second torn at byte 612, the third not begun.
    again = restart(pelorix_sim_factory, first.sim)
    assert again.list_keys(1) == [(15, 1), (15, 2)]
    assert again.read_key(1, 15, 1) == bytes([1]) * 300
    assert "CRC error" in again.crypto("read 1 15 2", ok=False)
    # Resuming the restore where it stopped completes the torn record and the rest.
    again.backup.write_area(user[612:], address=0x4000 + 612)
    assert again.list_keys(1) == [(15, 1), (15, 2), (15, 3)]
    assert again.read_key(1, 15, 2) == bytes([2]) * 300
    assert again.backup.read_all() == area


def test_a_wipe_cut_short_leaves_a_listable_store(pelorix_sim_factory):
    first = Device(pelorix_sim_factory())
    for key_id in range(12):
        first.write_key(0, 15, key_id, bytes([key_id]) * 900)
    cut(first.sim, "erase", 2)
    assert first.cli.send_keys(b"crypto wipe 0\r")
    assert died_of_power_cut(first.sim)

    again = restart(pelorix_sim_factory, first.sim)
    out = again.crypto("list 0", ok=None)
    assert out.endswith("RET: 0\r\n") or "CRC error" in out
    for key_type, key_id in again.list_keys(0):
        assert key_type == 15
    assert again.crypto("wipe 0").startswith("Wipe NWP flash partition_main")
    assert again.crypto("list 0") == "\t<part>\t<type>\t<id>\r\nRET: 0\r\n"
