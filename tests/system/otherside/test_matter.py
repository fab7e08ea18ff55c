"""The emulator's Matter client and `matter` command against an emulator Link playing the
firmware's end (byte layouts written out here, not taken from the client)."""

import os
import struct
import time

import pytest

from otherside import IntercomChannelId
from otherside.matter import (
    MatterClient,
    MatterCommissioningStatus,
    MatterFrameType,
    MatterStartupMode,
    MatterSwitchState,
    decode_event,
    encode_initialization,
)
from otherside.matter_commands import run as matter_command
from otherside.usage import UsageError
from test_wifi import firmware_end as wifi_firmware_end  # noqa: F401 (a fixture)


@pytest.fixture
def firmware_end(wifi_firmware_end):
    fw, us = wifi_firmware_end
    fw.open_channel(IntercomChannelId.Matter)
    return fw, us


def frame(kind, body=b""):
    payload = bytearray(538)
    payload[0] = kind
    payload[2 : 2 + len(body)] = body
    return bytes(payload)


def pairing_codes(success, qr, manual):
    payload = bytearray(frame(6, bytes([success])))
    payload[3 : 3 + len(qr)] = qr.encode()
    payload[259 : 259 + len(manual)] = manual.encode()
    return bytes(payload)


def test_initialization_fields_at_their_offsets():
    payload = encode_initialization(7, "rev B", b"\x30\x81" * 10)
    assert len(payload) == 538 and payload[0] == 0 and payload[1] == 0
    assert payload[2] == 7 and payload[3:9] == b"rev B\0"
    assert payload[24:44] == b"\x30\x81" * 10 and payload[44:536] == bytes(492)
    assert struct.unpack_from("<H", payload, 536) == (20,)


@pytest.mark.parametrize("args", [(256, "x", b""), (1, "x" * 20, b""), (1, "x", bytes(513))])
def test_initialization_refuses_what_its_fields_cannot_hold(args):
    with pytest.raises(ValueError):
        encode_initialization(*args)


def test_firmware_frames_decode():
    assert decode_event(frame(1)).type == MatterFrameType.BackendReady
    assert decode_event(frame(2, b"\x02")).value == MatterSwitchState.On
    assert decode_event(frame(7, b"\x03")).value == MatterCommissioningStatus.Failed
    assert decode_event(frame(8, b"\x02")).value == 2
    codes = decode_event(pairing_codes(1, "MT:Y.K9042C00KA0648G00", "3497-011-2332"))
    assert codes.value == (True, "MT:Y.K9042C00KA0648G00", "3497-011-2332")


@pytest.mark.parametrize("payload", [
    frame(1)[:-1],                    # short
    frame(1) + b"\0",                 # long
    frame(0),                         # a type only this side sends
    frame(9),                         # unknown type
    frame(2, b"\x03"),                # switch state out of range
    bytes([6, 0]) + b"x" * 536,       # pairing codes without terminators
])
def test_malformed_frames_are_refused(payload):
    with pytest.raises(ValueError):
        decode_event(payload)


def test_commands_send_their_frames_and_commission_shows_the_codes(firmware_end):
    fw, us = firmware_end
    matter = MatterClient(us)
    received = []

    def firmware(payload):
        received.append(bytes(payload))
        if payload[0] == 5:  # Commission: the codes, then the progress of a commissioning
            fw.send(IntercomChannelId.Matter, pairing_codes(1, "MT:QR", "3497-011-2332"), timeout=5)

    fw.set_channel_handler(IntercomChannelId.Matter, firmware)
    assert matter_command(matter, ["commission"]) == "matter: PairingCodes QR MT:QR manual 3497-011-2332"
    assert matter_command(matter, ["on"]) == "matter: SwitchState On"
    assert matter_command(matter, ["startup", "last"]) == "matter: start-up mode Last"
    assert matter_command(matter, ["reset"]) == "matter: Reset"
    deadline = time.monotonic() + 10
    while len(received) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [p[:3] for p in received] == [b"\x05\0\0", b"\x02\0\x02", b"\x03\0\x03", b"\x04\0\0"]
    assert all(len(p) == 538 for p in received)

    for payload in (frame(7, b"\x01"), frame(7, b"\x02"), frame(8, b"\x01"), b"\x02", frame(1)):
        fw.send(IntercomChannelId.Matter, payload, timeout=5)
    assert matter.wait_event(MatterFrameType.BackendReady, 5) is not None
    assert matter.commission_status == MatterCommissioningStatus.Complete
    assert matter.fabric_count == 1 and matter.backend_ready == 1
    assert [str(e) for _, e in matter.events[1:3]] == ["CommissionStatus Started", "CommissionStatus Complete"]
    assert "malformed Matter frames: 1" in matter_command(matter, ["status"])


def test_init_reads_the_declaration_file(firmware_end, tmp_path):
    fw, us = firmware_end
    matter = MatterClient(us)
    cd = tmp_path / "cd.der"
    cd.write_bytes(b"\x30\x82\x01\x00" + os.urandom(60))
    text = matter_command(matter, ["init", str(cd), "3", "rev C"])
    assert text == "matter: Initialization (64-byte declaration, hardware 3 'rev C')"
    sent = fw.wait_frame(IntercomChannelId.Matter, 5)
    assert sent == encode_initialization(3, "rev C", cd.read_bytes())
    with pytest.raises(UsageError):
        matter_command(matter, ["startup", "sideways"])
    assert MatterStartupMode["Toggle"] == 2
