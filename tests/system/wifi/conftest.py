"""Fixtures of the Wi-Fi system tests: a lab network of its own per module (scripts/netlab with a
unique name) and stations started in it."""

import json
import shutil
import tempfile
from pathlib import Path

import pytest

from wifi_lab import RADIO, Station, lab_network


@pytest.fixture(scope="module")
def lab():
    with lab_network() as made:
        yield made


@pytest.fixture
def station_factory(lab, pelorix_sim_factory):
    """Starts pelorix-sim in the lab's LAN namespace on its air TAP (with `radio`, default RADIO)."""
    made = []
    radio_dir = Path(tempfile.mkdtemp(prefix="pxradio-"))

    def start(radio=RADIO, *args):
        path = radio_dir / f"radio{len(made)}.json"
        path.write_text(json.dumps(radio))
        sim = pelorix_sim_factory(
            "--air", f"tap:{lab.air}", "--radio", str(path), *args, prefix=("ip", "netns", "exec", lab.lan)
        )
        station = Station(sim, lab)
        made.append(station)
        return station

    yield start
    for station in made:
        station.close()
    shutil.rmtree(radio_dir, ignore_errors=True)


@pytest.fixture
def station(station_factory):
    return station_factory()

