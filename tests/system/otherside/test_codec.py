import random

import pytest

from otherside import codec
from otherside.codec import (
    IntercomMetaFrameType,
    MetaFrameError,
    build_frame,
    crc16,
    decode_meta,
    encode_meta,
    intercom_build_frame,
    intercom_dump_frame,
    intercom_frame_is_valid,
    split_payload,
)


def crc16_by_division(data):
    """Bit-by-bit polynomial division, MSB first: an independent form of the same CRC."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x0007) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


@pytest.mark.parametrize("data, expected", [(b"abc", 0x28DB), (b"", 0x0000), (b"\x00\x00\x00", 0x0000)])
def test_crc16_known_values(data, expected):
    assert crc16(data) == expected


def test_crc16_byte_wise_form_equals_bit_wise_division():
    rng = random.Random(7)
    for length in (1, 2, 3, 5, 64, 1022):
        data = rng.randbytes(length)
        assert crc16(data) == crc16_by_division(data), length
        # Resuming from a running value, split at an odd offset, gives the same check.
        assert crc16(data[length // 2 | 1 :], crc16(data[: length // 2 | 1])) == crc16(data), length


def test_frame_layout():
    data = bytes(range(256)) + b"xy"  # 258 = 0x0102 shows the byte order of data_size
    frame = build_frame(7, data, filler=0xEE)
    assert len(frame) == 1024
    assert frame[0] == 7
    assert frame[1:3] == b"\x02\x01"
    assert frame[3 : 3 + 258] == data
    assert set(frame[3 + 258 : 1022]) == {0xEE}
    assert frame[1022:1024] == crc16(frame[: 3 + 258]).to_bytes(2, "little")
    assert intercom_frame_is_valid(frame)


def test_building_keeps_old_filler_and_caps_the_payload():
    frame = bytearray(1024)
    assert intercom_build_frame(frame, 1, b"\x55" * 1500) == 1019
    assert codec.frame_data_size(frame) == 1019
    assert intercom_build_frame(frame, 2, b"ab") == 2
    # Bytes past the new payload are what the buffer last held, and the frame is still valid.
    assert frame[5:10] == b"\x55" * 5
    assert intercom_frame_is_valid(frame)


@pytest.mark.parametrize("size", [0, 1, 1019])
def test_sizes_up_to_1019_are_valid(size):
    frame = build_frame(3, b"\xa5" * size)
    assert codec.frame_data_size(frame) == size
    assert intercom_frame_is_valid(frame)


def test_size_1020_is_invalid_whatever_the_check():
    frame = build_frame(3, b"\xa5" * 1019)
    frame[1:3] = (1020).to_bytes(2, "little")
    for check in (crc16(frame[:1022]), crc16(frame[:1023]), crc16(frame[: 3 + 1019]), 0):
        frame[1022:1024] = check.to_bytes(2, "little")
        assert not intercom_frame_is_valid(frame), hex(check)


def test_every_covered_byte_matters_and_filler_does_not():
    frame = build_frame(3, b"hello world")
    covered = 3 + 11
    for i in list(range(covered)) + [1022, 1023]:
        bad = bytearray(frame)
        bad[i] ^= 0x5A
        assert not intercom_frame_is_valid(bad), i
    for i in range(covered, 1022):
        other = bytearray(frame)
        other[i] ^= 0x5A
        assert intercom_frame_is_valid(other), i


@pytest.mark.parametrize(
    "length, sizes",
    [(1, [1]), (1019, [1019]), (1020, [1019, 1]), (2038, [1019, 1019]), (2039, [1019, 1019, 1])],
)
def test_split_payload(length, sizes):
    data = random.Random(length).randbytes(length)
    parts = split_payload(data)
    assert [len(p) for p in parts] == sizes
    assert b"".join(parts) == data


def test_meta_encoding():
    assert encode_meta(IntercomMetaFrameType.ChannelReady, 3) == b"\x00\x03"
    assert encode_meta(IntercomMetaFrameType.Heartbeat) == b"\x01\x00"
    with pytest.raises(ValueError):
        encode_meta(IntercomMetaFrameType.ChannelReady, 11)


@pytest.mark.parametrize(
    "channel_id, payload, expected",
    [
        (11, b"\x00\x03", (IntercomMetaFrameType.ChannelReady, 3)),
        (11, b"\x00\x0a", (IntercomMetaFrameType.ChannelReady, 10)),
        (11, b"\x01\x00", (IntercomMetaFrameType.Heartbeat, 0)),
    ],
)
def test_meta_decoding(channel_id, payload, expected):
    assert decode_meta(channel_id, payload) == expected


@pytest.mark.parametrize(
    "channel_id, payload",
    [
        (12, b"\x00\x03"),  # channel id above 11
        (255, b"\x01\x00"),
        (11, b"\x00"),  # data_size other than 2
        (11, b"\x00\x03\x00"),
        (11, b""),
        (11, b"\x02\x00"),  # type outside the table
        (11, b"\x00\x0b"),  # ChannelReady for an id above 10
        (11, b"\x01\x05"),  # heartbeat whose second byte is not 0
    ],
)
def test_malformed_meta_is_refused(channel_id, payload):
    with pytest.raises(MetaFrameError):
        decode_meta(channel_id, payload)


@pytest.mark.parametrize("size", [5, 1020])
def test_dump_layout(size):
    frame = build_frame(4, b"\xab" * 5, filler=0x01)
    frame[1:3] = size.to_bytes(2, "little")
    frame[1022:1024] = b"\x34\x12"
    text = intercom_dump_frame(frame)
    head = f"chan : 4\r\nsize : {size}\r\ndata : \r\n"
    tail = "\r\ncheck: 0x1234\r\n"
    assert text.startswith(head) and text.endswith(tail)
    lines = text[len(head) : -len(tail)].split("\r\n")
    # All 1019 data bytes whatever data_size says, 32 to a line.
    assert lines[0] == "AB " * 5 + "01 " * 27
    assert all(line == "01 " * 32 for line in lines[1:-1])
    assert lines[-1] == "01 " * 27
    assert len(lines) == 32
