"""The `crypto` command: every subcommand ends with a RET line, and its words are the system's."""

from conftest import KEY_AREA_SIZE, Device


def test_usage_for_no_or_an_unknown_subcommand(device):
    for args in ("", "frobnicate"):
        out = device.run(("crypto " + args).strip())
        assert out.startswith("Usage:\r\ncrypto <cmd> <args>\r\nCmd list:\r\n"), out
        assert out.endswith("\t\t<partition> 0-partition_main, 1-partition_user.\r\n")


def test_an_empty_partition_lists_the_header_and_success(device):
    assert device.crypto("list 1") == "\t<part>\t<type>\t<id>\r\nRET: 0\r\n"


def test_a_missing_certificate_is_key_not_found(device):
    assert device.crypto("read 0 12 11", ok=False) == "Key 0:12:11 read ERROR: Key not found\r\nRET: 1\r\n"


def test_write_read_duplicate_and_wrong_lengths(device):
    key = bytes(range(32))
    out = device.write_key(0, 2, 5, key)
    assert out == "Key 0:2:5 write SUCCESS\r\nRET: 0\r\n"
    out = device.crypto(f"write 0 2 5 0 32 {key.hex()}", ok=False)
    assert out == "Key 0:2:5 write ERROR: Duplicate key\r\nRET: 1\r\n"
    assert device.read_key(0, 2, 5) == key
    out = device.crypto("read 0 2 5")
    assert "magic_number: 0x504c5258\r\nkey_reserved: 0xFFFF\r\nkey_size: 32\r\nkey_type: 2\r\n" in out
    assert "key_type_name: VeskHalCryptoKeyTypeAes256\r\n" in out
    out = device.crypto(f"write 0 0 1 0 15 {bytes(15).hex()}", ok=False)
    assert out.startswith("Invalid data length for selected key type\r\nusage: crypto write "), out
    out = device.crypto(f"write 0 0 1 0 16 {bytes(15).hex()}", ok=False)
    assert out.startswith("usage: crypto write <partition>"), out
    out = device.crypto("write 0 0 1 0 0 00", ok=False)
    assert out.startswith("Invalid data length\r\n"), out
    assert device.crypto("write 2 0 1 0 1 00", ok=False).startswith("usage: crypto write")
    assert device.list_keys(0) == [(2, 5)]


def test_read_only_mode_refuses_a_wipe_and_a_write(device):
    assert device.crypto("protect") == "Storage access mode is: read-write\r\nRET: 0\r\n"
    assert device.crypto("protect 1") == "Storage access mode is: read-only\r\nRET: 0\r\n"
    out = device.crypto("wipe 0", ok=False)
    assert out == "Error: Failed to wipe NWP flash partition_main: Access denied\r\nRET: 1\r\n"
    assert "ERROR: Access denied" in device.crypto("gen 1 2 1 0", ok=False)
    assert device.crypto("protect 0").startswith("Storage access mode is: read-write")
    assert device.crypto("wipe 0") == "Wipe NWP flash partition_main\r\nRET: 0\r\n"
    assert device.crypto("protect 2", ok=False) == "usage: crypto protect <readonly: 0 or 1>\r\nRET: 1\r\n"


def test_gen_csr_without_subject_stores_three_records_and_the_key_wrapped(device):
    out = device.crypto("gen_csr 0 11 0")
    assert out.startswith(
        "Warning: Subject name is required for CSR generation\r\n"
        "Using default subject name: CN=Default Subject, O=Default Org, C=DE\r\n"
    ), out
    assert out.count("RET: 0") == 3
    assert "Generated CSR successfully\r\n" in out
    assert out.endswith("Generated private key successfully\r\nKey 0:8:11 write private key SUCCESS\r\nRET: 0\r\n")
    assert device.list_keys(0) == [(10, 0x11), (11, 0x11), (8, 0x11)]
    assert "key_flags: 0x00000001\r\n" in device.crypto("read 0 8 11")


def test_gen_makes_a_wrapped_private_key_and_its_public_key(device):
    out = device.crypto("gen 1 8 3 0")
    assert out == (
        "Generated public key successfully\r\nGenerated private key successfully\r\n"
        "Key 1:8:3 write SUCCESS\r\nRET: 0\r\n"
    )
    assert device.read_key(1, 10, 3)[0] == 0x04
    assert "key_flags: 0x00000001\r\n" in device.crypto("read 1 8 3")
    assert device.crypto("gen 1 10 4 0", ok=False) == "Error: Unsupported key type: 10\r\nRET: 1\r\n"
    assert device.crypto("gen 1 4 4 1").endswith("Key 1:4:4 write SUCCESS\r\nRET: 0\r\n")
    assert len(device.read_key(1, 4, 4)) == 32


def test_dump_covers_the_key_area_in_1024_byte_chunks(device):
    out = device.crypto("dump", timeout=120)
    chunks = [line for line in out.split("\r\n") if line.startswith("Read data from NWP flash address:: ")]
    assert chunks == [f"Read data from NWP flash address:: 0x{a:08x}" for a in range(0, KEY_AREA_SIZE, 1024)]
    rows = [line for line in out.split("\r\n") if len(line) > 8 and line[8:10] == ": "]
    assert len(rows) == KEY_AREA_SIZE // 32
    assert rows[-1].startswith("00004fe0: ff ff")


def test_the_read_only_mode_survives_a_restart(pelorix_sim_factory):
    first = Device(pelorix_sim_factory())
    first.crypto("protect 1")
    first.sim.stop()
    again = Device(pelorix_sim_factory("--state", str(first.sim.state_dir)))
    assert again.crypto("protect") == "Storage access mode is: read-only\r\nRET: 0\r\n"
    assert "Access denied" in again.crypto("write 0 0 1 0 16 " + "00" * 16, ok=False)
