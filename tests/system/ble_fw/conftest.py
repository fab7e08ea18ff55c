"""Fixtures of the firmware's BLE tests: the bumble radio, and pelorix-sim processes on it."""

import pytest

from ble_fw_rig import Firmware, Radio


@pytest.fixture
def radio():
    r = Radio()
    yield r
    r.close()


@pytest.fixture
def start_firmware(pelorix_sim_factory, radio):
    """Starts pelorix-sim on the radio; with `state_of`, on the state directory of an earlier
    (stopped) one, as a restart of the same device."""

    def start(state_of=None):
        args = ["--ble-hci", f"tcp:127.0.0.1:{radio.port}"]
        if state_of is not None:
            args += ["--state", str(state_of.sim.state_dir)]  # the last --state counts
        return Firmware(pelorix_sim_factory(*args))

    return start
