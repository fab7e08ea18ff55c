"""pelorix-sim's link capture read back by tshark with the project's dissector: every record
decodes without a malformed-packet mark, and the decoded fields are what the session sent."""

import json
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import REPO_ROOT, Sim, sim_binary
from otherside import IntercomChannelId, IntercomStatus
from otherside.cli import CliClient
from otherside.control import Control
from otherside.input import InputClient
from otherside.status_lights import StatusLightsClient, StatusLightsPreset

DISSECTOR = REPO_ROOT / "tools" / "wireshark" / "pelorix_link.lua"


def tshark_packets(capture):
    """The capture decoded by tshark with the dissector: per record, the link's layer."""
    done = subprocess.run(
        ["tshark", "-n", "-X", f"lua_script:{DISSECTOR}", "-r", str(capture), "-T", "json"],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Lua" not in done.stderr, done.stderr
    return [p["_source"]["layers"]["pelorix"] for p in json.loads(done.stdout)]


def marks(layer):
    """Malformed-packet and expert marks anywhere in a record's tree."""
    text = json.dumps(layer)
    return [m for m in ("_ws.malformed", "_ws.expert", "_ws.lua.error") if m in text]


def field(layer, name):
    value = layer.get(name)
    return value[0] if isinstance(value, list) else value


def channel_layers(packets, name):
    """(direction, payload layer) of every frame whose payload the dissector decoded as name."""
    return [(field(p, "pelorix.direction"), p[name]) for p in packets if name in p]


@pytest.fixture(scope="module")
def session():
    """One recorded session: handshake, channels, a light command, a button, a shell."""
    if shutil.which("tshark") is None:
        pytest.skip("tshark is not installed")
    workdir = Path(tempfile.mkdtemp(prefix="pxcap-"))
    capture = workdir / "link.pcap"
    sim = Sim(sim_binary(), workdir, ["--capture", str(capture)])
    try:
        link = sim.attach()
        assert link.status == IntercomStatus.Ok, sim.output()[-2000:]
        control = Control(sim.control_path)
        inputs = InputClient(link)
        lights = StatusLightsClient(link)
        assert link.wait_channel_ready(IntercomChannelId.StatusLights, 10.0)
        assert lights.run_preset(StatusLightsPreset.Blink, (0x12, 0x34, 0x56))
        assert lights.set_brightness(40)
        assert link.wait_channel_ready(IntercomChannelId.Input, 10.0)
        control.request("button", button="ok", pressed=True)
        assert inputs.wait_event(10.0) is not None
        cli = CliClient(link)
        assert cli.open()
        assert cli.spawn()
        assert cli.send_keys("help\r")
        assert cli.wait_output(b"917>: ", timeout=20.0)
        cli.wait_quiet()
        assert cli.disconnect()
        assert cli.wait_disconnects(1)
        # Lets the last frames cross; then the file is complete.
        time.sleep(0.5)
        running = control.request("capture")
        state = control.request("capture", stop=True)
        control.close()
        assert running["active"] and not state["active"]
        yield {"capture": capture, "cli": cli, "state": state,
               "version": sim.version_id()}
    finally:
        sim.stop()
        shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture(scope="module")
def packets(session):
    return tshark_packets(session["capture"])


def test_every_record_decodes_without_a_malformed_mark(packets, session):
    assert len(packets) == session["state"]["records"] > 20
    for p in packets:
        assert marks(p) == [], p
        if field(p, "pelorix.kind") == "1":
            assert field(p, "pelorix.check_ok") == "1", p


def test_handshake_records_carry_the_version_identifier_both_ways(packets, session):
    for direction in ("0", "1"):
        chars = [chr(int(field(p, "pelorix.handshake"), 16)) for p in packets
                 if field(p, "pelorix.direction") == direction and field(p, "pelorix.kind") == "0"]
        assert "".join(chars) == session["version"]


def test_frames_decode_to_what_the_session_sent(packets):
    meta = channel_layers(packets, "pelorix.meta")
    ready = {(d, field(m, "pelorix.meta.channel")) for d, m in meta
             if field(m, "pelorix.meta.type") == "0"}
    assert {("0", "0"), ("0", "3"), ("0", "4"), ("1", "0"), ("1", "3"), ("1", "4")} <= ready
    assert {d for d, m in meta if field(m, "pelorix.meta.type") == "1"} == {"0", "1"}

    commands = [c for d, c in channel_layers(packets, "pelorix.status_lights") if d == "1"]
    assert [{k.rsplit(".", 1)[1]: v for k, v in c.items()} for c in commands] == [
        {"id": "0", "preset": "4", "blue": "86", "green": "52", "red": "18", "alpha": "255"},
        {"id": "1", "brightness": "40"},
    ]

    events = [e for d, e in channel_layers(packets, "pelorix.input") if d == "0"]
    press = {"pelorix.input.device": "0", "pelorix.input.button": "0", "pelorix.input.action": "0"}
    assert any(press.items() <= e.items() for e in events), events


def test_shell_messages_carry_the_bytes_both_sides_exchanged(packets, session):
    cli = channel_layers(packets, "pelorix.cli")

    def data(direction):
        return b"".join(bytes.fromhex(field(c, "pelorix.cli.data").replace(":", ""))
                        for d, c in cli if d == direction and field(c, "pelorix.cli.type") == "2")

    assert data("1") == b"help\r"
    assert data("0") == bytes(session["cli"].output)
    types = {(d, field(c, "pelorix.cli.type")) for d, c in cli}
    assert {("1", "0"), ("1", "1"), ("0", "1"), ("0", "2")} <= types


def crc16(data):
    crc = 0
    for b in data:
        t = (b ^ (crc >> 8)) & 0xFF
        crc = ((t << 1) ^ (t << 2) ^ t ^ (crc << 8)) & 0xFFFF
    return crc


def frame_record(channel, payload, size=None, check=None, direction=1):
    size = len(payload) if size is None else size
    head = bytes([channel]) + size.to_bytes(2, "little") + payload
    body = head + bytes(1022 - len(head))
    check = crc16(head[: 3 + size]) if check is None else check
    return bytes([direction, 1]) + body + check.to_bytes(2, "little")


def write_pcap(path, records):
    header = (0xA1B23C4D).to_bytes(4, "little") + bytes([2, 0, 4, 0]) + bytes(8) + \
        (65535).to_bytes(4, "little") + (147).to_bytes(4, "little")
    entries = b"".join(bytes(8) + len(r).to_bytes(4, "little") * 2 + r for r in records)
    path.write_bytes(header + entries)


def padded(*parts, size):
    data = b"".join(parts)
    return data + bytes(size - len(data))


def text(value, size):
    return value.encode() + bytes(size - len(value))


# Payloads of the channels whose formats the dissector knows, built from those formats, and
# fields each must decode to: (name, direction, channel, payload, layer, fields).
WELL_FORMED = [
    ("wifi connect request", 1, 1,
     padded(bytes([2]), text("office-ap", 34), text("s3cret pass", 64), bytes([2]), size=100),
     "pelorix.wifi", {"type": "2", "ssid": "office-ap", "passphrase": "s3cret pass",
                      "security_mode": "2"}),
    ("wifi init response", 0, 1,
     padded(bytes([0, 0, 0, 0]), bytes.fromhex("020000a1b2c3"), size=1016),
     "pelorix.wifi", {"type": "0", "status": "0", "hw_address": "02:00:00:a1:b2:c3"}),
    ("wifi link report", 0, 1,
     padded(bytes([4, 0, 0, 0, 1]), bytes.fromhex("0a0b0c0d0e0f"), bytes(1),
            (-61).to_bytes(4, "little", signed=True), (6).to_bytes(2, "little"), size=1016),
     "pelorix.wifi", {"type": "4", "state": "1", "bssid": "0a:0b:0c:0d:0e:0f", "rssi": "-61",
                      "channel": "6"}),
    ("tls sign request", 1, 7,
     padded(bytes([1, 0]), (513).to_bytes(2, "little"), bytes([1, 0, 0, 0]), b"\x20" * 130,
            bytes(670), (130).to_bytes(4, "little"), size=812),
     "pelorix.tls_crypto", {"type": "1", "id": "513", "key_id": "1", "length": "130"}),
    ("tls signature response", 0, 7,
     padded(bytes([1, 0]), (513).to_bytes(2, "little"), bytes.fromhex("3044") + bytes(68),
            bytes(10), (70).to_bytes(4, "little"), size=808),
     "pelorix.tls_crypto", {"type": "1", "status": "0", "id": "513", "length": "70"}),
    ("matter pairing codes", 0, 8,
     padded(bytes([6, 0, 1]), text("MT:Y.K9042C00KA0648G00", 256), text("34970112332", 27),
            size=538),
     "pelorix.matter", {"type": "6", "success": "1", "qr_code": "MT:Y.K9042C00KA0648G00",
                        "manual_code": "34970112332"}),
    ("matter switch state", 1, 8, padded(bytes([2, 0, 2]), size=538),
     "pelorix.matter", {"type": "2", "switch_state": "2"}),
    ("ble get status response", 0, 5,
     bytes([1, 5, 0, 0, 7, 0, 0, 0, 1, 2]) + (19).to_bytes(4, "little") + bytes([5]) +
     text("C0:FF:EE:00:11:22", 18),
     "pelorix.ble", {"result": "1", "command": "5", "num": "7", "source": "1", "frame_type": "2",
                     "data_size": "19", "status": "5", "remote_address": "C0:FF:EE:00:11:22"}),
    ("ble service update", 1, 5,
     bytes([0, 4, 3, 0, 9, 0, 0, 0, 2, 1]) + (1).to_bytes(4, "little") + bytes([87]),
     "pelorix.ble", {"command": "4", "service_index": "3", "num": "9", "source": "2",
                     "data": "57"}),
    ("crypto backup write", 1, 6,
     padded((1).to_bytes(4, "little"), (0x1200).to_bytes(4, "little"), (3).to_bytes(4, "little"),
            b"key", size=524),
     "pelorix.crypto_backup", {"cmd": "1", "address": "0x00001200", "data_size": "3",
                               "data": "6b:65:79"}),
    ("sl info property", 0, 9,
     padded(text("sl_chip_id", 129), text("917", 129), bytes([1]), size=259),
     "pelorix.sl_info", {"key": "sl_chip_id", "value": "917", "is_last": "1"}),
]


@pytest.mark.parametrize("direction, channel, payload, layer, fields",
                         [c[1:] for c in WELL_FORMED], ids=[c[0] for c in WELL_FORMED])
def test_payload_formats_decode_to_their_fields(tmp_path, direction, channel, payload, layer,
                                                fields):
    if shutil.which("tshark") is None:
        pytest.skip("tshark is not installed")
    capture = tmp_path / "payload.pcap"
    write_pcap(capture, [frame_record(channel, payload, direction=direction)])
    [packet] = tshark_packets(capture)
    assert marks(packet) == [], packet
    decoded = packet[layer]
    for name, value in fields.items():
        assert field(decoded, f"{layer}.{name}") == value, (name, decoded)


BROKEN_RECORDS = [
    ("wrong check", frame_record(3, bytes([0, 1, 0, 0, 255, 0]), check=0x1234), "pelorix.bad_check"),
    ("data_size 1020", frame_record(4, b"", size=1020, check=0), "pelorix.bad_size"),
    ("Input event of 3 bytes", frame_record(0, bytes([0, 0, 1])), "pelorix.payload_size"),
    ("Cli length beyond the payload", frame_record(4, bytes([0x85, 0x68])), "pelorix.payload_size"),
    ("StatusLights preset 9", frame_record(3, bytes([0, 9, 0, 0, 0, 0])), "pelorix.unknown_value"),
    ("meta frame of 3 bytes", frame_record(11, bytes([0, 3, 0])), "pelorix.payload_size"),
    ("frame cut short", bytes([1, 1, 3, 6, 0]), "pelorix.short_record"),
    ("Wi-Fi request of 99 bytes", frame_record(1, bytes(99)), "pelorix.payload_size"),
    ("TLS response with a 900-byte certificate",
     frame_record(7, bytes(804) + (900).to_bytes(4, "little"), direction=0), "pelorix.unknown_value"),
    ("Matter frame of type 9", frame_record(8, bytes([9]) + bytes(537)), "pelorix.unknown_value"),
    ("Ble frame shorter than its data_size",
     frame_record(5, bytes([1, 5, 0, 0, 0, 0, 0, 0, 1, 2]) + (19).to_bytes(4, "little")),
     "pelorix.payload_size"),
    ("crypto backup data_size 600",
     frame_record(6, bytes(8) + (600).to_bytes(4, "little") + bytes(512)), "pelorix.unknown_value"),
]


@pytest.mark.parametrize("record, expert", [c[1:] for c in BROKEN_RECORDS],
                         ids=[c[0] for c in BROKEN_RECORDS])
def test_broken_frames_are_marked(tmp_path, record, expert):
    if shutil.which("tshark") is None:
        pytest.skip("tshark is not installed")
    capture = tmp_path / "broken.pcap"
    write_pcap(capture, [record])
    done = subprocess.run(
        ["tshark", "-n", "-X", f"lua_script:{DISSECTOR}", "-r", str(capture), "-T", "fields",
         "-e", "_ws.expert.message", "-Y", expert],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip(), f"no {expert} mark"


def test_a_dissector_from_another_file_registers_on_a_channel(tmp_path):
    if shutil.which("tshark") is None:
        pytest.skip("tshark is not installed")
    extra = tmp_path / "debug_channel.lua"
    extra.write_text(
        'local p = Proto("debug_echo", "Debug channel test payload")\n'
        'local f = ProtoField.string("debug_echo.text", "Text")\n'
        "p.fields = { f }\n"
        "function p.dissector(tvb, pinfo, tree) tree:add(p, tvb()):add(f, tvb(), tvb:raw()) end\n"
        'DissectorTable.get("pelorix.channel"):add(10, p)\n')
    capture = tmp_path / "debug.pcap"
    write_pcap(capture, [frame_record(10, b"hello")])
    done = subprocess.run(
        ["tshark", "-n", "-X", f"lua_script:{DISSECTOR}", "-X", f"lua_script:{extra}", "-r",
         str(capture), "-T", "fields", "-e", "debug_echo.text", "-e", "pelorix.channel"],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "Lua" not in done.stderr, done.stderr
    assert done.stdout.split() == ["hello", "10"]
