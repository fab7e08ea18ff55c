"""Fixtures of the Wi-Fi system tests: a lab network of its own per module (scripts/netlab with a
unique name) and stations started in it."""

import json
import os
import shutil
import tempfile
import uuid
from pathlib import Path

import pytest

from wifi_lab import NETLAB, RADIO, Lab, Station, run


@pytest.fixture(scope="module")
def lab():
    if os.geteuid() != 0 or shutil.which("ip") is None or not os.path.exists("/dev/net/tun"):
        pytest.skip("the lab network needs root, iproute2 and /dev/net/tun")
    for tool in ("dnsmasq", "iperf3", "busybox", "ping"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/bootstrap)")
    name = f"w{uuid.uuid4().hex[:6]}"
    probe = f"{name}-probe"
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        pytest.skip("cannot create a network namespace here")
    run("ip", "netns", "delete", probe)
    made = run(str(NETLAB), "up", name, check=False)
    if made.returncode != 0:
        run(str(NETLAB), "down", name, check=False)
        pytest.fail(f"scripts/netlab up failed: {made.stderr.strip()}")
    try:
        yield Lab(name)
    finally:
        run(str(NETLAB), "down", name, check=False)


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

