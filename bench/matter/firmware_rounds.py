"""The firmware's figures beside matter-light's and the matter.js light's: pelorix-sim in a Wi-Fi
lab of its own (scripts/netlab), commissioned over the simulated air by the matter.js controller
of the system tests (discovery by the manual code, strict attestation), each round on a newly
provisioned device. Commissioning time is the median of the rounds; On round trip and read
latency the medians of the samples on the first; the heap high-water is the firmware's own
(`free` on its shell: total less the lowest free) after commissioning with every service running."""

import importlib.util
import re
import shutil
import sys
import tempfile
from pathlib import Path

import pytest


def setup(repo):
    for sub in ("tests/system/matter_fw", "tests/system/wifi", "tools/otherside/lib"):
        sys.path.insert(0, str(Path(repo) / sub))


class SimFactory:
    """pelorix-sim processes as the system tests' fixture starts them; all stopped by close()."""

    def __init__(self, binary, workdir, repo):
        # The system tests' own conftest, by path: other directories on the path have one too.
        spec = importlib.util.spec_from_file_location("pelorix_system_fixtures",
                                                      Path(repo) / "tests" / "system" / "conftest.py")
        self.system = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(self.system)
        self.binary = Path(binary)
        self.workdir = workdir
        self.started = []

    def __call__(self, *args, prefix=()):
        slot = self.workdir / str(len(self.started))
        slot.mkdir()
        sim = self.system.Sim(self.binary, slot, args, prefix)
        self.started.append(sim)
        return sim

    def close(self):
        for sim in self.started:
            sim.stop()


def heap_figures(device):
    """(total, lowest free) of the firmware's heap from `free` on its shell."""
    out = device.station.shell("free", "Maximum pool block: ", timeout=30)
    total = int(re.search(r"Total heap size: (\d+)", out).group(1))
    lowest = int(re.search(r"Minimum heap size: (\d+)", out).group(1))
    return total, lowest


def median(values):
    s = sorted(values)
    return s[len(s) // 2]


def run(repo, binary, rounds, samples):
    """The figures as {name: (value, unit)}; None where no lab can be made here."""
    setup(repo)
    from matter_rig import Controllers, MatterLab, attestation_files
    from provisioning import provision_device
    from wifi_lab import lab_network

    passcode, discriminator = 20202021, 3840
    work = Path(tempfile.mkdtemp(prefix="pxbench-fw-"))
    factory = SimFactory(binary, work, repo)
    figures = {}
    try:
        with lab_network() as lab:
            attestation_files(lab.lan, work / "cred")
            cd = (work / "cred" / "cd.der").read_bytes()
            (work / "radio").mkdir()
            matter_lab = MatterLab(lab, factory, work / "radio", cd,
                                   lambda sim: provision_device(sim, work / "cred", passcode, discriminator))
            controllers = Controllers(lab.lan, work / "controllers")
            commission_ms = []
            try:
                for round_number in range(rounds):
                    device = matter_lab.start()
                    device.wait_ready()
                    _, _, manual = device.commission()
                    name = f"round{round_number}"
                    reply = controllers.request("commission", name=name, pairingCode=manual)
                    commission_ms.append(reply["ms"])
                    if round_number == 0:
                        lat = controllers.request("latency", name=name, samples=samples, timeout=1800)
                        figures["pelorix_fw_invoke_ms_median"] = (lat["invokeMs"], "ms")
                        figures["pelorix_fw_read_ms_median"] = (lat["readMs"], "ms")
                        total, lowest = heap_figures(device)
                        figures["pelorix_fw_heap_total_bytes"] = (total, "bytes")
                        figures["pelorix_fw_heap_high_water_bytes"] = (total - lowest, "bytes")
                    controllers.request("decommission", name=name)
                    controllers.request("close", name=name)
                    matter_lab.stop(device)
            finally:
                controllers.close()
                matter_lab.close()
            figures["pelorix_fw_commission_ms_median"] = (median(commission_ms), "ms")
    except pytest.skip.Exception as skipped:
        print(f"bench_matter: firmware skipped: {skipped}", file=sys.stderr)
        return None
    finally:
        factory.close()
        shutil.rmtree(work, ignore_errors=True)
    return figures
