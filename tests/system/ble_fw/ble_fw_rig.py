"""The firmware's BLE peripheral end to end: pelorix-sim with its BLE host on a bumble virtual
controller (--ble-hci), the other side's Ble client on its link, and bumble centrals on the same
local link. bumble runs on an event loop in a thread of its own; the tests are written in steps
that run there (radio.run) between calls on the Ble client."""

import asyncio
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "ble"))

from bumble_rig import add_phone, open_radio  # noqa: E402
from otherside import IntercomStatus  # noqa: E402
from otherside.ble import BLE_CHANNEL, DEFAULT_VALUES, BleClient  # noqa: E402

WAIT_S = 30.0
NAME = "ORNEL Pad"


class Radio:
    """bumble's side: the controller pelorix-sim's host connects to, and the centrals."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="bumble", daemon=True)
        self.thread.start()
        self.transport, self.port, self.phone = self.run(open_radio())

    def run(self, coroutine, timeout=WAIT_S):
        """Runs a coroutine on bumble's loop; its result (or its exception, here)."""
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def add_phone(self, name, address):
        return self.run(add_phone(self.transport.link, name, address))

    def close(self):
        try:
            self.run(self.transport.close(), 10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)


class Firmware:
    """One pelorix-sim on the radio, with the other side's Ble client on its link."""

    def __init__(self, sim):
        self.sim = sim
        self.ble_frames = []  # every Ble channel payload the firmware sent, in order
        self.link = sim.attach(observer=self._observe)
        assert self.link.status == IntercomStatus.Ok, sim.output()[-3000:]
        self.ble = BleClient(self.link)

    def _observe(self, kind, detail):
        if kind == "frame" and detail[0] == BLE_CHANNEL:
            self.ble_frames.append(bytes(detail[1]))

    def log_mark(self):
        return len(self.sim.output())

    def wait_log(self, text, timeout=WAIT_S, start=0):
        deadline = time.monotonic() + timeout
        while True:
            if text in self.sim.output()[start:]:
                return True
            if time.monotonic() >= deadline or self.sim.proc.poll() is not None:
                return text in self.sim.output()[start:]
            time.sleep(0.05)

    def init(self, values=None):
        """System Init, then every service with `ble init`'s values (or the given ones)."""
        assert self.ble.init(timeout=WAIT_S), self.sim.output()[-3000:]
        for index, defaults in enumerate(DEFAULT_VALUES):
            chosen = (values or {}).get(index, defaults)
            assert self.ble.init_service(index, chosen, timeout=WAIT_S), (index, self.sim.output()[-3000:])

    def enable(self):
        answer = self.ble.enable(timeout=WAIT_S)
        assert answer is not None, self.sim.output()[-3000:]
        return answer

    def status_report(self, status, timeout=WAIT_S):
        """Waits for a SetStatus report of status; its address text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for reported, address in list(self.ble.status_reports):
                if reported == status:
                    self.ble.status_reports.remove((reported, address))
                    return address
            time.sleep(0.05)
        return None

    def stop(self):
        self.ble.close()
        return self.sim.stop()


async def scan_for(phone, predicate, timeout=WAIT_S):
    """The first advertisement (with its scan response merged in by bumble) that predicate
    accepts."""
    seen = asyncio.get_running_loop().create_future()

    def on_advertisement(advertisement):
        if not seen.done() and predicate(advertisement):
            seen.set_result(advertisement)

    phone.on("advertisement", on_advertisement)
    await phone.start_scanning(filter_duplicates=False)
    try:
        return await asyncio.wait_for(seen, timeout)
    finally:
        phone.remove_listener("advertisement", on_advertisement)
        await phone.stop_scanning()
