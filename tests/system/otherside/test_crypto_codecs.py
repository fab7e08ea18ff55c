"""The emulator's encoders and decoders of the crypto channels and SlInfo, against the layouts
the firmware's structures have."""

import struct

import pytest

from otherside.crypto_backup import CRYPTO_BACKUP_PACKET_SIZE, CryptoBackupCmd, decode_packet, encode_packet
from otherside.sl_info import SL_INFO_FRAME_SIZE, decode_sl_info
from otherside.tls_crypto import TLS_CRYPTO_REQUEST_SIZE, TlsCryptoRequestType, decode_response, encode_request


def test_a_tls_request_has_its_fields_at_their_offsets():
    request = encode_request(TlsCryptoRequestType.SignMessage, 0x1234, 1, b"abc")
    assert len(request) == TLS_CRYPTO_REQUEST_SIZE
    assert request[0] == 1 and request[2:4] == b"\x34\x12" and request[4] == 1
    assert request[8:11] == b"abc" and struct.unpack_from("<I", request, 808)[0] == 3
    assert struct.unpack_from("<I", encode_request(0, 1, 1, length=801), 808)[0] == 801
    with pytest.raises(ValueError):
        encode_request(1, 1, 1, bytes(801))


def test_tls_responses_are_read_by_type_and_refused_past_their_fields():
    certificate = bytearray(808)
    certificate[0:4] = b"\x00\x00\x07\x00"
    certificate[4:7] = b"DER"
    struct.pack_into("<I", certificate, 804, 3)
    response = decode_response(bytes(certificate))
    assert (response.type, response.status, response.id, response.payload) == (0, 0, 7, b"DER")
    signature = bytearray(808)
    signature[0] = 1
    struct.pack_into("<I", signature, 84, 81)
    with pytest.raises(ValueError):
        decode_response(bytes(signature))
    signature[1] = 2  # a failed response carries no payload, whatever its bytes say
    assert decode_response(bytes(signature)).payload == b""
    with pytest.raises(ValueError):
        decode_response(bytes(807))


def test_backup_packets_and_sl_info_frames():
    packet = encode_packet(CryptoBackupCmd.Write, 0x4000, b"\x01\x02")
    assert len(packet) == CRYPTO_BACKUP_PACKET_SIZE
    assert struct.unpack_from("<III", packet) == (1, 0x4000, 2)
    reply = struct.pack("<III", CryptoBackupCmd.Read, 0, 512) + bytes(range(256)) * 2
    assert decode_packet(reply) == (CryptoBackupCmd.Read, bytes(range(256)) * 2)
    with pytest.raises(ValueError):
        decode_packet(struct.pack("<III", 0, 0, 513) + bytes(512))
    frame = b"sl_key".ljust(129, b"\x00") + b"value".ljust(129, b"\x00") + b"\x01"
    assert len(frame) == SL_INFO_FRAME_SIZE
    prop = decode_sl_info(frame)
    assert (prop.key, prop.value, prop.is_last) == ("sl_key", "value", True)
    with pytest.raises(ValueError):
        decode_sl_info(b"k" * 129 + frame[129:])
