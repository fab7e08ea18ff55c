"""Matter provisioning end to end: `otherside provision-matter` writes a pelorix-sim's key store
through its shell, and the firmware gives back what was written, across a restart. The
credentials are matter.js's test authority's, generated offline; the SPAKE2+ verifier is checked
against python-ecdsa's P-256."""

import datetime
import hashlib
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from ecdsa import NIST256p, SigningKey

from otherside import IntercomStatus
from otherside import matter_provision as mp

REPO_ROOT = Path(__file__).resolve().parents[3]
MATTER_JS = REPO_ROOT / "tests" / "system" / "matter_js"
OTHERSIDE = REPO_ROOT / "tools" / "otherside" / "otherside"
VENDOR_ID = 0xFFF1
PRODUCT_ID = 0x8000


@pytest.fixture(scope="module")
def credentials():
    """dac.der, pai.der, cd.der, dac-key.bin from matter.js's test authority, in a network
    namespace of their own (matter.js never reaches the machine's interfaces)."""
    if not (MATTER_JS / "node_modules" / "@matter" / "main").exists():
        pytest.skip("matter.js is not installed (scripts/bootstrap)")
    path = Path(tempfile.mkdtemp(prefix="pxprov-att-"))
    done = subprocess.run(
        ["unshare", "--net", "node", str(MATTER_JS / "controller.mjs"), "attestation", str(path), str(VENDOR_ID), str(PRODUCT_ID)],
        cwd=MATTER_JS, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    yield path
    shutil.rmtree(path, ignore_errors=True)


def session_of(sim):
    link = sim.attach()
    assert link.status == IntercomStatus.Ok, sim.output()[-2000:]
    return mp.ShellSession(link)


def stored(session, key_type, key_id):
    """(flags, data) of a record through `crypto read`, or None when it is not there."""
    out = session.run(f"crypto read 0 {key_type} {key_id:X}")
    if "RET: 0" not in out:
        return None
    flags = int(re.search(r"key_flags: 0x([0-9A-F]{8})", out).group(1), 16)
    dump = out.split("key_data:", 1)[1]
    return flags, bytes.fromhex("".join(re.findall(r"(?<= )[0-9a-f]{2}(?= )", dump)))


SETUP = mp.SetupData(passcode=20202021, discriminator=0xA5C, iterations=1000, salt=bytes(range(0x40, 0x60)))
INFO = mp.DeviceInfo(
    vendor_id=VENDOR_ID, product_id=PRODUCT_ID, serial_number="PAD-0001", product_label="Radio",
    manufacturing_date=datetime.date(2026, 12, 26),
)


def test_the_verifier_is_w0_and_w1_times_the_base_point():
    verifier = mp.spake2p_verifier(SETUP.passcode, SETUP.salt, SETUP.iterations)
    ws = hashlib.pbkdf2_hmac("sha256", SETUP.passcode.to_bytes(4, "little"), SETUP.salt, SETUP.iterations, 80)
    w0 = int.from_bytes(ws[:40], "big") % NIST256p.order
    w1 = int.from_bytes(ws[40:], "big") % NIST256p.order
    assert verifier[:32] == w0.to_bytes(32, "big")
    point = SigningKey.from_secret_exponent(w1, curve=NIST256p).get_verifying_key().to_string("uncompressed")
    assert verifier[32:] == point and len(verifier) == 97


@pytest.mark.parametrize(
    "setup, info",
    [
        (mp.SetupData(passcode=12345678), mp.DeviceInfo()),
        (mp.SetupData(passcode=100000000), mp.DeviceInfo()),
        (mp.SetupData(discriminator=0x1000), mp.DeviceInfo()),
        (mp.SetupData(iterations=999), mp.DeviceInfo()),
        (mp.SetupData(salt=bytes(15)), mp.DeviceInfo()),
        (mp.SetupData(), mp.DeviceInfo(serial_number="x" * 33)),
        (mp.SetupData(), mp.DeviceInfo(vendor_id=0x10000)),
    ],
    ids=["sequential passcode", "passcode too long", "discriminator beyond 12 bits", "too few iterations",
         "short salt", "serial number beyond its attribute", "vendor id beyond 16 bits"],
)
def test_values_matter_refuses_are_refused_before_anything_is_written(credentials, setup, info):
    with pytest.raises(ValueError):
        mp.records(mp.load_credentials(credentials), setup, info)


def test_provisioned_records_read_back_through_the_firmware_after_a_restart(pelorix_sim_factory, credentials):
    creds = mp.load_credentials(credentials)
    first = pelorix_sim_factory()
    session = session_of(first)
    results = mp.provision(session.run, creds, SETUP, INFO)
    assert mp.succeeded(results), results
    assert {r.name for r, outcome in results if outcome == "written"} >= {"passcode", "dac", "dac key", "key-encryption key"}

    # The same provisioning again changes nothing and succeeds; other bytes for a record fail.
    again = mp.provision(session.run, creds, SETUP, INFO)
    assert mp.succeeded(again) and {outcome for _, outcome in again} == {"present"}, again
    other = mp.provision(session.run, creds, mp.SetupData(passcode=20202022, salt=SETUP.salt), INFO)
    assert not mp.succeeded(other) and other[-1][0].name == "spake2p verifier", other

    restarted = pelorix_sim_factory("--state", str(first.state_dir))
    first.stop()
    session = session_of(restarted)
    for record in mp.records(creds, SETUP, INFO):
        got = stored(session, record.key_type, record.key_id)
        assert got is not None, record.name
        flags, data = got
        if record.wrap or record.generate:
            # Only the chip's wrapped form is in flash.
            assert flags & 1, record.name
            assert creds.dac_key not in data
        else:
            assert (flags, data) == (0, record.data), record.name
    verifier = stored(session, mp.TYPE_MATTER_SETUP, 0x01)[1]
    assert verifier == mp.spake2p_verifier(SETUP.passcode, SETUP.salt, SETUP.iterations)
    assert stored(session, mp.TYPE_MATTER_DEVICE_INFO, 0x08)[1] == bytes([0xEA, 0x07, 12, 26])


def test_the_command_line_provisions_a_running_simulator(pelorix_sim_factory, credentials):
    sim = pelorix_sim_factory()
    done = subprocess.run(
        [sys.executable, str(OTHERSIDE), "provision-matter", str(credentials), "--link", str(sim.link_path),
         "--build-dir", str(sim.build_dir), "--passcode", "34567890", "--discriminator", "0x123",
         "--serial-number", "PAD-0002"],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "passcode: written" in done.stdout and "dac key: written" in done.stdout
    session = session_of(pelorix_sim_factory("--state", str(sim.state_dir)))
    assert stored(session, mp.TYPE_MATTER_SETUP, 0x04)[1] == (34567890).to_bytes(4, "little")
    assert stored(session, mp.TYPE_MATTER_SETUP, 0x03)[1] == (0x123).to_bytes(2, "little")
    assert stored(session, mp.TYPE_MATTER_DEVICE_INFO, 0x07)[1] == b"PAD-0002"
