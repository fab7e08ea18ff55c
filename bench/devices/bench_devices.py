#!/usr/bin/python3
"""Front-panel latencies through the whole chip, with the link wire paced at its baud.

- input_edge_to_frame_ms_{median,p99}: from the control socket driving the Ok pin (press or
  release, clean edges) to the Input frame arriving at the other side's emulator. The debounce
  (eleven 2 ms samples, about 22 ms) is the floor.
- light_command_to_pwm_ms_{median,p99}: from the emulator handing a SetBrightness frame to its
  wire to the changed duty showing at the RGB pins (polled through the control socket).
"""

import argparse
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools" / "otherside" / "lib"))

from otherside import IntercomStatus, Link  # noqa: E402
from otherside.console import read_version_id  # noqa: E402
from otherside.control import Control  # noqa: E402
from otherside.input import InputClient  # noqa: E402
from otherside.status_lights import StatusLightsClient, StatusLightsPreset  # noqa: E402

SYNC_TIMEOUT_S = 20.0


def result(name, value, unit):
    print(f"RESULT {name} {value:.6g} {unit}", flush=True)


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]


def input_latencies(control, inputs, rounds):
    samples = []
    for i in range(rounds):
        pressed = i % 2 == 0
        start = time.monotonic()
        control.button("ok", pressed)
        event = inputs.wait_event(5.0)
        if event is None:
            raise RuntimeError(f"no Input frame for round {i}")
        samples.append((time.monotonic() - start) * 1000)
        time.sleep(0.03)  # let the debounce timer stop between edges
    return samples


def light_latencies(control, lights, rounds):
    assert lights.run_preset(StatusLightsPreset.StaticColor, (255, 0, 0))
    samples = []
    for i in range(rounds):
        percent = 40 if i % 2 == 0 else 60
        before = control.rgb()[0]
        start = time.monotonic()
        if not lights.set_brightness(percent):
            raise RuntimeError("SetBrightness not taken")
        while control.rgb()[0] == before:
            if time.monotonic() - start > 5.0:
                raise RuntimeError(f"light unchanged in round {i}")
        samples.append((time.monotonic() - start) * 1000)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    sim = Path(args.sim)
    workdir = Path(tempfile.mkdtemp(prefix="pxdev-"))
    log_path = workdir / "sim.log"
    command = [
        str(sim),
        "--state", str(workdir / "state"),
        "--link", str(workdir / "link.sock"),
        "--control", str(workdir / "control.sock"),
    ]
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
    link = control = None
    try:
        link = Link.connect(workdir / "link.sock", timeout=10.0, heartbeat_period=3600.0)
        if not link.sync(read_version_id(sim.parent), timeout=SYNC_TIMEOUT_S):
            raise RuntimeError(f"link not Ok: {link.sync_error}")
        control = Control(workdir / "control.sock")
        inputs = InputClient(link)
        inputs.collect(quiet=0.5)  # the start-up announcements
        lights = StatusLightsClient(link)
        if not link.wait_channel_ready(3, 10.0):
            raise RuntimeError("StatusLights never declared")

        edge = input_latencies(control, inputs, args.rounds)
        result("input_edge_to_frame_ms_median", statistics.median(edge), "ms")
        result("input_edge_to_frame_ms_p99", p99(edge), "ms")
        light = light_latencies(control, lights, args.rounds)
        result("light_command_to_pwm_ms_median", statistics.median(light), "ms")
        result("light_command_to_pwm_ms_p99", p99(light), "ms")
        if link.status != IntercomStatus.Ok:
            raise RuntimeError(f"link ended {link.status.name}")
        return 0
    except Exception as err:  # a failed run reports why and the firmware's log
        sys.stderr.write(f"bench_devices: {err}\n")
        try:
            sys.stderr.write(log_path.read_text(errors="replace")[-3000:])
        except OSError:
            pass
        return 1
    finally:
        if control:
            control.close()
        if link:
            link.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
