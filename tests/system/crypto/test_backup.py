"""The backup path: the key area read out, wiped and written back over the CryptoBackup channel,
and bad requests on both crypto channels."""

import pytest

from conftest import Device, KEY_AREA_SIZE
from otherside.crypto_backup import CryptoBackupCmd, CryptoBackupError, encode_packet
from otherside.tls_crypto import TlsCryptoKeyId, TlsCryptoRequestType, TlsCryptoStatus, encode_request


def provision(device):
    assert "Generated CSR successfully" in device.crypto("gen_csr 0 11 0 CN=backup-test, C=DE")
    device.write_key(0, 12, 0x11, bytes(range(200)))
    device.write_key(1, 2, 5, bytes(range(32)))


def test_an_erased_area_reads_as_forty_packets_of_ff(device):
    assert device.backup.read_all() == b"\xff" * KEY_AREA_SIZE


def test_read_wipe_and_write_back_restore_the_store_exactly(device):
    provision(device)
    before = [device.list_keys(0), device.list_keys(1)]
    signature = device.tls.sign(TlsCryptoKeyId.Device, b"before")
    assert signature.ok
    area = device.backup.read_all()
    assert area[:4] == bytes.fromhex("58524c50")

    device.crypto("protect 1")
    assert device.backup.wipe(), "a wipe works in read-only mode"
    assert device.backup.read_all() == b"\xff" * KEY_AREA_SIZE
    assert device.list_keys(0) == [] and device.list_keys(1) == []
    device.backup.write_area(area)
    device.crypto("protect 0")

    assert device.backup.read_all() == area
    assert [device.list_keys(0), device.list_keys(1)] == before
    assert device.read_key(1, 2, 5) == bytes(range(32))
    assert device.tls.sign(TlsCryptoKeyId.Device, b"after").ok


def test_a_backup_restored_on_another_device_refuses_its_wrapped_key_cleanly(pelorix_sim_factory):
    first = Device(pelorix_sim_factory())
    provision(first)
    area = first.backup.read_all()
    first.sim.stop()

    other = Device(pelorix_sim_factory())
    other.backup.write_area(area)
    assert other.list_keys(0) == [(10, 0x11), (11, 0x11), (8, 0x11), (12, 0x11)]
    refused = other.tls.sign(TlsCryptoKeyId.Device, b"message")
    assert refused.status == TlsCryptoStatus.ErrorInternal
    assert other.sim.wait_output(f"SignMessage ({refused.id}) failed with error: 2", 10)
    # Everything else of the store still works.
    assert other.tls.get_certificate(TlsCryptoKeyId.Device).payload == bytes(range(200))


BAD_BACKUP_REQUESTS = {
    "one_byte": (b"\x00", CryptoBackupCmd.Error),
    "short_header": (b"\x01\x00\x00\x00\x00\x40", CryptoBackupCmd.Error),
    "unknown_command": (encode_packet(9), CryptoBackupCmd.Error),
    "write_past_the_area": (encode_packet(CryptoBackupCmd.Write, 0x5000, b"\x00"), CryptoBackupCmd.Nack),
    "write_across_the_end": (encode_packet(CryptoBackupCmd.Write, 0x4FFF, b"\x00\x00"), CryptoBackupCmd.Nack),
    "write_far_away": (encode_packet(CryptoBackupCmd.Write, 0x08000000, b"\x00"), CryptoBackupCmd.Nack),
    "size_over_the_field": (encode_packet(CryptoBackupCmd.Write, 0, b"\x00" * 4, data_size=600), CryptoBackupCmd.Nack),
    "size_over_the_payload": (encode_packet(CryptoBackupCmd.Write, 0, data_size=100)[:40], CryptoBackupCmd.Nack),
}


def test_bad_backup_requests_change_nothing_and_stop_nothing(device):
    provision(device)
    area = device.backup.read_all()
    for name, (payload, expected) in BAD_BACKUP_REQUESTS.items():
        assert device.backup.send_raw(payload), name
        packet = device.backup.wait_packet()
        assert packet is not None and packet[0] == expected, (name, packet)
    assert device.backup.command(CryptoBackupCmd.NwpInit) == CryptoBackupCmd.Ask
    assert device.backup.read_all() == area


def test_bad_tls_requests_change_nothing_and_stop_nothing(device):
    provision(device)
    tls = device.tls
    for size in (1, 811, 813):
        assert tls.send_raw(bytes(size))
    assert tls.wait_response(timeout=1.0) is None, "payloads of a wrong size are dropped"
    cases = [
        (encode_request(2, 71, TlsCryptoKeyId.Device), TlsCryptoStatus.ErrorInternal),
        (encode_request(TlsCryptoRequestType.SignMessage, 72, TlsCryptoKeyId.Device, b"x", length=801),
         TlsCryptoStatus.ErrorInternal),
        (encode_request(TlsCryptoRequestType.SignMessage, 73, TlsCryptoKeyId.Device, b"x", length=0xFFFFFFFF),
         TlsCryptoStatus.ErrorInternal),
        (encode_request(TlsCryptoRequestType.SignMessage, 74, 200, b"x"), TlsCryptoStatus.ErrorInternal),
        (encode_request(TlsCryptoRequestType.GetCertificate, 75, 255), TlsCryptoStatus.ErrorInternal),
        (encode_request(TlsCryptoRequestType.SignMessage, 76, TlsCryptoKeyId.Device, b"x", length=800),
         TlsCryptoStatus.Ok),
    ]
    for payload, expected in cases:
        assert tls.send_raw(payload)
        response = tls.wait_response()
        assert response is not None and response.status == expected, (payload[:4], response)
        assert response.id == int.from_bytes(payload[2:4], "little")
    area = device.backup.read_all()
    assert tls.sign(TlsCryptoKeyId.Device, b"still works").ok
    assert device.backup.read_all() == area
