"""The firmware's Matter service driven as the main controller drives it: pelorix-sim on the
emulator's link, the console's `matter` commands run as its command mode runs them, and the Matter
frames the firmware sends back. No Matter controller takes part (the matter.js tests commission
the device)."""

import subprocess
import time
from pathlib import Path

import pytest

from otherside import IntercomChannelId, IntercomStatus
from otherside import matter_provision as mp
from otherside.board_commands import Commands
from otherside.matter import MatterCommissioningStatus, MatterFrameType, MatterSwitchState

FRAME_TIMEOUT_S = 30.0
REPO_ROOT = Path(__file__).resolve().parents[3]
MATTER_JS = REPO_ROOT / "tests" / "system" / "matter_js"
PASSCODE = 20202021
DISCRIMINATOR = 0xA5C


def board(sim):
    """The console's board commands on a link to sim, with the Matter channel declared."""
    link = sim.attach()
    assert link.status == IntercomStatus.Ok, sim.output()[-2000:]
    commands = Commands(link)
    link.open_channel(IntercomChannelId.Matter)
    return commands


def events_since(matter, start, count):
    """The frames from index start on, once there are count of them (or what came in time)."""
    end = time.monotonic() + FRAME_TIMEOUT_S
    while len(matter.events) < start + count and time.monotonic() < end:
        time.sleep(0.02)
    return [event for _, event in matter.events[start:]]


def test_matter_commands_reach_the_service_and_its_frames_come_back(pelorix_sim):
    commands = board(pelorix_sim)
    matter = commands.matter
    commands.execute("matter init")
    got = events_since(matter, 0, 3)
    assert [e.type for e in got] == [MatterFrameType.SwitchState, MatterFrameType.FabricCountUpdate,
                                     MatterFrameType.BackendReady]
    assert got[0].value == MatterSwitchState.Off and got[1].value == 0

    commands.execute("matter on")
    assert [e.value for e in events_since(matter, 3, 1)] == [MatterSwitchState.On]
    commands.execute("matter off")
    assert [e.value for e in events_since(matter, 4, 1)] == [MatterSwitchState.Off]
    assert commands.execute("matter startup toggle") == "matter: start-up mode Toggle"

    # Without provisioned setup data no window opens: the codes say so.
    assert "PairingCodes (failed)" in commands.execute("matter commission")
    assert matter.commission_status is None

    # A factory reset: the Matter state goes, and the service is ready again.
    commands.execute("matter reset")
    after = events_since(matter, 6, 3)
    assert [e.type for e in after] == [MatterFrameType.SwitchState, MatterFrameType.FabricCountUpdate,
                                       MatterFrameType.BackendReady]
    assert "backend ready: 2 times" in commands.execute("matter status")
    assert "Reset frame" in pelorix_sim.output()


def test_without_initialization_the_start_fails_and_a_late_frame_finishes_it(pelorix_sim):
    commands = board(pelorix_sim)
    assert pelorix_sim.wait_output("Initialization failed: 0x32", 20)
    assert commands.matter.backend_ready == 0
    # The rest of the firmware runs on: the shell answers.
    assert "still here" in mp.ShellSession(commands.link).run("echo still here")
    commands.execute("matter init")
    assert commands.matter.wait_event(MatterFrameType.BackendReady, FRAME_TIMEOUT_S) is not None


def manual_code_fields(code):
    """(passcode, short discriminator) of an 11-digit manual pairing code (hyphens allowed)."""
    digits = code.replace("-", "")
    assert len(digits) == 11 and digits.isdigit(), code
    first, middle, last = int(digits[0]), int(digits[1:6]), int(digits[6:10])
    return (middle & 0x3FFF) | (last << 14), ((first & 0x3) << 2) | (middle >> 14)


def test_commission_shows_the_codes_of_the_provisioned_setup(pelorix_sim_factory, tmp_path):
    if not (MATTER_JS / "node_modules" / "@matter" / "main").exists():
        pytest.skip("matter.js is not installed (scripts/bootstrap)")
    # Test credentials of matter.js's authority, made offline in a namespace without a network.
    made = subprocess.run(
        ["unshare", "--net", "node", str(MATTER_JS / "controller.mjs"), "attestation", str(tmp_path), "65521", "32768"],
        cwd=MATTER_JS, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    commands = board(pelorix_sim_factory())
    setup = mp.SetupData(passcode=PASSCODE, discriminator=DISCRIMINATOR)
    results = mp.provision(mp.ShellSession(commands.link).run, mp.load_credentials(tmp_path), setup, mp.DeviceInfo())
    assert mp.succeeded(results), results

    commands.execute(f"matter init {tmp_path / 'cd.der'}")
    assert commands.matter.wait_event(MatterFrameType.BackendReady, FRAME_TIMEOUT_S) is not None
    shown = commands.execute("matter commission")
    success, qr, manual = commands.matter.pairing_codes
    assert success and qr.startswith("MT:") and qr in shown and manual in shown
    assert len(manual) == 13 and manual[4] == "-" and manual[8] == "-"
    assert manual_code_fields(manual) == (PASSCODE, DISCRIMINATOR >> 8)
    assert commands.matter.commission_status in (None, MatterCommissioningStatus.NeverStarted)
