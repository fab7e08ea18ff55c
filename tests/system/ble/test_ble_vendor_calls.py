"""The network processor's vendor BLE calls, driven as the firmware drives them, against a bumble
central on bumble's virtual controllers (bumble_rig): writes confirmed
only when the firmware answers, a value notified in MTU - 3 chunks, an indication confirmed,
pairing events with the records the bond is made of, and a reconnection on the stored key.
"""

import asyncio
import json
import os
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

import bumble  # noqa: E402  (from the venv scripts/bootstrap makes)
from bumble_rig import PHONE, open_radio, stop_program  # noqa: E402
from bumble.core import UUID  # noqa: E402
from bumble.device import Peer  # noqa: E402
from bumble.keys import MemoryKeyStore  # noqa: E402

HERE = Path(__file__).resolve().parent
UART_SERVICE = UUID("6E400001-B5A3-F393-E0A9-E50E24DCCA9E")
UART_RX = UUID("6E400002-B5A3-F393-E0A9-E50E24DCCA9E")
UART_TX = UUID("6E400003-B5A3-F393-E0A9-E50E24DCCA9E")
TIMEOUT_S = 20
# Record sizes the firmware's event processor copies.
SIZES = {"connected": 30, "disconnected": 7, "mtu": 8, "write": 251, "read": 12,
         "smp_response": 12, "encrypted": 36, "ltk_request": 18, "security_keys": 80}


def program():
    path = Path(os.environ.get("BLE_VENDOR_PERIPHERAL") or
                HERE.parents[2] / "build" / "dev" / "tests" / "system" / "ble-vendor-peripheral")
    assert path.exists(), f"{path} is not built"
    return path


class Peripheral:
    """The program under test: its JSON lines, and commands on its standard input."""

    def __init__(self, process):
        self.process = process
        self.events = []
        self.statuses = []

    async def next(self, name, **match):
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name and all(e.get(k) == v for k, v in match.items()):
                    return self.events.pop(i)
            line = await asyncio.wait_for(self.process.stdout.readline(), TIMEOUT_S)
            assert line, f"the peripheral ended before '{name}'"
            event = json.loads(line)
            if event["event"] == "status":
                self.statuses.append((event["call"], event["status"]))
            else:
                if event["event"] in SIZES:
                    assert event["size"] == SIZES[event["event"]], event
                self.events.append(event)

    def seen(self, name):
        return [e for e in self.events if e["event"] == name]

    async def send(self, command):
        self.process.stdin.write((command + "\n").encode())
        await self.process.stdin.drain()


def field(event, offset, size):
    return bytes.fromhex(event["hex"])[offset:offset + size]


async def scan_and_connect(phone):
    seen = asyncio.get_running_loop().create_future()

    def on_advertisement(advertisement):
        # bumble's virtual controllers send no scan requests: the name in the scan response
        # is not seen, the service list in the advertising data is.
        services = advertisement.data.get(0x02) or []  # incomplete list of 16-bit UUIDs
        if advertisement.is_connectable and services and not seen.done():
            seen.set_result(advertisement)

    phone.on("advertisement", on_advertisement)
    await phone.start_scanning()
    advertisement = await asyncio.wait_for(seen, TIMEOUT_S)
    phone.remove_listener("advertisement", on_advertisement)
    await phone.stop_scanning()
    return advertisement, await asyncio.wait_for(phone.connect(advertisement.address), TIMEOUT_S)


async def scenario(bond_path):
    transport, port, phone = await open_radio(MemoryKeyStore())

    process = await asyncio.create_subprocess_exec(
        str(program()), "--hci", f"tcp:127.0.0.1:{port}", "--bond", str(bond_path),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    p = Peripheral(process)
    r = {}
    try:
        await p.next("ready")
        r["database"] = await p.next("database")
        advertisement, connection = await scan_and_connect(phone)
        r["advertised"] = advertisement.data.get(0x02)
        r["connected"] = await p.next("connected")
        peer = Peer(connection)
        r["mtu"] = await peer.request_mtu(240)
        r["mtu_event"] = await p.next("mtu")
        await asyncio.wait_for(connection.pair(), TIMEOUT_S)
        r["smp_response"] = await p.next("smp_response")
        r["encrypted"] = await p.next("encrypted")
        r["security_keys"] = await p.next("security_keys")

        services = await peer.discover_services()
        battery = [s for s in services if s.uuid == UUID.from_16_bits(0x180F)][0]
        level = (await battery.discover_characteristics())[0]
        r["level"] = list(await level.read_value())
        r["read"] = await p.next("read")
        uart = [s for s in services if s.uuid == UART_SERVICE][0]
        chars = {c.uuid: c for c in await uart.discover_characteristics()}

        # A write is confirmed to the central only when the firmware answers it.
        write = asyncio.ensure_future(chars[UART_RX].write_value(b"hello", with_response=True))
        r["write"] = await p.next("write")
        await asyncio.sleep(0.5)
        r["write_done_before_confirm"] = write.done()
        await p.send("confirm")
        await asyncio.wait_for(write, TIMEOUT_S)

        chunks = []
        got_all = asyncio.get_running_loop().create_future()

        def on_value(value):
            chunks.append(bytes(value))
            if sum(map(len, chunks)) >= 600 and not got_all.done():
                got_all.set_result(None)

        await chars[UART_TX].subscribe(on_value, prefer_notify=True)
        r["cccd_write"] = await p.next("write", handle=chars[UART_TX].handle + 1)
        await p.send(f"notify {chars[UART_TX].handle} 600")
        await asyncio.wait_for(got_all, TIMEOUT_S)
        r["chunks"] = list(chunks)

        await chars[UART_TX].subscribe(on_value, prefer_notify=False)
        await p.next("write", handle=chars[UART_TX].handle + 1)
        await p.send(f"indicate {chars[UART_TX].handle} 0102")
        r["indication_confirmed"] = await p.next("indication_confirmed")

        await connection.disconnect()
        r["disconnected"] = await p.next("disconnected")

        # Reconnection: the stored key, no new pairing.
        _, connection = await scan_and_connect(phone)
        await p.next("connected")
        await asyncio.wait_for(connection.encrypt(), TIMEOUT_S)
        r["ltk_request"] = await p.next("ltk_request")
        r["reencrypted"] = await p.next("encrypted")
        await connection.disconnect()
        await p.next("disconnected")
        r["smp_responses_after_reconnect"] = p.seen("smp_response")
        r["statuses"] = p.statuses
    finally:
        r["exit"] = await stop_program(process, TIMEOUT_S)
        await transport.close()
    return r


def test_the_vendor_calls_serve_a_bumble_central_as_the_firmware_drives_them():
    with tempfile.TemporaryDirectory(prefix=f"ble-vendor-{os.getpid()}-") as tmp:
        r = asyncio.run(scenario(Path(tmp) / "bond"))
        bond = (Path(tmp) / "bond").read_bytes()
    assert r["advertised"] == [UUID.from_16_bits(0x180F)]
    phone = bytes(reversed(bytes.fromhex(PHONE.replace(":", ""))))
    assert field(r["connected"], 1, 6) == phone
    assert r["mtu"] == 240 and r["mtu_event"]["mtu"] == 240

    # Pairing: the central's request, then the records the bond is made of.
    assert field(r["smp_response"], 0, 6) == phone
    assert field(r["smp_response"], 8, 1)[0] & 0x08  # Secure Connections asked for
    enc = r["encrypted"]
    assert field(enc, 6, 2) == b"\x01\x01"  # enabled, Secure Connections
    ltk = field(enc, 18, 16)
    assert any(ltk)
    keys = r["security_keys"]
    assert field(keys, 73, 6) == phone  # identity address
    assert any(field(keys, 6, 16))  # our IRK, as distributed
    # The firmware's 118-byte bond: version, padding, the keys record, the encryption record.
    assert len(bond) == 118 and bond[0] == 1
    assert bond[2:82] == bytes.fromhex(keys["hex"]) and bond[82 + 18:82 + 34] == ltk

    # Reads of an attribute with config bit 0x01 are answered by the firmware.
    assert r["level"] == [87] and r["read"]["handle"] == r["database"]["battery"] + 2
    assert r["write"]["type"] == 2 and r["write"]["value"] == b"hello".hex()
    assert r["write_done_before_confirm"] is False
    assert r["cccd_write"]["value"] == "0100"

    assert [len(c) for c in r["chunks"]] == [237, 237, 126]
    assert b"".join(r["chunks"]) == bytes(i % 256 for i in range(600))
    indicate = [s for c, s in r["statuses"] if c == "rsi_ble_indicate_value"]
    assert indicate == [0, -39]  # the second finds the first unconfirmed
    assert field(r["indication_confirmed"], 0, 6) == phone

    # The bonded central comes back: the firmware gives the stored key, nobody pairs again.
    assert field(r["ltk_request"], 0, 6) == phone
    assert ("rsi_ble_ltk_req_reply", 0) in r["statuses"]
    assert field(r["reencrypted"], 18, 16) == ltk
    assert r["smp_responses_after_reconnect"] == []
    assert all(s == 0 for c, s in r["statuses"] if c != "rsi_ble_indicate_value"), r["statuses"]
    assert r["exit"] == 0


def pelorix_sim():
    path = Path(os.environ.get("PELORIX_SIM") or HERE.parents[2] / "build" / "dev" / "pelorix-sim")
    assert path.exists(), f"{path} is not built"
    return path


async def sim_with_controller():
    """pelorix-sim --ble-hci against a bumble controller: the host resets and sets it up at start
    and the simulator runs on; then a stop by SIGTERM."""
    transport, port, _ = await open_radio()
    with tempfile.TemporaryDirectory(prefix=f"ble-sim-{os.getpid()}-") as tmp:
        process = await asyncio.create_subprocess_exec(
            str(pelorix_sim()), "--state", tmp, "--log", str(Path(tmp) / "log"),
            "--ble-hci", f"tcp:127.0.0.1:{port}", stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.PIPE)
        # The firmware boots only after the host has set the controller up.
        log = Path(tmp) / "log"
        for _ in range(200):
            if process.returncode is not None or (log.exists() and b"Startup complete" in log.read_bytes()):
                break
            await asyncio.sleep(0.05)
        running = process.returncode is None and b"Startup complete" in log.read_bytes()
        process.terminate()
        stderr = (await asyncio.wait_for(process.communicate(), TIMEOUT_S))[1]
    await transport.close()
    return running, process.returncode, stderr.decode()


def test_pelorix_sim_connects_its_ble_host_at_start_or_ends_with_status_2():
    running, status, stderr = asyncio.run(sim_with_controller())
    assert running and status == 0, stderr
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    with tempfile.TemporaryDirectory(prefix=f"ble-sim-{os.getpid()}-") as tmp:
        done = subprocess.run([str(pelorix_sim()), "--state", tmp, "--ble-hci", f"tcp:127.0.0.1:{port}"],
                              capture_output=True, text=True, timeout=TIMEOUT_S)
    assert done.returncode == 2
    assert done.stderr.startswith(f"pelorix-sim: BLE controller tcp:127.0.0.1:{port}: ")
