"""The device information report: the `device_info` command and the SlInfo frames, with the
processor's identity, a boot record given to pelorix-sim and the key-store checks."""

import hashlib
import re

from conftest import Device
from otherside.crypto_backup import CryptoBackupCmd
from otherside.sl_info import SlInfoClient

KEYS = [
    "sl_firmware_commit", "sl_firmware_commit_dirty", "sl_firmware_branch", "sl_firmware_version",
    "sl_firmware_builddate", "sl_firmware_target", "sl_firmware_api_major", "sl_firmware_api_minor",
    "sl_firmware_origin_fork", "sl_firmware_origin_git", "sl_wifi_mac", "sl_ble_mac", "sl_nwp_firmware",
    "sl_nwp_antirollback", "sl_nwp_signature", "sl_nwp_encrypt", "sl_nwp_secureboot", "sl_m4_antirollback",
    "sl_m4_signature", "sl_m4_encrypt", "sl_m4_secureboot", "sl_m4_encryptionmode", "sl_m4_accessfromtass",
    "sl_m4_debug", "sl_enclave_valid", "sl_nwp_debug", "sl_mbr_variant",
]

# The 36 records the key-store check expects in the Main partition.
EXPECTED = (
    [(2, 5), (2, 6), (8, 0), (8, 1), (8, 2), (8, 0x11), (10, 0x11), (11, 0x11)]
    + [(12, i) for i in (0, 1, 2, 3, 4, 0x10, 0x11, 0x14, 0x15, 0x16, 0x17)]
    + [(13, i) for i in range(3)] + [(14, i) for i in range(5)] + [(15, i) for i in range(9)]
)
SIZES = {2: 32, 8: 32, 10: 65}


def device_info(device):
    out = device.run("device_info", timeout=60)
    return dict(re.findall(r"^(\S+) *: (.*)$", out.replace("\r\n", "\n"), re.M)), out


def test_the_report_lists_every_property_in_order(pelorix_sim_factory, tmp_path):
    record = bytearray(496)
    record[0x151] = 0xC0         # NWP secure boot and anti-rollback
    record[0x157] = 0b100        # NWP firmware encryption mode 2: xts
    record[0x162] = 0b100        # the M4 JTAG stays open, access from the NWP is off
    record[0x165] = 0b110000     # M4 encryption mode 3: unknown
    record[0x194] = 0x0A
    (tmp_path / "mbr.bin").write_bytes(bytes(record))
    device = Device(pelorix_sim_factory("--boot-record", str(tmp_path / "mbr.bin")))
    values, out = device_info(device)
    assert re.findall(r"^(\S+) *: ", out.replace("\r\n", "\n"), re.M) == KEYS
    assert all(re.match(rf"{k:<30}: ", line) for k, line in zip(KEYS, out.split("\r\n")))
    assert values["sl_firmware_api_major"] == "0" and values["sl_firmware_api_minor"] == "0"
    assert values["sl_nwp_firmware"] == "1b11.2.10.1.0.4.36"
    assert re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", values["sl_wifi_mac"])
    assert re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", values["sl_ble_mac"])
    assert values["sl_ble_mac"] != values["sl_wifi_mac"]
    assert (values["sl_nwp_secureboot"], values["sl_nwp_antirollback"], values["sl_nwp_encrypt"]) == ("true", "true", "xts")
    assert (values["sl_m4_debug"], values["sl_m4_accessfromtass"], values["sl_m4_encryptionmode"]) == ("false", "true", "unknown")
    assert values["sl_nwp_debug"] == "true"
    assert values["sl_mbr_variant"] == "0a"
    assert values["sl_enclave_valid"] == "false"
    assert "Key 0x11 of type 0x0C is missing." in device.sim.output()

    # The same report on the SlInfo channel once the other side declares it: one frame per
    # property, only the last marked.
    report = SlInfoClient(device.link).wait_report(timeout=60)
    assert [p.key for p in report] == KEYS
    assert [p.is_last for p in report] == [False] * 26 + [True]
    assert {p.key: p.value for p in report} == values


def test_a_complete_key_store_with_the_known_aes_answers_is_a_valid_enclave(device):
    for key_type, key_id in EXPECTED:
        if key_type == 2 and key_id in (5, 6):
            data = bytes([key_id]) * 32
        else:
            data = bytes([key_type, key_id]) * (SIZES.get(key_type, 64) // 2) + (b"\x04" if key_type == 10 else b"")
        device.write_key(0, key_type, key_id, data[: SIZES.get(key_type, 64)])
    for key_id in range(5):
        device.write_key(0, 2, key_id, hashlib.sha256(f"ornel-aes-check-{key_id}".encode()).digest())
    values, _ = device_info(device)
    assert values["sl_enclave_valid"] == "true", device.sim.output()[-3000:]

    # A second copy of a record, as a raw restore can leave it, is reported and spoils the check.
    area = device.backup.read_all()
    end = 0
    while area[end : end + 4] == bytes.fromhex("58524c50"):
        end += 28 + int.from_bytes(area[end + 6 : end + 8], "little")
    first = area[: 28 + int.from_bytes(area[6:8], "little")]
    assert device.backup.command(CryptoBackupCmd.Write, end, first) == CryptoBackupCmd.Ask
    assert device_info(device)[0]["sl_enclave_valid"] == "false"
    assert "Key 0x05 of type 0x02 has 1 duplicates." in device.sim.output()
