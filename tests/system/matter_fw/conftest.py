"""Fixtures of the firmware's Matter proof: a Wi-Fi lab of its own per module, test credentials
made offline by matter.js, devices provisioned with them, and matter.js controllers in the lab's
LAN namespace."""

import shutil
import tempfile
from pathlib import Path

import pytest

from matter_rig import Controllers, MatterLab, attestation_files
from provisioning import provision_device
from wifi_lab import lab_network

PASSCODE = 20202021
DISCRIMINATOR = 3840


@pytest.fixture(scope="module")
def lab():
    with lab_network() as made:
        yield made


@pytest.fixture(scope="module")
def credentials(lab):
    """PAI, DAC and its key, CD (dac.der, pai.der, dac-key.bin, cd.der)."""
    path = Path(tempfile.mkdtemp(prefix="pxmfw-cred-"))
    attestation_files(lab.lan, path)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def matter_lab(lab, credentials, pelorix_sim_factory):
    radio_dir = Path(tempfile.mkdtemp(prefix="pxmfw-radio-"))
    cd = (credentials / "cd.der").read_bytes()
    made = MatterLab(lab, pelorix_sim_factory, radio_dir, cd,
                     lambda sim: provision_device(sim, credentials, PASSCODE, DISCRIMINATOR))
    yield made
    made.close()
    shutil.rmtree(radio_dir, ignore_errors=True)


@pytest.fixture
def controllers(lab):
    storage = Path(tempfile.mkdtemp(prefix="pxmfw-ctl-"))
    made = Controllers(lab.lan, storage)
    yield made
    made.close()
    shutil.rmtree(storage, ignore_errors=True)
