"""The simulated processor's BLE host as a peripheral, driven by a bumble central.

bumble's documented "emulated device" set-up: a virtual controller on a local link serves the
host under test over an HCI transport (TCP here); a second controller on the same link carries a
bumble host that plays the phone.
"""

import asyncio
import json
import os
from pathlib import Path

import pytest

import bumble  # noqa: E402  (from the venv scripts/bootstrap makes)
from bumble_rig import open_radio, stop_program  # noqa: E402
from bumble.core import UUID, ProtocolError  # noqa: E402
from bumble.device import Peer  # noqa: E402

HERE = Path(__file__).resolve().parent
UART_SERVICE = UUID("6E400001-B5A3-F393-E0A9-E50E24DCCA9E")
UART_RX = UUID("6E400002-B5A3-F393-E0A9-E50E24DCCA9E")
UART_TX = UUID("6E400003-B5A3-F393-E0A9-E50E24DCCA9E")
ATT_INSUFFICIENT_ENCRYPTION = 0x0F
TIMEOUT_S = 20


def peripheral_binary():
    path = Path(os.environ.get("BLE_PERIPHERAL") or HERE.parents[2] / "build" / "dev" / "tests" / "system" / "ble-peripheral")
    assert path.exists(), f"{path} is not built"
    return path


class Peripheral:
    """The host under test: its JSON event lines, and commands on its standard input."""

    def __init__(self, process):
        self.process = process
        self.events = []

    async def next(self, name):
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name:
                    return self.events.pop(i)
            line = await asyncio.wait_for(self.process.stdout.readline(), TIMEOUT_S)
            assert line, f"the peripheral ended before '{name}'"
            self.events.append(json.loads(line))

    async def send(self, command):
        self.process.stdin.write((command + "\n").encode())
        await self.process.stdin.drain()


async def scenario():
    transport, port, phone = await open_radio()

    process = await asyncio.create_subprocess_exec(
        str(peripheral_binary()), "--hci", f"tcp:127.0.0.1:{port}", "--name", "ORNEL Pad",
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    peripheral = Peripheral(process)
    result = {}
    try:
        await peripheral.next("ready")
        seen = asyncio.get_running_loop().create_future()

        def on_advertisement(advertisement):
            name = advertisement.data.get(0x09)  # complete local name
            if name == "ORNEL Pad" and not seen.done():
                seen.set_result(advertisement)

        phone.on("advertisement", on_advertisement)
        await phone.start_scanning()
        advertisement = await asyncio.wait_for(seen, TIMEOUT_S)
        await phone.stop_scanning()
        result["advertised_services"] = [str(u) for u in advertisement.data.get(0x03) or []]

        connection = await asyncio.wait_for(phone.connect(advertisement.address), TIMEOUT_S)
        await peripheral.next("connected")
        peer = Peer(connection)
        result["mtu"] = await peer.request_mtu(240)
        result["host_mtu"] = (await peripheral.next("mtu"))["mtu"]
        services = await peer.discover_services()
        result["services"] = sorted(str(s.uuid) for s in services)
        battery = [s for s in services if s.uuid == UUID.from_16_bits(0x180F)][0]
        level = (await battery.discover_characteristics())[0]
        try:
            await level.read_value()
            result["read_before_pairing"] = "allowed"
        except ProtocolError as error:
            result["read_before_pairing"] = error.error_code

        await asyncio.wait_for(connection.pair(), TIMEOUT_S)
        await peripheral.next("pairing-requested")
        await peripheral.next("encrypted")
        result["paired"] = await peripheral.next("paired")
        result["level"] = list(await level.read_value())

        uart = [s for s in services if s.uuid == UART_SERVICE][0]
        chars = {c.uuid: c for c in await uart.discover_characteristics()}
        await chars[UART_RX].write_value(b"hello", with_response=True)
        result["write"] = await peripheral.next("write")
        received = asyncio.get_running_loop().create_future()
        await chars[UART_TX].subscribe(lambda value: received.done() or received.set_result(bytes(value)))
        result["cccd"] = await peripheral.next("cccd")
        await peripheral.send("notify 36 " + "ab" * 300)
        result["notified"] = await asyncio.wait_for(received, TIMEOUT_S)
        await connection.disconnect()
        result["disconnected"] = await peripheral.next("disconnected")
    finally:
        result["exit"] = await stop_program(process, TIMEOUT_S)
        await transport.close()
    return result


def test_a_bumble_central_discovers_pairs_writes_and_is_notified():
    result = asyncio.run(scenario())
    assert result["advertised_services"] == [str(UUID.from_16_bits(0x180F))]
    assert result["mtu"] == 240 and result["host_mtu"] == 240
    assert str(UART_SERVICE) in result["services"] and str(UUID.from_16_bits(0x1800)) in result["services"]
    # Values need an encrypted link; the central is told so, and pairs.
    assert result["read_before_pairing"] == ATT_INSUFFICIENT_ENCRYPTION
    assert result["paired"]["bonding"] is True
    assert result["level"] == [87]
    assert result["write"] == {"event": "write", "handle": 0x22, "hex": b"hello".hex(), "response": True}
    assert result["cccd"] == {"event": "cccd", "handle": 0x25, "value": 1}
    # One notification carries ATT_MTU - 3 bytes of the value.
    assert result["notified"] == bytes([0xAB]) * 237
    assert result["exit"] == 0
