"""BLE peripheral figures with a bumble central on bumble's virtual controllers (one local link).

- ble_bumble_notify_bytes_per_s: the baseline, notifications of 237 bytes (ATT_MTU 240) from one
  bumble device to another on the same kind of link;
- ble_host_*: the simulated network processor's BLE host alone (ble-peripheral) as the
  peripheral: its notification throughput at MTU 240 and its ratio to the baseline (above 1 is
  faster), a write with response to its Write Response (median, p99), a whole LE Secure
  Connections pairing (Just Works, bonding);
- ble_fw_*: the firmware (pelorix-sim, the other side's Ble client on its link): a central's
  write through the firmware to the other side, its acknowledgement back and the Write Response
  (median, p99); notifications of 237-byte values the other side sets one after another, and
  their ratio to the baseline; a pairing, from the central's request to its end.

The link delivers at once: these are the hosts' own costs, not a radio's air time.
"""

import argparse
import asyncio
import importlib.util
import shutil
import tempfile
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system" / "ble"))
sys.path.insert(0, str(ROOT / "tests" / "system" / "ble_fw"))
sys.path.insert(0, str(ROOT / "tools" / "otherside" / "lib"))

from bumble_rig import open_radio, stop_program  # noqa: E402
from bumble.controller import Controller  # noqa: E402
from bumble.core import UUID  # noqa: E402
from bumble.device import Device, Peer  # noqa: E402
from bumble.gatt import Characteristic, CharacteristicValue, Service  # noqa: E402
from bumble.hci import Address  # noqa: E402
from bumble.link import LocalLink  # noqa: E402
from bumble.transport.common import AsyncPipeSink  # noqa: E402
from ble_fw_rig import NAME, Firmware, Radio, scan_for  # noqa: E402
from test_ble_host import Peripheral  # noqa: E402
from otherside.ble import BleStatus  # noqa: E402

MTU = 240
CHUNK = MTU - 3
NOTIFICATIONS = 2000
WRITES = 200
PAIRINGS = 3
TIMEOUT_S = 60
UART_RX = UUID("6E400002-B5A3-F393-E0A9-E50E24DCCA9E")
UART_TX = UUID("6E400003-B5A3-F393-E0A9-E50E24DCCA9E")
UART_TX_HANDLE = 0x24


def result(name, value, unit):
    print(f"RESULT {name} {value:.6g} {unit}", flush=True)


def p99(values):
    return sorted(values)[max(0, int(len(values) * 0.99 + 0.5) - 1)]


class Receiver:
    """Counts notified bytes; done when the expected total arrived."""

    def __init__(self, total):
        self.total, self.got, self.last = total, 0, None
        self.done = asyncio.get_running_loop().create_future()

    def __call__(self, value):
        self.got += len(value)
        self.last = time.perf_counter()
        if self.got >= self.total and not self.done.done():
            self.done.set_result(None)


async def bumble_baseline():
    link = LocalLink()
    radios = [Controller(name, link=link) for name in ("peripheral-radio", "central-radio")]
    peripheral = Device.with_hci("peripheral", Address("C0:11:22:33:44:55"), radios[0],
                                 AsyncPipeSink(radios[0]))
    central = Device.with_hci("central", Address("C0:66:77:88:99:AA"), radios[1],
                              AsyncPipeSink(radios[1]))
    tx = Characteristic(UART_TX, Characteristic.Properties.NOTIFY, Characteristic.READABLE,
                        CharacteristicValue(read=lambda connection: b""))
    peripheral.add_service(Service(UUID("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"), [tx]))
    await peripheral.power_on()
    await central.power_on()
    accepted = asyncio.get_running_loop().create_future()
    peripheral.on("connection", lambda c: accepted.done() or accepted.set_result(c))
    await peripheral.start_advertising(auto_restart=False)
    connection = await asyncio.wait_for(central.connect(peripheral.random_address), TIMEOUT_S)
    theirs = await asyncio.wait_for(accepted, TIMEOUT_S)
    peer = Peer(connection)
    assert await peer.request_mtu(MTU) == MTU
    await peer.discover_services()
    remote = (await peer.discover_characteristics(uuids=[UART_TX]))[0]
    receiver = Receiver(NOTIFICATIONS * CHUNK)
    subscribed = asyncio.get_running_loop().create_future()
    peripheral.on("characteristic_subscription",
                  lambda *args: subscribed.done() or subscribed.set_result(None))
    await remote.subscribe(receiver)
    await asyncio.wait_for(subscribed, TIMEOUT_S)
    value = bytes(range(CHUNK))
    start = time.perf_counter()
    for _ in range(NOTIFICATIONS):
        await peripheral.notify_subscriber(theirs, tx, value)
    await asyncio.wait_for(receiver.done, TIMEOUT_S)
    rate = receiver.got / (receiver.last - start)
    await connection.disconnect()
    return rate


async def host_figures(binary):
    transport, port, phone = await open_radio()
    process = await asyncio.create_subprocess_exec(
        binary, "--hci", f"tcp:127.0.0.1:{port}", "--name", NAME,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    host = Peripheral(process)
    figures = {}
    try:
        await host.next("ready")
        address = (await scan_for(phone, lambda a: a.data.get(0x09) == NAME)).address
        pairing_ms = []
        for attempt in range(PAIRINGS):
            connection = await asyncio.wait_for(phone.connect(address), TIMEOUT_S)
            start = time.perf_counter()
            await asyncio.wait_for(connection.pair(), TIMEOUT_S)
            pairing_ms.append((time.perf_counter() - start) * 1000)
            if attempt + 1 < PAIRINGS:
                await connection.disconnect()
                await host.next("disconnected")
        figures["pairing_ms_median"] = statistics.median(pairing_ms)

        peer = Peer(connection)
        assert await peer.request_mtu(MTU) == MTU
        await peer.discover_services()
        rx = (await peer.discover_characteristics(uuids=[UART_RX]))[0]
        tx = (await peer.discover_characteristics(uuids=[UART_TX]))[0]
        latencies = []
        for i in range(WRITES):
            start = time.perf_counter()
            await rx.write_value(i.to_bytes(4, "little"), with_response=True)
            latencies.append((time.perf_counter() - start) * 1000)
        figures["write_ms_median"] = statistics.median(latencies)
        figures["write_ms_p99"] = p99(latencies)

        receiver = Receiver(NOTIFICATIONS * CHUNK)
        await tx.subscribe(receiver)
        await host.next("cccd")
        command = "notify %d %s" % (UART_TX_HANDLE, bytes(range(CHUNK)).hex())
        start = time.perf_counter()
        for _ in range(NOTIFICATIONS):
            process.stdin.write((command + "\n").encode())
        await process.stdin.drain()
        await asyncio.wait_for(receiver.done, TIMEOUT_S)
        figures["notify_bytes_per_s"] = receiver.got / (receiver.last - start)
        await connection.disconnect()
    finally:
        await stop_program(process, TIMEOUT_S)
        await transport.close()
    return figures


def start_sim(binary, radio, workdir):
    """pelorix-sim on the radio, through the system tests' process fixture class."""
    spec = importlib.util.spec_from_file_location("system_conftest", ROOT / "tests" / "system" / "conftest.py")
    system = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(system)
    sim = system.Sim(Path(binary), workdir, ["--ble-hci", f"tcp:127.0.0.1:{radio.port}"])
    deadline = time.monotonic() + TIMEOUT_S
    while not sim.link_path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    return sim


def firmware_figures(binary):
    radio = Radio()
    workdir = Path(tempfile.mkdtemp(prefix="pxble-"))
    sim = start_sim(binary, radio, workdir)
    figures = {}
    try:
        fw = Firmware(sim)
        fw.init()
        assert fw.enable()[0]
        nordic_rx, hm10_tx = (UUID("6E400002-B5A3-F393-E0A9-E50E24DCCA9E"),
                              UUID("0000FFE1-0000-1000-8000-00805F9B34FB"))

        async def connect_and_pair():
            advertisement = await scan_for(radio.phone, lambda a: any(
                int(t) in (0x08, 0x09) for t, _ in a.data.ad_structures))
            connection = await asyncio.wait_for(radio.phone.connect(advertisement.address), TIMEOUT_S)
            start = time.perf_counter()
            await asyncio.wait_for(connection.pair(), TIMEOUT_S)
            return connection, (time.perf_counter() - start) * 1000

        pairing_ms = []
        for attempt in range(PAIRINGS):
            connection, elapsed = radio.run(connect_and_pair(), 120)
            pairing_ms.append(elapsed)
            assert fw.status_report(BleStatus.Connected) is not None
            if attempt + 1 < PAIRINGS:
                radio.run(connection.disconnect())
                assert fw.status_report(BleStatus.Connectable) is not None
                assert fw.ble.forget(timeout=TIMEOUT_S)
                radio.run(radio.phone.keystore.delete_all())
        figures["pairing_ms_median"] = statistics.median(pairing_ms)

        async def discover():
            peer = Peer(connection)
            assert await peer.request_mtu(MTU) == MTU
            await peer.discover_services()
            chars = {}
            for service in peer.services:
                for c in await service.discover_characteristics():
                    chars[c.uuid] = c
            return chars[nordic_rx], chars[hm10_tx]

        rx, tx = radio.run(discover())
        latencies = []
        for i in range(WRITES):
            start = time.perf_counter()
            radio.run(rx.write_value(i.to_bytes(4, "little"), with_response=True))
            latencies.append((time.perf_counter() - start) * 1000)
        figures["write_ms_median"] = statistics.median(latencies)
        figures["write_ms_p99"] = p99(latencies)

        count = NOTIFICATIONS // 4
        receiver = radio.run(make_receiver(count * CHUNK))
        radio.run(tx.subscribe(receiver))
        start = time.perf_counter()
        for i in range(count):
            assert fw.ble.set(5, 1, bytes([i % 256]) * CHUNK, timeout=TIMEOUT_S)
        radio.run(asyncio.wait_for(receiver.done, TIMEOUT_S))
        figures["notify_bytes_per_s"] = receiver.got / (receiver.last - start)
        radio.run(connection.disconnect())
        fw.stop()
    finally:
        sim.stop()
        radio.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return figures


async def make_receiver(total):
    return Receiver(total)


async def main(args):
    baseline = await bumble_baseline()
    result("ble_bumble_notify_bytes_per_s", baseline, "bytes/s")
    if args.peripheral:
        host = await host_figures(args.peripheral)
        result("ble_host_notify_bytes_per_s", host["notify_bytes_per_s"], "bytes/s")
        result("ble_host_notify_vs_bumble_ratio", host["notify_bytes_per_s"] / baseline, "ratio")
        result("ble_host_write_rsp_ms_median", host["write_ms_median"], "ms")
        result("ble_host_write_rsp_ms_p99", host["write_ms_p99"], "ms")
        result("ble_host_pairing_ms_median", host["pairing_ms_median"], "ms")
    return baseline


def report_firmware(binary, baseline):
    fw = firmware_figures(binary)
    result("ble_fw_notify_bytes_per_s", fw["notify_bytes_per_s"], "bytes/s")
    result("ble_fw_notify_vs_bumble_ratio", fw["notify_bytes_per_s"] / baseline, "ratio")
    result("ble_fw_write_confirm_ms_median", fw["write_ms_median"], "ms")
    result("ble_fw_write_confirm_ms_p99", fw["write_ms_p99"], "ms")
    result("ble_fw_pairing_ms_median", fw["pairing_ms_median"], "ms")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peripheral", help="the ble-peripheral program of this build")
    parser.add_argument("--sim", help="the pelorix-sim program of this build")
    arguments = parser.parse_args()
    baseline_rate = asyncio.run(main(arguments))
    if arguments.sim:
        report_firmware(arguments.sim, baseline_rate)
